/*
 * Turns typed lines into words in two ways. A command line is split into strings of its own, with
 * a lower-cased name, while a console line is only cut in two, as views into the caller's text.
 */
#include "resources/thread/command_line.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/text.hpp"

namespace tavo::resources {

namespace text = norv_net::text;

std::string unicode_lower(std::string_view text) {
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    return lower;
}

std::optional<CommandWords> command_words(std::string_view line) {
    line = text::trim_white_space(line);
    // White space after the slashes stays: "/ kick bob" gives the name kick and the argument bob,
    // but the line " kick bob".
    while (!line.empty() && line.front() == '/')
        line.remove_prefix(1);
    std::vector<std::string> words;
    std::string word;
    text::for_each_char(line, [&](char32_t c, std::string_view bytes) {
        if (!text::is_white_space(c)) {
            word += bytes;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has no promised content, so it is emptied before the next word.
            word.clear();
        }
    });
    // The last word has no white space behind it to end it.
    if (!word.empty()) words.push_back(std::move(word));
    if (words.empty()) return std::nullopt;
    CommandWords command{unicode_lower(words.front()), {}, std::string(line)};
    command.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return command;
}

ConsoleWords console_words(std::string_view line) {
    line = text::trim_white_space(line);
    // Only U+0020 separates here, so a tab stays inside the word. "start  foo bar" gives start and
    // "foo bar".
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) return {line, {}};
    return {line.substr(0, blank), text::trim_white_space(line.substr(blank + 1))};
}

}  // namespace tavo::resources
