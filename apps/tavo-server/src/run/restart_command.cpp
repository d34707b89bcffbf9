/*
 * Turns the console's restart line into a countdown and carries out what the countdown returns:
 * timers to fire, notices for the players and log lines. Each one-second tick advances it until it
 * yields an outcome, which makes fired return true and so ends the run loop. The outcome then
 * stays here until it is taken or dropped.
 */
#include "run/restart_command.hpp"

#include <filesystem>

#include "log.hpp"
#include "server/admin/admin.hpp"

namespace tavo::main {

std::optional<restart::RestartDelay> parse_restart_command(const console::Line& line, std::string_view resources) {
    if (line.word != "restart") return std::nullopt;
    std::error_code ec;
    // The empty check matters: joining an empty rest gives the resources folder itself, and a
    // plain restart would be refused. With ec, a path that can't be examined counts as no folder
    // instead of throwing.
    if (!line.rest.empty() && std::filesystem::is_directory(std::filesystem::path(resources) / line.rest, ec))
        return std::nullopt;
    return restart::parse_delay(line.rest);
}

void announce(const norv_net::server::ServerHandle& handle, const std::string& text) {
    for (const auto& player : handle.player_list())
        handle.notice(player.id, text);
    log_line(text);
}

RunLoopRestart::RunLoopRestart(const norv_net::server::ServerHandle& handle, Wait& wait, const norv_net::Clock& clock,
                               std::string resources)
    : handle_(handle), wait_(wait), clock_(clock), resources_(std::move(resources)), countdown_(clock, [] {
          return restart::UpdateJob::start(
              [] { return restart::check_update(norv_net::server::kOwnBuild, restart::release_source()); });
      }) {}

void RunLoopRestart::add_commands(console::CommandTable& table) {
    table.add("restart", [this](const console::Line& line) -> std::optional<console::Reply> {
        auto delay = parse_restart_command(line, resources_);
        // None leaves the line to the resources thread, so restart followed by a resource's name
        // reaches it.
        if (!delay) return std::nullopt;
        return console::Reply{command(*delay)};
    });
}

std::string RunLoopRestart::command(restart::RestartDelay delay) {
    auto reply = countdown_.command(delay);
    // Firing now makes the countdown's first step come at once.
    if (reply.fire_1s) wait_.tick_1s.fire_now(clock_.now());
    // While a restart is coming, the heartbeat says so.
    if (reply.fire_30s) wait_.tick_30s.fire_now(clock_.now());
    if (reply.announce) announce(handle_, *reply.announce);
    return reply.text;
}

bool RunLoopRestart::fired(Arm) {
    auto tick = countdown_.tick();
    if (tick.announce) announce(handle_, *tick.announce);
    if (tick.log) log_line(*tick.log);
    outcome_ = std::move(tick.outcome);
    return outcome_.has_value();
}

void RunLoopRestart::drop_restart() {
    // A build staged for the restart is discarded before the outcome that holds it goes.
    if (outcome_ && outcome_->build) outcome_->build->discard();
    outcome_.reset();
}

}  // namespace tavo::main
