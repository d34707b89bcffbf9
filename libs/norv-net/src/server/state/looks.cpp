// How players and vehicles look: a player's worn items, a vehicle's paint and its parts.

#include "proto/object_update.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::server {

namespace {

// A longer list is cut, not refused: of 70 items the first 64 are kept.
constexpr std::size_t kMostItems = 64;

}  // namespace

// Stores the look, shows it to the games of the zone that show looks, and on the sender's first
// look sends back the looks already worn there. A player in the zone whose outfits flag is unset
// gets nothing now and catches up with its own first set_look.
void ServerState::set_look(std::uint32_t player, std::uint64_t connection_id, std::vector<std::uint32_t> items,
                           const std::optional<proto::LookVariants>& variants) {
    Player* me = own_record(player, connection_id);
    if (!me) return;
    if (items.size() > kMostItems) items.resize(kMostItems);
    // Checked against the list already cut, and before items is moved into the look below.
    std::optional<proto::LookVariants> checked = variants ? proto::check_look_variants(*variants, items) : std::nullopt;
    // A game that showed no looks until now has none of its zone's yet.
    const bool caught_up = me->outfits;
    me->outfits = true;
    // Replaces the earlier look whole, so a message without variants drops the ones stored before.
    const Look& look = me->look.emplace(Look{std::move(items), std::move(checked)});
    const proto::ServerMsg mine{proto::ServerMsg::Look{player, look.items, look.variants}};
    const session::Outgoing shown(mine);
    for (const auto& [number, other] : players) {
        if (number == player || other.zone != me->zone) continue;
        if (other.outfits) other.outbound.send(shown);
        if (!caught_up && other.look)
            me->outbound.send(proto::ServerMsg{proto::ServerMsg::Look{number, other.look->items, other.look->variants}});
    }
}

void ServerState::paint_vehicle(std::uint32_t player, std::uint64_t connection_id,
                                const proto::ClientMsg::VehiclePaint& said) {
    Player* me = own_record(player, connection_id);
    auto object = objects.find(said.object);
    if (!me || object == objects.end()) return;
    // A paint that is not applied ends here, and the zone hears nothing.
    if (!proto::apply_paint(object->second, player, said.epoch, said.model, said.paint)) return;
    send_to_zone(me->zone, 0, proto::ServerMsg{proto::ServerMsg::Object{object->second}});
}

// Stores a vehicle's parts and passes the changed object on: to the zone, or to the sender alone
// while the vehicle is a street one not yet in street_objects. Any result but Stored ends without
// an answer.
void ServerState::update_vehicle_looks(std::uint32_t player, std::uint64_t connection_id,
                                       const proto::ClientMsg::VehicleLooks& said) {
    Player* me = own_record(player, connection_id);
    auto object = objects.find(said.object);
    if (!me || object == objects.end()) return;
    // A street vehicle no one publishes yet is in no other game.
    const bool shown = !object->second.street || street_objects.contains(said.object);
    if (proto::apply_looks(object->second, player, said.looks) != proto::LooksUpdate::Stored) return;
    const proto::ServerMsg changed{proto::ServerMsg::Object{object->second}};
    if (shown)
        send_to_zone(me->zone, 0, changed);
    else
        me->outbound.send(changed);
}

}  // namespace norv_net::server
