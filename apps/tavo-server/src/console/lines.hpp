#pragma once

// A console line in the run loop: found in its command table, which holds the
// server's own commands, the run loop's (these) and its services'; a line no
// command takes goes to the resources thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "config/record.hpp"
#include "console/command_table.hpp"
#include "console/host_check.hpp"

namespace tavo::main {

// What the run loop's own commands reach.
struct ConsoleLines {
    std::filesystem::path settings_path;
    std::optional<Who> who;  // as the host chose it last; none: not chosen
    // A who choice was made: the run loop brings its LAN answers and heartbeat up to date at once.
    std::function<void()> who_changed;
    // None: `check` isn't a command.
    HostCheck* host_check = nullptr;
    // The reply to `db` with the rest of its line. None: the database service isn't running.
    std::function<std::string(std::string_view rest)> db = {};
    // The who-can-join report = {}; none: one made of the choice alone.
    std::function<std::string()> report = {};
};

// Adds `db`, `who` and `check` to the table; the lines must outlive it.
void add_loop_commands(console::CommandTable& table, ConsoleLines& lines);

// The reply to a line; a line no command takes goes to `untaken` (the
// resources thread). None: nothing to print.
std::optional<console::Reply> console_line(const console::CommandTable& table, std::string_view line,
                                           const std::function<std::string(std::string_view)>& untaken);
// Prints a reply as the console shows it.
void print_reply(const console::Reply& reply);

}  // namespace tavo::main
