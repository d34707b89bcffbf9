/*
 * Moves players between zones and switches the sharing of a zone's ambient peds and parked cars. A
 * move runs under one lock in a fixed order: copy what others must learn of the mover, take leave
 * of the old zone, reset the player, then introduce it to the new zone. Objects carry no zone of
 * their own but count as being where their owner is, so the moment at which a player's zone
 * changes decides which objects each step finds.
 */
#include "server/zones.hpp"

#include <limits>
#include <string>

#include "server/access.hpp"
#include "server/handoff.hpp"

namespace norv_net::server {

namespace {

using proto::ServerMsg;

// Zone 0 doubles as the answer for an owner that is gone, so such objects show up among those of
// zone 0.
std::uint32_t owner_zone(const PlayerTable& players, std::uint32_t owner) {
    auto it = players.find(owner);
    return it == players.end() ? 0 : it->second.zone;
}

// In id order: the objects whose owner is in the zone (an owner that is gone counts as zone 0).
std::vector<std::uint32_t> zone_object_ids(const std::map<std::uint32_t, proto::NetObject>& objects,
                                           const PlayerTable& players, std::uint32_t zone);
// In id order: the zone's peds and parked cars, but the cars sat in or driven lately.
std::vector<std::uint32_t> zone_ambient_ids(const ServerState& state, std::uint32_t zone, Instant now);

ServerMsg look_of(std::uint32_t from, const Look& look) { return ServerMsg{ServerMsg::Look{from, look.items, look.variants}}; }

// What the new zone is told about the mover, taken before anything changes.
struct Mover {
    // These are copies, so they outlast the reset of the player's record.
    proto::PlayerInfo info;
    std::optional<Look> look;
    session::OutboundSender outbound;
    bool street = false;
    bool outfits = false;
};

// The old zone forgets the mover and the mover forgets the old zone.
void leave_zone(ServerState& s, std::uint32_t number, Player& p, const Mover& mover, Instant now) {
    std::uint32_t old_zone = p.zone;
    // Must come while the player is still in the old zone. It removes the items the player holds
    // and may sync the views, so the loop below sends only what is still listed.
    s.release_things(number, now);
    if (p.things_view) {
        for (const auto& [id, rev] : *p.things_view)
            mover.outbound.send(ServerMsg{ServerMsg::ThingGone{id, rev}});
        p.things_view->clear();
    }
    // Listed before any object changes hands, so that the mover is told to forget its own objects
    // along with everyone else's.
    std::vector<std::uint32_t> forgotten = zone_object_ids(s.objects, s.players, old_zone);
    handoff::reassign(s, number, p.connection_id, old_zone, now);
    handoff::Passed passed = handoff::pass_objects(s, number, old_zone);
    for (std::uint32_t id : forgotten)
        mover.outbound.send(ServerMsg{ServerMsg::Removed{id}});
    for (auto& [other_number, other] : s.players) {
        if (other_number == number || other.zone != old_zone) continue;
        other.outbound.send(ServerMsg{ServerMsg::Left{number}});
        // The old zone always hears that the mover left, but the mover hears only of players who
        // had joined.
        if (other.joined) mover.outbound.send(ServerMsg{ServerMsg::Left{other_number}});
    }
    // Those who stay learn what became of the mover's objects: the ones handed over are sent
    // again, the others are reported removed.
    for (const proto::NetObject& object : passed.handed)
        s.send_to_zone(old_zone, number, ServerMsg{ServerMsg::Object{object}});
    for (std::uint32_t id : passed.removed)
        s.send_to_zone(old_zone, number, ServerMsg{ServerMsg::Removed{id}});
}

// The mover starts in the new zone as after a death: no state, no car, no life.
void reset_for_zone(Player& p, std::uint32_t zone, std::uint64_t epoch) {
    // Each move raises the epoch by one, which tells this stay from an earlier one even in the
    // same zone.
    p.zone_epoch = epoch;
    p.alive = false;
    p.zone = zone;
    p.last_state = LastState{};
    p.car.reset();
    p.seated_at.reset();
    p.driving_at.reset();
    p.drove_at.reset();
    p.population_sent.reset();
    p.alive_since.reset();
    p.step_pair_1.reset();
    p.step_pair_2.reset();
}

// Introductions go both ways, but looks are sent only to a side that has `outfits` set, and only
// when the other side has a look.
void enter_zone(ServerState& s, std::uint32_t number, std::uint32_t zone, const Mover& mover) {
    for (auto& [other_number, other] : s.players) {
        if (other_number == number || other.zone != zone) continue;
        other.outbound.send(ServerMsg{ServerMsg::Joined{mover.info}});
        if (other.joined) mover.outbound.send(ServerMsg{ServerMsg::Joined{other.info()}});
        if (mover.look && other.outfits) other.outbound.send(look_of(number, *mover.look));
        if (mover.outfits && other.look) mover.outbound.send(look_of(other_number, *other.look));
    }
    for (const auto& [id, object] : s.objects) {
        if (object.owner == number || owner_zone(s.players, object.owner) != zone) continue;
        // Street objects go only to a mover with `street` set, and only while their id is still in
        // street_objects.
        if (object.street && !(mover.street && s.street_objects.contains(id))) continue;
        mover.outbound.send(ServerMsg{ServerMsg::Object{object}});
    }
}

std::vector<std::uint32_t> zone_object_ids(const std::map<std::uint32_t, proto::NetObject>& objects,
                                           const PlayerTable& players, std::uint32_t zone) {
    std::vector<std::uint32_t> out;
    for (const auto& [id, object] : objects)
        if (owner_zone(players, object.owner) == zone) out.push_back(id);
    return out;
}

std::vector<std::uint32_t> zone_ambient_ids(const ServerState& state, std::uint32_t zone, Instant now) {
    std::vector<std::uint32_t> out;
    for (const auto& [id, object] : state.objects) {
        // All peds count, but other objects only with the parked bit in their tag.
        bool ambient = object.kind == proto::PedOrVehicle::Ped || (object.tag & kParkedBit);
        if (ambient && owner_zone(state.players, object.owner) == zone && !state.car_occupied(object, now))
            out.push_back(id);
    }
    return out;
}

}  // namespace

bool set_zone(const ServerHandle& handle, std::uint32_t number, std::uint32_t zone) {
    Instant now = handle.clock().now();
    struct Outcome {
        bool moved = false;
        bool logged = false;
    };
    Outcome outcome = with_lock(handle, [&](ServerState& s) -> Outcome {
        auto it = s.players.find(number);
        if (it == s.players.end() || !it->second.joined) return {};
        Player& p = it->second;
        Mover mover{p.info(), p.look, p.outbound, p.street, p.outfits};
        // Moving to the zone the player is already in succeeds with no messages and no log line.
        if (p.zone == zone) return {true, false};
        // One more step would wrap the epoch to 0, so the move is refused before anything has
        // changed.
        if (p.zone_epoch == std::numeric_limits<std::uint64_t>::max()) return {};
        // Has to run before the reset, since it finds the old zone in the player's record and the
        // mover's objects through it.
        leave_zone(s, number, p, mover, now);
        reset_for_zone(p, zone, p.zone_epoch + 1);
        s.players.refresh(number);
        enter_zone(s, number, zone, mover);
        // The reset left the mover not alive, so this pass shows it no items; they follow in a
        // sync once it is alive again.
        s.sync_things(now);
        return {true, true};
    });
    // Written after the lock is released, and only for a real move.
    if (outcome.logged) handle.log()("#" + std::to_string(number) + " is in zone " + std::to_string(zone));
    return outcome.moved;
}

void set_zone_ambient(const ServerHandle& handle, std::uint32_t zone, bool on) {
    Instant now = handle.clock().now();
    std::size_t taken = with_lock(handle, [&](ServerState& s) -> std::size_t {
        if (on) {
            s.quiet_zones.erase(zone);
            return 0;
        }
        // False when the zone was quiet already, and then nothing is taken away a second time.
        if (!s.quiet_zones.insert(zone).second) return 0;
        // The list is complete before the first discard, so the objects are not being walked while
        // they are removed.
        std::vector<std::uint32_t> ids = zone_ambient_ids(s, zone, now);
        for (std::uint32_t id : ids)
            s.discard_object(id, zone, 0);
        return ids.size();
    });
    std::string line = "zone " + std::to_string(zone) + ": the games' own people and cars are " +
                       (on ? "shared" : "not shared");
    if (taken != 0) line += " (" + std::to_string(taken) + " taken away)";
    handle.log()(std::move(line));
}

std::optional<std::uint32_t> player_zone(const ServerHandle& handle, std::uint32_t number) {
    return with_lock(handle, [&](ServerState& s) -> std::optional<std::uint32_t> {
        auto it = s.players.find(number);
        if (it == s.players.end()) return std::nullopt;
        return it->second.zone;
    });
}

}  // namespace norv_net::server
