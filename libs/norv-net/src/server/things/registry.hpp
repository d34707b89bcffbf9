#pragma once

// The small things of every zone: the rules of every action, the reach of a
// throw, and the pass that settles and expires them.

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

// Each coordinate finite and within 100 km of the origin.
bool within_world(const proto::Vec3& pos);

// Whether the thrower may move its throw to `to`: still moving, its own, the
// same rev, at most 10 s after the drop and 1 s after the last motion, within
// 20 m of the thrower and no faster than 30 m/s.
bool check_thing_reach(const ThingRecord& record, std::uint32_t player, std::uint64_t rev, const proto::Vec3& player_pos,
                       const proto::Vec3& to, Clock::time_point now);

struct ThingRegistry {
    static constexpr std::size_t kMostThings = 168;
    static constexpr std::size_t kMostDropped = 4;  // loose items per dropping key

    std::uint64_t last_id = 0;
    std::map<std::uint64_t, ThingRecord> records;

    // The action of the player (its key, zone and position) when its rule
    // allows it. True when the registry changed.
    bool apply(std::uint32_t player, const std::string& key, std::uint32_t zone, const proto::Vec3& pos,
               const proto::ThingAction& action, Clock::time_point now);
    // A valid prop and a free slot.
    bool can_hold(std::uint32_t player, const proto::Prop& prop, proto::HandSlot slot) const;

    // Settles throws that stopped (and, with `release`, those of `player`),
    // removes loose items 90 s after their drop, and with `release` the items
    // `player` holds. True when anything changed.
    bool prune(bool release, std::optional<std::uint32_t> player, Clock::time_point now);
};

}  // namespace norv_net::server
