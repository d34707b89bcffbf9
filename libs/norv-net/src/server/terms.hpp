#pragma once

// The plain values that the operations and the state both speak of: the
// server's instants, the join rules, the voice distances, the event rate, the
// Fluxer policy, the object counters and what an object operation gives.
// Nothing here needs the state or its lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "proto/server_msg.hpp"
#include "server/records/names.hpp"

namespace norv_net::server {

using Instant = Clock::time_point;

// The join rules a settings reload can change: the chat welcome text, the
// words of names.txt and whether those words are blocked.
using Rules = names::NameRules;

struct VoicePolicy {
    float whisper = 0;
    float normal = 0;
    float shout = 0;
    bool operator==(const VoicePolicy&) const = default;
};

// The bucket every session builds for events and commands.
struct EventRate {
    std::chrono::nanoseconds period{std::chrono::milliseconds(50)};
    float burst = 60;
    bool operator==(const EventRate&) const = default;
};

// The server's Fluxer sign-in policy.
struct FluxerConfig {
    bool required = false;
    std::vector<std::string> trust;
};

// The object counters of one reporting window; pairs are [ped, vehicle].
struct ObjectWindow {
    using Pair = std::array<std::uint64_t, 2>;
    Pair spawn_ok{}, spawn_cap{}, share_ok{}, share_cap{}, share_zero_tag{}, share_nonfinite{},
        share_follower_overlap{}, share_quiet_zone{}, transferred{}, removed{};
    std::uint64_t pedestrian_updates = 0, traffic_driver_updates = 0, seat_conflict_states = 0,
                  driver_conflict_states = 0, foreign_publish = 0, unknown_publish = 0;
    std::uint64_t datagrams_over_budget = 0;  // dropped by the per-player datagram budget
    bool operator==(const ObjectWindow&) const = default;
};

// What an object operation gives: a log line (empty: none) and the message for
// the zone, if any.
struct ObjectOpResult {
    std::string text;
    std::optional<proto::ServerMsg> msg;
};

}  // namespace norv_net::server
