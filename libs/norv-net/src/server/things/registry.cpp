#include "server/things/registry.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <variant>

#include "server/distance.hpp"

namespace norv_net::server {

namespace {

using Loose = proto::ThingPlace::Loose;
using Attached = proto::ThingPlace::Attached;
constexpr std::uint64_t kLastRev = std::numeric_limits<std::uint64_t>::max();
constexpr float kReach = 2.0f;

// The seconds since `since` as the item rules count them (0 when it lies ahead).
float age_seconds(Clock::time_point since, Clock::time_point now) {
    if (now <= since) return 0;
    auto d = now - since;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(double(nanos.count()) / 1e9);
}

Loose* loose_of(ThingRecord& r) { return std::get_if<Loose>(&r.thing.place.value); }
const Loose* loose_of(const ThingRecord& r) { return std::get_if<Loose>(&r.thing.place.value); }

bool held_by(const ThingRecord& r, std::uint32_t player) {
    const auto* held = std::get_if<Attached>(&r.thing.place.value);
    return held && held->holder == player;
}

struct Rules {
    ThingRegistry& registry;
    std::uint32_t player;
    const std::string& key;
    std::uint32_t zone;
    const proto::Vec3& pos;
    Clock::time_point now;

    ThingRecord* find(std::uint64_t id, std::uint64_t rev) const {
        auto it = registry.records.find(id);
        if (it == registry.records.end() || it->second.zone != zone || it->second.thing.rev != rev) return nullptr;
        return &it->second;
    }

    bool operator()(const proto::ThingAction::Make& a) const {
        if (registry.records.size() >= ThingRegistry::kMostThings || !registry.can_hold(player, a.prop, a.slot) ||
            registry.last_id == std::numeric_limits<std::uint64_t>::max())
            return false;
        std::uint64_t id = ++registry.last_id;
        ThingRecord& r = registry.records[id];
        r.thing = proto::SmallThing{id, 1, a.prop, proto::ThingPlace{Attached{player, a.slot}}};
        r.loose_since = r.moved_at = now;
        r.zone = zone;
        return true;
    }

    bool operator()(const proto::ThingAction::Stow& a) const {
        auto it = registry.records.find(a.id);
        if (it == registry.records.end()) return false;
        const ThingRecord& r = it->second;
        bool own = loose_of(r) ? r.owner_key == key : held_by(r, player);
        if (!own || r.zone != zone || r.thing.rev != a.rev) return false;
        registry.records.erase(it);
        return true;
    }

    bool operator()(const proto::ThingAction::Take& a) const {
        ThingRecord* r = find(a.id, a.rev);
        if (!r || !loose_of(*r)) return false;
        if (!(distance(loose_of(*r)->pos, pos) <= kReach) || !(age_seconds(r->loose_since, now) < 90) ||
            !registry.can_hold(player, r->thing.prop, a.slot) || r->thing.rev == kLastRev)
            return false;
        ++r->thing.rev;
        r->thing.place.value = Attached{player, a.slot};
        r->mover.reset();
        r->owner_key.clear();
        return true;
    }

    bool operator()(const proto::ThingAction::Drop& a) const {
        if (!within_world(a.pos) || a.rev > kLastRev - 2 || !(distance(a.pos, pos) <= kReach)) return false;
        std::size_t dropped = 0;
        for (const auto& [id, r] : registry.records)
            dropped += loose_of(r) && r.owner_key == key;
        if (dropped >= ThingRegistry::kMostDropped) return false;
        ThingRecord* r = find(a.id, a.rev);
        if (!r || !held_by(*r, player)) return false;
        ++r->thing.rev;
        r->thing.place.value = Loose{a.pos, true, 0};
        r->mover = player;
        r->owner_key = key;
        r->loose_since = r->moved_at = now;
        return true;
    }

    bool operator()(const proto::ThingAction::Rest& a) const {
        auto it = registry.records.find(a.id);
        if (it == registry.records.end() || it->second.zone != zone) return false;
        ThingRecord& r = it->second;
        if (!check_thing_reach(r, player, a.rev, pos, a.pos, now)) return false;
        r.mover.reset();
        ++r.thing.rev;
        r.thing.place.value = Loose{a.pos, false, 0};
        return true;
    }
};

}  // namespace

bool within_world(const proto::Vec3& pos) {
    for (float v : pos)
        if (!(std::fabs(v) <= 100000.0f)) return false;
    return true;
}

bool check_thing_reach(const ThingRecord& r, std::uint32_t player, std::uint64_t rev, const proto::Vec3& player_pos,
                       const proto::Vec3& to, Clock::time_point now) {
    const Loose* loose = loose_of(r);
    if (!loose || !loose->moving || r.mover != player || r.thing.rev != rev) return false;
    if (!within_world(to) || !(age_seconds(r.loose_since, now) < 10)) return false;
    float since_moved = age_seconds(r.moved_at, now);
    return since_moved < 1 && distance(to, player_pos) <= 20.0f && distance(loose->pos, to) <= since_moved * 30;
}

bool ThingRegistry::apply(std::uint32_t player, const std::string& key, std::uint32_t zone, const proto::Vec3& pos,
                          const proto::ThingAction& action, Clock::time_point now) {
    if (!within_world(pos)) return false;
    return std::visit(Rules{*this, player, key, zone, pos, now}, action.value);
}

bool ThingRegistry::can_hold(std::uint32_t player, const proto::Prop& prop, proto::HandSlot slot) const {
    if (!prop.is_valid()) return false;
    for (const auto& [id, r] : records) {
        const auto* held = std::get_if<Attached>(&r.thing.place.value);
        if (held && held->holder == player && held->slot == slot) return false;
    }
    return true;
}

bool ThingRegistry::prune(bool release, std::optional<std::uint32_t> player, Clock::time_point now) {
    bool changed = false;
    for (auto it = records.begin(); it != records.end();) {
        ThingRecord& r = it->second;
        if (Loose* loose = loose_of(r)) {
            if (loose->moving) {
                bool settle = (!release && !r.mover) || (release && r.mover && r.mover == player) ||
                              age_seconds(r.moved_at, now) >= 1 || age_seconds(r.loose_since, now) >= 10;
                if (settle) {
                    r.mover.reset();
                    ++r.thing.rev;
                    loose->moving = false;
                    loose->seq = 0;
                    changed = true;
                }
            }
            if (age_seconds(r.loose_since, now) >= 90) {
                it = records.erase(it);
                changed = true;
                continue;
            }
        } else if (release && player && held_by(r, *player)) {
            it = records.erase(it);
            changed = true;
            continue;
        }
        ++it;
    }
    return changed;
}

}  // namespace norv_net::server
