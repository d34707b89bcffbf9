/*
 * Splits a console line into its first word and the rest, looks the word up and runs its command.
 * The result is empty when the word is unknown, when it ends at a blank its command doesn't
 * accept, or when the command itself declines, so the caller can offer the line elsewhere.
 */
#include "console/command_table.hpp"

#include "base/text.hpp"

namespace tavo::console {

namespace text = norv_net::text;

Line split(std::string_view line) {
    // The parts are views into the caller's text, so a Line must not outlive it.
    Line split;
    split.text = text::trim_white_space(line);
    std::size_t end = 0;
    char32_t c = 0;
    while (end < split.text.size()) {
        std::size_t length = text::detail::decode(split.text.substr(end), c);
        if (text::is_white_space(c)) break;
        end += length;
    }
    split.word = split.text.substr(0, end);
    split.rest = text::trim_white_space(split.text.substr(end));
    split.spaced = end == split.text.size() || split.text[end] == ' ';
    return split;
}

bool CommandTable::add(std::string word, Command command, WordEnd end) {
    return commands_.try_emplace(std::move(word), Entry{std::move(command), end}).second;
}

std::optional<Reply> CommandTable::run(std::string_view text) const {
    const Line line = split(text);
    if (line.word.empty()) return Reply{};
    auto found = commands_.find(line.word);
    if (found == commands_.end()) return std::nullopt;
    const Entry& entry = found->second;
    if (entry.end == WordEnd::space && !line.spaced) return std::nullopt;
    return entry.command(line);
}

}  // namespace tavo::console
