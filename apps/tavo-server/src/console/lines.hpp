#pragma once

// A console line in the run loop: the commands only the run loop can answer
// are tried first, in their fixed order, then the server's own commands, then
// the resources thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/commands.hpp"
#include "console/host_check.hpp"
#include "restart/plan.hpp"
#include "server/handle.hpp"

namespace tavo::main {

// What a console line reaches besides the server handle.
struct ConsoleLines {
    std::filesystem::path settings_path;
    console::ConsoleContext& commands;
    // A who choice was made: the run loop brings its LAN answers and heartbeat up to date at once.
    std::function<void()> who_changed;
    // `restart` followed by a folder's name in it restarts that resource, not the server.
    std::string resources;
    // A server restart's delay: the countdown's reply. None: restart lines aren't matched.
    std::function<std::string(restart::RestartDelay)> restart;
    // None: `check` isn't matched.
    HostCheck* host_check = nullptr;
};

struct ConsoleReply {
    std::string text;
    bool with_time = true;  // a log line; false: the text and a line end
};

// None: nothing to print.
std::optional<ConsoleReply> console_line(const norv_net::server::ServerHandle& handle, ConsoleLines& lines,
                                         std::string_view line);
// Prints a reply as the console shows it.
void print_reply(const ConsoleReply& reply);

}  // namespace tavo::main
