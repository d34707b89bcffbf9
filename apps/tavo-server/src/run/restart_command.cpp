#include "run/restart_command.hpp"

#include <filesystem>

#include "log.hpp"
#include "server/admin/admin.hpp"
#include "base/text.hpp"

namespace tavo::main {

std::optional<restart::RestartDelay> parse_restart_command(std::string_view line, std::string_view resources) {
    namespace text = norv_net::text;
    constexpr std::string_view word = "restart";
    std::string_view rest = text::trim_white_space(line);
    if (!rest.starts_with(word)) return std::nullopt;
    rest.remove_prefix(word.size());
    if (!rest.empty()) {
        char32_t next = 0;
        text::detail::decode(rest, next);
        if (!text::is_white_space(next)) return std::nullopt;
    }
    rest = text::trim_white_space(rest);
    std::error_code ec;
    if (!rest.empty() && std::filesystem::is_directory(std::filesystem::path(resources) / rest, ec))
        return std::nullopt;
    return restart::parse_delay(rest);
}

void announce(const norv_net::server::ServerHandle& handle, const std::string& text) {
    for (const auto& player : handle.player_list())
        handle.notice(player.id, text);
    log_line(text);
}

RunLoopRestart::RunLoopRestart(const norv_net::server::ServerHandle& handle, Wait& wait,
                               const norv_net::Clock& clock)
    : handle_(handle), wait_(wait), clock_(clock), countdown_(clock, [] {
          return restart::UpdateJob::start(
              [] { return restart::check_update(norv_net::server::kOwnBuild, restart::release_source()); });
      }) {}

std::string RunLoopRestart::command(restart::RestartDelay delay) {
    auto reply = countdown_.command(delay);
    if (reply.fire_1s) wait_.tick_1s.fire_now(clock_.now());
    // While a restart is coming, the heartbeat says so.
    if (reply.fire_30s) wait_.tick_30s.fire_now(clock_.now());
    if (reply.announce) announce(handle_, *reply.announce);
    return reply.text;
}

std::optional<restart::UpdateOutcome> RunLoopRestart::tick() {
    auto tick = countdown_.tick();
    if (tick.announce) announce(handle_, *tick.announce);
    if (tick.log) log_line(*tick.log);
    return std::move(tick.outcome);
}

}  // namespace tavo::main
