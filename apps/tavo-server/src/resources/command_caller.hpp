#pragma once

// Who runs the command being handled now, shared by the resources thread, which
// sets it around every command and console line, and the script functions that
// run inside the command.

#include <chrono>
#include <cstdint>

namespace tavo::resources {

struct CommandCaller {
    enum class Kind { none, console, player };
    Kind kind = Kind::none;
    // The connection that sent a player's line.
    std::uint64_t connection = 0;
    std::chrono::steady_clock::time_point received{};
};

}  // namespace tavo::resources
