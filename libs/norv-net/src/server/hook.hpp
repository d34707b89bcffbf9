#pragma once

// The resources thread as the game server sees it. Each call queues one
// message for that thread and returns at once; none is made while the state
// lock is held.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/json_value.hpp"
#include "proto/records.hpp"
#include "base/clock.hpp"

namespace norv_net::server {

struct VerdictSlot;

// The resources' answer to one hit: true lets it happen, false cancels it.
// Sent at most once; a sender dropped without an answer leaves the hit
// unanswered.
class VerdictSender {
public:
    explicit VerdictSender(std::shared_ptr<VerdictSlot> slot) : slot_(std::move(slot)) {}
    VerdictSender(VerdictSender&&) noexcept = default;
    VerdictSender& operator=(VerdictSender&&) = delete;
    ~VerdictSender();
    void send(bool keep);

private:
    std::shared_ptr<VerdictSlot> slot_;
};

enum class Verdict { Keep, Cancel, Unanswered, TimedOut };

// The session's end of one answer.
class VerdictReceiver {
public:
    explicit VerdictReceiver(std::shared_ptr<VerdictSlot> slot) : slot_(std::move(slot)) {}
    // The answer, Unanswered once the sender is gone without one, or TimedOut
    // when the clock reaches the deadline first.
    asio::awaitable<Verdict> wait(const Clock& clock, Clock::time_point deadline);

private:
    std::shared_ptr<VerdictSlot> slot_;
};

struct VerdictPair {
    VerdictSender sender;
    VerdictReceiver receiver;
};
VerdictPair make_verdict();

class ResourcesHook {
public:
    virtual ~ResourcesHook() = default;
    virtual void player_joined(const proto::PlayerInfo& player) = 0;
    virtual void event(std::uint32_t player, std::string name, std::vector<proto::JsonValue> args) = 0;
    virtual void command(std::uint32_t player, std::uint64_t connection_id, std::string line) = 0;
    virtual void impact(std::uint32_t player, const proto::Impact& impact, VerdictSender reply) = 0;
    virtual void player_died(const proto::PlayerInfo& player, std::optional<std::uint32_t> killer,
                             std::uint64_t weapon) = 0;
    virtual void player_respawned(const proto::PlayerInfo& player) = 0;
    virtual void player_left(const proto::PlayerInfo& player) = 0;
};

}  // namespace norv_net::server
