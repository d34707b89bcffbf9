#pragma once

// The small things of every zone, and the pass that settles and expires them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "clock.hpp"
#include "proto/records.hpp"

namespace norv_net::server {

// One small item.
struct ThingRecord {
    std::string owner_key;  // who dropped it; empty while held
    proto::SmallThing thing;
    std::optional<std::uint32_t> mover;  // whose throw it is
    Clock::time_point loose_since{};
    Clock::time_point moved_at{};
    std::uint32_t zone = 0;
};

struct ThingRegistry {
    std::uint64_t last_id = 0;
    std::map<std::uint64_t, ThingRecord> records;

    // Settles throws that stopped (and, with `release`, those of `player`),
    // removes loose items 90 s after their drop, and with `release` the items
    // `player` holds. True when anything changed.
    bool prune(bool release, std::optional<std::uint32_t> player, Clock::time_point now);
};

}  // namespace norv_net::server
