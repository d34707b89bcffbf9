#pragma once

// The console's `restart` line and what the countdown tells the players.

#include <optional>
#include <string_view>

#include "run/wait.hpp"
#include "restart/plan.hpp"
#include "server/handle.hpp"

namespace tavo::main {

// The delay of a server restart; none when the line is no restart command
// (another word, a delay that is none, or a resource's folder named after it).
std::optional<restart::RestartDelay> parse_restart_command(std::string_view line, std::string_view resources);

// A notice to every player, then the same text as a log line.
void announce(const norv_net::server::ServerHandle& handle, const std::string& text);

// The run loop's restart: the countdown with the update check it starts, the
// timers it makes fire and the players it tells.
class RunLoopRestart {
public:
    RunLoopRestart(const norv_net::server::ServerHandle& handle, Wait& wait, const norv_net::Clock& clock);

    // A restart line's delay: the reply to print.
    std::string command(restart::RestartDelay delay);
    // The one-second tick: the outcome once the countdown has ended and the update check is done.
    std::optional<restart::UpdateOutcome> tick();
    bool scheduled() const { return countdown_.scheduled(); }
    // At a stop: the plan goes, and its update check is not waited for.
    void drop() { countdown_.drop(); }

private:
    const norv_net::server::ServerHandle& handle_;
    Wait& wait_;
    const norv_net::Clock& clock_;
    restart::Countdown countdown_;
};

}  // namespace tavo::main
