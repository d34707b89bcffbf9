/*
 * Keeps the rules for small items: making, stowing, taking, dropping, throwing and laying to rest,
 * and their expiry. An item is either attached to a holder's hand or loose, and a loose one may
 * still be moving under its thrower. Each change made here raises the item's revision, and an
 * action must name the current one, so an action based on an outdated view fails.
 * check_thing_reach limits the steps of a throw, both for apply and for the server's motion
 * handling, while prune ends throws and removes items as time passes.
 */
#include "server/things/registry.hpp"

#include <cmath>
#include <limits>

#include "server/distance.hpp"

namespace norv_net::server {

namespace {

using namespace std::chrono_literals;

using Attached = proto::ThingPlace::Attached;
using Loose = proto::ThingPlace::Loose;

// The highest value for revisions and for item ids alike; the checks against it keep both from
// wrapping to 0.
constexpr std::uint64_t kLastRev = std::numeric_limits<std::uint64_t>::max();
constexpr float kReach = 2.0f;       // to take or drop an item
constexpr float kThrowReach = 20.0f;  // from the thrower to its throw
constexpr float kThrowSpeed = 30.0f;  // metres a second

// False when `since` lies ahead of `now`, so such an item neither settles nor expires by age.
bool at_least(Clock::time_point now, Clock::time_point since, std::chrono::seconds age) { return now >= since && now - since >= age; }

// Seconds since `since` (none when it lies ahead), whole seconds and nanoseconds each as 32-bit floats.
float age(Clock::time_point since, Clock::time_point now) {
    if (now <= since) return 0;
    auto d = now - since;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    // For 1.5 s this is 1 plus 500000000 / 1e9, which gives 1.5.
    return float(whole.count()) + float(std::chrono::nanoseconds(d - whole).count()) / 1e9f;
}

const Attached* attached(const ThingRecord& r) { return std::get_if<Attached>(&r.thing.place.value); }
const Loose* loose(const ThingRecord& r) { return std::get_if<Loose>(&r.thing.place.value); }

}  // namespace

bool ThingRegistry::prune(bool release, std::optional<std::uint32_t> player, Clock::time_point now) {
    bool changed = false;
    for (auto it = records.begin(); it != records.end();) {
        ThingRecord& r = it->second;
        if (auto* loose = std::get_if<proto::ThingPlace::Loose>(&r.thing.place.value)) {
            if (loose->moving) {
                // A plain pass settles throws that have no mover, a release those of the given
                // player. The test that a mover exists keeps an absent player from matching an
                // absent mover. Either way a throw ends 1 s after its last move or 10 s after the
                // drop.
                bool settle = (!release && !r.mover) || (release && r.mover && r.mover == player) ||
                              at_least(now, r.moved_at, 1s) || at_least(now, r.loose_since, 10s);
                if (settle) {
                    r.mover.reset();
                    // The new revision makes sync_view send the item again, now at rest at its
                    // last position.
                    ++r.thing.rev;
                    loose->moving = false;
                    loose->seq = 0;
                    changed = true;
                }
            }
            // Counted from the drop and not from the settling, so moving an item doesn't lengthen
            // its life.
            if (at_least(now, r.loose_since, 90s)) {
                it = records.erase(it);
                changed = true;
                continue;
            }
        } else if (release && std::get<proto::ThingPlace::Attached>(r.thing.place.value).holder == player) {
            // What a released player holds is removed, not dropped.
            it = records.erase(it);
            changed = true;
            continue;
        }
        ++it;
    }
    return changed;
}

bool within_world(const proto::Vec3& pos) {
    // Written as a negated test so that NaN, which fails every comparison, is refused too.
    for (float v : pos)
        if (!(std::fabs(v) <= 100000.0f)) return false;
    return true;
}

bool check_thing_reach(const ThingRecord& record, std::uint32_t player, std::uint64_t rev, const proto::Vec3& thrower,
                       const proto::Vec3& to, Clock::time_point now) {
    const Loose* at = loose(record);
    if (!at || !at->moving || record.mover != player || record.thing.rev != rev) return false;
    if (!within_world(to)) return false;
    if (!(age(record.loose_since, now) < 10.0f)) return false;
    float since_move = age(record.moved_at, now);
    if (!(since_move < 1.0f)) return false;
    if (!(distance(to, thrower) <= kThrowReach)) return false;
    // The step allowed grows with the time since the last move: after 0.2 s it is 6 m. At 0 s only
    // the same position passes.
    return distance(at->pos, to) <= since_move * kThrowSpeed;
}

bool ThingRegistry::can_hold(std::uint32_t player, const proto::Prop& prop, proto::HandSlot slot) const {
    if (!prop.is_valid()) return false;
    // No table of slots is kept; the held records themselves tell which are taken. The walk stays
    // short because apply stops at kMostThings.
    for (const auto& [id, r] : records) {
        const Attached* held = attached(r);
        if (held && held->holder == player && held->slot == slot) return false;
    }
    return true;
}

// In each branch every check comes before the first write, so false means that nothing has
// changed.
bool ThingRegistry::apply(std::uint32_t player, const std::string& key, std::uint32_t zone,
                          const proto::Vec3& position, const proto::ThingAction& action, Clock::time_point now) {
    if (!within_world(position)) return false;
    // The record the action names, when it is in the player's zone at the revision the player saw.
    auto named = [&](std::uint64_t id, std::uint64_t rev) -> ThingRecord* {
        auto it = records.find(id);
        if (it == records.end() || it->second.zone != zone || it->second.thing.rev != rev) return nullptr;
        return &it->second;
    };
    if (const auto* make = std::get_if<proto::ThingAction::Make>(&action.value)) {
        if (records.size() >= kMostThings || !can_hold(player, make->prop, make->slot) || last_id == kLastRev)
            return false;
        // Ids start at 1 and only rise, so the id of an erased item is not given out again, and a
        // view that still lists it can't confuse it with a new one.
        ++last_id;
        ThingRecord& r = records[last_id];
        r.thing = proto::SmallThing{last_id, 1, make->prop, proto::ThingPlace{Attached{player, make->slot}}};
        r.loose_since = r.moved_at = now;
        r.zone = zone;
        return true;
    }
    if (const auto* stow = std::get_if<proto::ThingAction::Stow>(&action.value)) {
        ThingRecord* r = named(stow->id, stow->rev);
        if (!r) return false;
        const Attached* held = attached(*r);
        // A held item can be stowed only by its holder, a loose one only by the key that dropped
        // it, at whatever distance.
        if (held ? held->holder != player : r->owner_key != key) return false;
        records.erase(stow->id);
        return true;
    }
    if (const auto* take = std::get_if<proto::ThingAction::Take>(&action.value)) {
        ThingRecord* r = named(take->id, take->rev);
        if (!r || !loose(*r)) return false;
        // The 90 s limit matches the one in prune, so an item that is due to go but not yet pruned
        // can't be taken.
        if (!(distance(loose(*r)->pos, position) <= kReach) || !(age(r->loose_since, now) < 90.0f)) return false;
        if (!can_hold(player, r->thing.prop, take->slot) || r->thing.rev == kLastRev) return false;
        ++r->thing.rev;
        r->thing.place.value = Attached{player, take->slot};
        r->mover.reset();
        // The item stops counting towards the four loose ones of whoever dropped it.
        r->owner_key.clear();
        return true;
    }
    if (const auto* drop = std::get_if<proto::ThingAction::Drop>(&action.value)) {
        // Room for two more revisions is needed: from kLastRev - 2 the drop gives kLastRev - 1,
        // and the settling later gives kLastRev.
        if (!within_world(drop->pos) || drop->rev > kLastRev - 2 || !(distance(drop->pos, position) <= kReach))
            return false;
        std::size_t dropped = 0;
        for (const auto& [id, r] : records)
            dropped += loose(r) && r.owner_key == key;
        // Counted over all zones: with four loose items of this key a fifth drop is refused until
        // one is taken, stowed or expired.
        if (dropped >= kMostDropped) return false;
        ThingRecord* r = named(drop->id, drop->rev);
        if (!r || !attached(*r) || attached(*r)->holder != player) return false;
        ++r->thing.rev;
        r->thing.place.value = Loose{drop->pos, true, 0};
        r->mover = player;
        r->owner_key = key;
        r->loose_since = r->moved_at = now;
        return true;
    }
    const auto& rest = std::get<proto::ThingAction::Rest>(action.value);
    auto it = records.find(rest.id);
    if (it == records.end() || it->second.zone != zone) return false;
    ThingRecord& r = it->second;
    // This also tests mover and revision, so only the thrower can end its throw, within the same
    // limits as any step.
    if (!check_thing_reach(r, player, rest.rev, position, rest.pos, now)) return false;
    r.mover.reset();
    ++r.thing.rev;
    // loose_since stays as it was, so the 90 s still run from the drop.
    r.thing.place.value = Loose{rest.pos, false, 0};
    return true;
}

}  // namespace norv_net::server
