#pragma once

// The console's `restart` line and what the countdown tells the players.

#include <optional>
#include <string>
#include <string_view>

#include "console/command_table.hpp"
#include "restart/plan.hpp"
#include "run/service.hpp"
#include "run/wait.hpp"
#include "server/handle.hpp"

namespace tavo::main {

// The delay of a server restart; none when the line is no restart command
// (another word, a delay that is none, or a resource's folder named after it).
std::optional<restart::RestartDelay> parse_restart_command(const console::Line& line, std::string_view resources);

// A notice to every player, then the same text as a log line.
void announce(const norv_net::server::ServerHandle& handle, const std::string& text);

// The run loop's restart: the countdown with the update check it starts, the
// timers it makes fire and the players it tells. A countdown still running at
// the stop is called off, its update check not waited for.
class RunLoopRestart final : public Service {
public:
    RunLoopRestart(const norv_net::server::ServerHandle& handle, Wait& wait, const norv_net::Clock& clock,
                   std::string resources);

    // `restart`, unless a resource's folder follows it.
    void add_commands(console::CommandTable& table) override;
    // The one-second tick while the countdown runs.
    bool takes(Arm arm) const override { return arm == Arm::tick_1s && countdown_.scheduled(); }
    // Stops the server once the countdown has ended and the update check is done.
    bool fired(Arm arm) override;
    bool restart_pending() override { return outcome_.has_value(); }
    // A restart is planned: the heartbeats say so.
    bool scheduled() const { return countdown_.scheduled(); }
    void drop_restart() override;

    // After the stop: the outcome for the hand-over, if the countdown ended.
    std::optional<restart::UpdateOutcome> take_outcome() { return std::move(outcome_); }

private:
    std::string command(restart::RestartDelay delay);

    const norv_net::server::ServerHandle& handle_;
    Wait& wait_;
    const norv_net::Clock& clock_;
    std::string resources_;
    restart::Countdown countdown_;
    std::optional<restart::UpdateOutcome> outcome_;
};

}  // namespace tavo::main
