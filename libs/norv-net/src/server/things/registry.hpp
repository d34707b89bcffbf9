#pragma once

// The small things of every zone, and the pass that settles and expires them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/clock.hpp"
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
    static constexpr std::size_t kMostThings = 168;  // in all zones together
    static constexpr std::size_t kMostDropped = 4;   // loose items of one key

    std::uint64_t last_id = 0;
    std::map<std::uint64_t, ThingRecord> records;

    // A player's action on an item, done when its rule allows it, from
    // `position` (the player's last state): true when anything changed.
    bool apply(std::uint32_t player, const std::string& key, std::uint32_t zone, const proto::Vec3& position,
               const proto::ThingAction& action, Clock::time_point now);
    // Whether the prop is one a player may hold and the player's slot is free.
    bool can_hold(std::uint32_t player, const proto::Prop& prop, proto::HandSlot slot) const;

    // Settles throws that stopped (and, with `release`, those of `player`),
    // removes loose items 90 s after their drop, and with `release` the items
    // `player` holds. True when anything changed.
    bool prune(bool release, std::optional<std::uint32_t> player, Clock::time_point now);
};

// Each coordinate finite and within 100 km of the origin.
bool within_world(const proto::Vec3& pos);

// Whether the player's throw may carry the item to `to` now: its own moving
// throw at this revision, under 10 s since the drop and 1 s since the last
// move, within 20 m of the thrower and at most 30 m a second.
bool check_thing_reach(const ThingRecord& record, std::uint32_t player, std::uint64_t rev, const proto::Vec3& thrower,
                       const proto::Vec3& to, Clock::time_point now);

}  // namespace norv_net::server
