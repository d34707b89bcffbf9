/*
 * Finds new owners for the objects of a player who goes, or takes the objects out. reassign takes
 * one snapshot of the seated players, asks choose_holder about each held car and applies the
 * answer to the state and the zone. pass_objects then deals with what the player still owns, by
 * distance. It has to come second, since it would hand on held cars without regard to who sits in
 * them. Loops that may take objects out gather the ids first, so that they do not walk a map while
 * it changes.
 */
#include "server/handoff.hpp"

#include <limits>

#include "proto/object_update.hpp"

namespace norv_net::handoff {

using server::HeldCar;
using server::Instant;
using server::ServerState;

Holder choose_holder(HeldCar& entry, std::uint32_t leaving, std::uint64_t connection_id, std::uint32_t owner,
                     std::uint32_t zone, std::uint32_t id, std::uint64_t model,
                     const std::vector<Candidate>& candidates, Instant now) {
    // The entry is not this connection's. If player 4 leaves a car held for 7, it goes back to 7
    // when 4 owns it, and stays as it is when 9 does. If the same number holds it on another
    // connection, the answer names the leaver itself, and reassign sees no change of owner.
    if (entry.player != leaving || entry.connection_id != connection_id)
        return owner == leaving ? Holder{Choice::BackToHolder, entry.player} : Holder{};
    const Candidate* best = nullptr;
    for (const Candidate& c : candidates) {
        if (c.number == leaving || c.zone != zone || c.car != id || c.vehicle != model) continue;
        // Skips players whose vehicle data is stale: 2 seconds old still counts, anything older
        // does not.
        if (now - c.vehicle_at > std::chrono::seconds(2)) continue;
        if (!best || c.seat < best->seat) best = &c;  // in number order: equal seats keep the lower number
    }
    if (!best) return Holder{Choice::Nobody, 0};
    // The entry moves to the new holder together with its connection, so a later departure of that
    // player matches the test at the top. The Nobody answer above leaves the entry untouched for
    // the caller to discard.
    entry.player = best->number;
    entry.connection_id = best->connection_id;
    return Holder{Choice::NewHolder, best->number};
}

std::vector<std::uint32_t> held_by(const ServerState& state, const void* token, std::uint32_t player,
                                   std::uint64_t connection_id) {
    std::vector<std::uint32_t> out;
    // Token, player and connection must all match, so a car the same player holds from another
    // connection is left out.
    for (const auto& [id, entry] : state.handoff)
        if (entry.token.get() == token && entry.player == player && entry.connection_id == connection_id)
            out.push_back(id);
    return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> held_by_token(const ServerState& state, const void* token) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& [id, entry] : state.handoff) {
        if (entry.token.get() != token) continue;
        auto object = state.objects.find(id);
        // A held id whose object is already gone is still listed, with zone 0.
        out.emplace_back(id, object == state.objects.end() ? 0 : state.zone_of(object->second.owner));
    }
    return out;
}

std::vector<Candidate> candidates(const ServerState& state) {
    std::vector<Candidate> out;
    for (const auto& [number, p] : state.players) {
        // Seat -1 counts only with the driver flag set, and seats below -1 are no seat at all.
        // Without this, a player merely near the wheel could win the car, as the lowest seat is
        // preferred.
        if (!p.vehicle_at || p.seat < -1 || !p.joined || (p.seat == -1 && !p.driver) || !p.car) continue;
        if (!p.connected()) continue;
        out.push_back(Candidate{*p.vehicle_at, number, p.connection_id, p.vehicle, p.zone, *p.car, p.seat});
    }
    return out;
}

void reassign(ServerState& state, std::uint32_t number, std::uint64_t connection_id, std::uint32_t zone,
              Instant now) {
    if (state.handoff.empty()) return;
    auto found = candidates(state);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, entry] : state.handoff)
        ids.push_back(id);
    // Works from copied ids and looks both records up again each round, because discard_object
    // changes the state under the loop.
    for (std::uint32_t id : ids) {
        auto entry = state.handoff.find(id);
        auto object = state.objects.find(id);
        if (entry == state.handoff.end() || object == state.objects.end()) continue;
        // An auto-placed car still owned by the leaver is discarded without looking for a holder,
        // even if somebody sits in it.
        if (object->second.auto_place && object->second.owner == number) {
            state.discard_object(id, zone, number);
            continue;
        }
        proto::NetObject& car = object->second;
        Holder choice = choose_holder(entry->second, number, connection_id, car.owner, zone, id, car.model, found, now);
        bool handed = choice.choice == Choice::BackToHolder || choice.choice == Choice::NewHolder;
        // Nothing is sent when the chosen holder already owns the car. The owner is set before the
        // message is built, so the zone receives the new one.
        if (handed && choice.holder != car.owner) {
            proto::set_owner(car, choice.holder);
            server::raise(state.window.transferred, car.kind);
            state.send_to_zone(zone, number, proto::ServerMsg{proto::ServerMsg::Object{car}});
        }
        // Told even when the owner did not change, since holding the car is new to this player
        // either way.
        if (choice.choice == Choice::NewHolder) {
            auto holder = state.players.find(choice.holder);
            if (holder != state.players.end())
                holder->second.outbound.send(proto::ServerMsg{
                    proto::ServerMsg::Notice{"Car #" + std::to_string(id) + " is yours now. /dv removes it."}});
        }
        // Comes last because car refers to the object that is discarded here.
        if (choice.choice == Choice::Nobody) state.discard_object(id, zone, number);
    }
}

Passed pass_objects(ServerState& state, std::uint32_t number, std::uint32_t zone) {
    Passed out;
    std::vector<std::uint32_t> owned;
    for (const auto& [id, object] : state.objects)
        if (object.owner == number) owned.push_back(id);
    for (std::uint32_t id : owned) {
        proto::NetObject& object = state.objects.at(id);
        // These go without a search for an owner: auto-placed objects, and street objects whose id
        // is no longer in street_objects.
        if (object.auto_place || (object.street && !state.street_objects.contains(id))) {
            state.take_object(id);
            out.removed.push_back(id);
            continue;
        }
        // The limit depends on the object: 200 for a ped, 100 for a parked vehicle, none for
        // others. With the nearest player 250 away, a ped is removed while an unparked vehicle is
        // handed over.
        float radius = std::numeric_limits<float>::infinity();
        if (object.kind == proto::PedOrVehicle::Ped)
            radius = 200;
        else if (object.tag & server::kParkedBit)
            radius = 100;
        auto next = state.nearest_player(object.pos, number, zone, object.street.has_value());
        const server::Player* owner = next ? &state.players.at(*next) : nullptr;
        // A next owner whose position is not known passes whatever the radius; a distance equal to
        // the radius passes too.
        if (!owner || (owner->pos && server::distance(*owner->pos, object.pos) > radius)) {
            server::raise(state.window.removed, object.kind);
            state.take_object(id);
            out.removed.push_back(id);
            continue;
        }
        proto::set_owner(object, *next);
        server::raise(state.window.transferred, object.kind);
        out.handed.push_back(object);
    }
    return out;
}

}  // namespace norv_net::handoff
