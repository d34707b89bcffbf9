#pragma once

// The game server's way into the resources thread: each call becomes one
// message. A call never waits; a message the thread can no longer take is lost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/log_sink.hpp"
#include "resources/thread/messages.hpp"
#include "server/hook.hpp"

namespace tavo::resources {

class ResourcesLink final : public norv_net::server::ResourcesHook {
public:
    ResourcesLink(ResourcesSender sender, norv_net::LogSink log) : sender_(std::move(sender)), log_(std::move(log)) {}

    void player_joined(const PlayerInfo& player) override;
    void event(std::uint32_t player, std::string name, std::vector<JsonValue> args) override;
    void command(std::uint32_t player, std::uint64_t connection_id, std::string line) override;
    void impact(std::uint32_t player, const norv_net::proto::Impact& impact,
                norv_net::server::VerdictSender reply) override;
    void player_died(const PlayerInfo& player, std::optional<std::uint32_t> killer, std::uint64_t weapon) override;
    void player_respawned(const PlayerInfo& player) override;
    void player_left(const PlayerInfo& player) override;

private:
    void send(ResourcesMsg msg);

    ResourcesSender sender_;
    norv_net::LogSink log_;
    // When the last "behind" line was written, in steady-clock ticks; one a second.
    std::atomic<std::chrono::steady_clock::rep> last_behind_{std::numeric_limits<std::chrono::steady_clock::rep>::min()};
};

}  // namespace tavo::resources
