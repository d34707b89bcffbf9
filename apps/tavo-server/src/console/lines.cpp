/*
 * Adds the run loop's commands to the table, and turns a typed line into a reply and prints it.
 * The handlers keep a reference to the ConsoleLines, so a `who` choice stored there is what the
 * next report sees. An empty reply text means that there is nothing to print.
 */
#include "console/lines.hpp"

#include "config/who.hpp"
#include "config/write.hpp"
#include "log.hpp"

namespace tavo::main {

using console::Line;
using console::Reply;

namespace {

constexpr std::string_view kWhoUsage = "who home | who private (or friends) | who everyone";

// Who can join as the host sees it.
std::string who_report(const ConsoleLines& lines) {
    if (lines.report) return lines.report();
    if (!lines.who) return "who can join: not set (`who home`, `who friends` or `who everyone`)";
    return "who can join: " + std::string(who::describe(*lines.who).name);
}

std::string who_command(ConsoleLines& lines, const Line& line) {
    std::string_view word = console::split(line.rest).word;
    if (word.empty()) return who_report(lines) + "\n" + std::string(kWhoUsage) + ": changes it";
    auto choice = who::parse_choice(word);
    if (!choice) return std::string(kWhoUsage);
    // The choice takes effect in memory before it is saved. If saving fails it still holds for
    // this run, and the reply says so.
    lines.who = *choice;
    if (lines.who_changed) lines.who_changed();
    std::string report = who_report(lines);
    if (auto saved = config::save_who(lines.settings_path, *choice, std::nullopt); !saved)
        return report + "\n(until it stops; not saved: " + saved.error() + ")";
    return report;
}

}  // namespace

void add_loop_commands(console::CommandTable& table, ConsoleLines& lines) {
    table.add("db", [&lines](const Line& line) {
        if (!lines.db) return Reply{"database unavailable", false};
        return Reply{lines.db(line.rest), false};
    });
    table.add("who", [&lines](const Line& line) { return Reply{who_command(lines, line)}; });
    if (HostCheck* check = lines.host_check) {
        table.add("check", [check](const Line& line) -> std::optional<Reply> {
            // `check` takes no argument; with one, the handler gives no reply of its own.
            if (!line.rest.empty()) return std::nullopt;
            if (auto note = check->run()) return Reply{std::move(*note), false};
            // The empty text makes console_line return nothing, because the router lines are
            // already out and the report follows from its own thread.
            return Reply{};
        });
    }
}

std::optional<Reply> console_line(const console::CommandTable& table, std::string_view line,
                                  const std::function<std::string(std::string_view)>& untaken) {
    std::optional<Reply> reply = table.run(line);
    if (!reply) reply = Reply{untaken(line)};
    if (reply->text.empty()) return std::nullopt;
    return reply;
}

void print_reply(const Reply& reply) {
    if (reply.with_time)
        log_line(reply.text);
    else
        print(stdout, reply.text + "\n");
}

}  // namespace tavo::main
