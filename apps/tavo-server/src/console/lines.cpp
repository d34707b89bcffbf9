#include "console/lines.hpp"

#include <cctype>

#include "config/record.hpp"
#include "config/write.hpp"
#include "log.hpp"
#include "config/prepare.hpp"
#include "run/restart_command.hpp"
#include "config/who.hpp"
#include "base/text.hpp"

namespace tavo::main {

namespace {

constexpr std::string_view kWhoUsage = "who home | who private (or friends) | who everyone";

// The first whitespace-separated word and the words after it.
std::string_view first_word(std::string_view line) {
    std::string_view rest = norv_net::text::trim_white_space(line);
    std::size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end])))
        ++end;
    return rest.substr(0, end);
}

std::string_view second_word(std::string_view line) {
    std::string_view rest = norv_net::text::trim_white_space(line);
    rest.remove_prefix(first_word(rest).size());
    return first_word(rest);
}

std::string who_command(ConsoleLines& lines, std::string_view line) {
    std::string_view word = second_word(line);
    if (word.empty()) return std::string(kWhoUsage) + ": changes it";
    auto choice = who::parse_choice(word);
    if (!choice) return std::string(kWhoUsage);
    if (lines.who_changed) lines.who_changed();
    std::string report = "who can join: " + std::string(who::describe(*choice).name);
    if (auto saved = config::save_who(lines.settings_path, *choice, std::nullopt); !saved)
        return report + "\n(until it stops; not saved: " + saved.error() + ")";
    return report;
}

std::string rules_reload(const norv_net::server::ServerHandle& handle, const ConsoleLines& lines) {
    auto rules = rules_after_reload(config::load(lines.settings_path, true), lines.settings_path);
    if (!rules) return "Check server.toml and names.txt. Rules unchanged.";
    return handle.set_rules(std::move(*rules));
}

}  // namespace

std::optional<ConsoleReply> console_line(const norv_net::server::ServerHandle& handle, ConsoleLines& lines,
                                         std::string_view line) {
    std::string_view word = first_word(line);
    std::optional<ConsoleReply> reply;
    if (word == "db") {
        reply = ConsoleReply{"database unavailable", false};
    } else if (lines.host_check && norv_net::text::trim_white_space(line) == "check") {
        if (auto note = lines.host_check->run()) reply = ConsoleReply{std::move(*note), false};
    } else if (word == "who") {
        reply = ConsoleReply{who_command(lines, line)};
    } else if (auto delay = lines.restart ? parse_restart_command(line, lines.resources) : std::nullopt) {
        reply = ConsoleReply{lines.restart(*delay)};
    } else if (norv_net::text::trim_white_space(line) == "rules reload") {
        reply = ConsoleReply{rules_reload(handle, lines)};
    } else if (auto own = console::run_console_command(handle, lines.commands, line)) {
        reply = ConsoleReply{std::move(*own)};
    } else {
        reply = ConsoleReply{"the resources' thread is gone"};
    }
    if (!reply || reply->text.empty()) return std::nullopt;
    return reply;
}

void print_reply(const ConsoleReply& reply) {
    if (reply.with_time)
        log_line(reply.text);
    else
        print(stdout, reply.text + "\n");
}

}  // namespace tavo::main
