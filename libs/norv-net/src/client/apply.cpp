/*
 * Brings what the server sends into the client's world: messages through apply_message(), which
 * may also return an event for the caller, and datagrams through apply_datagram(), which only
 * changes the world. Datagrams are tried against one form after another, and the first that fits
 * takes them; compact forms are expanded and then follow the path of the full ones. What no form
 * claims ends in apply_state(), which drops it if it does not decode.
 */
#include "client/apply.hpp"

#include <chrono>

#include "codec/compact_pose.hpp"
#include "codec/compact_state.hpp"
#include "proto/read_server_msg.hpp"

namespace norv_net::client {

namespace {

using namespace std::chrono_literals;
using E = ClientEvent;
using M = proto::ServerMsg;

// An empty datagram gives 0, which is none of the kinds compared below.
std::uint8_t kind_of(ByteView d) { return d.empty() ? 0 : std::to_integer<std::uint8_t>(d[0]); }

// One overload for each kind of message, picked by std::visit, so a new kind without one does not
// compile. An empty result means there is no event to pass on; the world may have changed all the
// same.
struct Apply {
    ClientWorld& world;
    Instant now;

    std::optional<E> operator()(const M::Thing& m) const {
        world.put_thing(m.item);
        return std::nullopt;
    }
    std::optional<E> operator()(const M::ThingGone& m) const {
        world.thing_gone(m.id, m.rev);
        return std::nullopt;
    }
    // A page needs bit 0 of the mod bits, which this client never offers, so no page is ever taken.
    std::optional<E> operator()(const M::ModPage&) const { return std::nullopt; }
    std::optional<E> operator()(const M::StreetDenied& m) const {
        world.street_denied = m.request;
        return std::nullopt;
    }
    std::optional<E> operator()(const M::Joined& m) const {
        // Forgotten before it is added: the other way round the new player would be the one
        // dropped.
        world.forget_player(m.player.id);
        world.add_player(m.player);
        return E{E::Joined{m.player}};
    }
    std::optional<E> operator()(const M::Left& m) const {
        world.player_left(m.id, now);
        world.forget_player(m.id);
        return E{E::Left{m.id}};
    }
    std::optional<E> operator()(const M::Event& m) const { return E{E::Event{m.name, m.args}}; }
    std::optional<E> operator()(const M::Notice& m) const { return E{E::Notice{m.text}}; }
    std::optional<E> operator()(const M::Started& m) const { return E{E::Started{m.resource}}; }
    std::optional<E> operator()(const M::Stopped& m) const { return E{E::Stopped{m.name}}; }
    std::optional<E> operator()(const M::Bundle& m) const { return E{E::BundleCame{m.bundle}}; }
    std::optional<E> operator()(const M::World& m) const {
        world.set_world(m.world, now);
        return E{E::World{m.world}};
    }
    std::optional<E> operator()(const M::Impact& m) const { return E{E::Impact{m.from, m.impact}}; }
    std::optional<E> operator()(const M::Melee& m) const { return E{E::Melee{m.from, m.target}}; }
    std::optional<E> operator()(const M::Look& m) const {
        world.look(m.from, m.items, m.variants, now);
        return std::nullopt;
    }
    std::optional<E> operator()(const M::Died& m) const { return E{E::Died{m.id, m.killer, m.weapon}}; }
    std::optional<E> operator()(const M::Respawned& m) const { return E{E::Respawned{m.id}}; }
    std::optional<E> operator()(const M::Object& m) const {
        world.update_object(m.object, now);
        // The event carries the object as the world holds it after the update, and the message's
        // own only if the world holds none under that id.
        auto stored = world.objects.find(m.object.id);
        return E{E::Object{stored != world.objects.end() ? stored->second : m.object}};
    }
    std::optional<E> operator()(const M::Removed& m) const {
        world.remove_object(m.object);
        return E{E::Removed{m.object}};
    }
    std::optional<E> operator()(const M::Population& m) const {
        world.population_leader = m.leader;
        world.population_followers = m.followers;
        return std::nullopt;
    }
    // The loop answers these itself.
    std::optional<E> operator()(const M::Ping&) const { return std::nullopt; }
    std::optional<E> operator()(const M::Pong&) const { return std::nullopt; }
    std::optional<E> operator()(const M::Challenge&) const { return std::nullopt; }
    std::optional<E> operator()(const M::Welcome&) const { return std::nullopt; }
    std::optional<E> operator()(const M::Refused&) const { return std::nullopt; }
};

void apply_state(ClientWorld& world, ByteView datagram, std::uint64_t micros, Instant now) {
    auto sample = proto::StateSample::decode(datagram);
    if (!sample) return;
    if (const auto* player = std::get_if<proto::StateSample::Player>(&sample->value)) {
        world.accept_state(Subject::Player, player->id, *player, now);
    } else if (const auto* object = std::get_if<proto::StateSample::Object>(&sample->value)) {
        world.accept_state(Subject::Object, object->id, *object, now);
    } else {
        const auto& echo = std::get<proto::EchoSample>(sample->value);
        // The subtraction is unsigned, so a stamp later than `micros` would wrap to a huge time;
        // it counts as 0 instead. 5200 against a stamp of 5000 gives 200 us.
        auto rtt = micros > echo.micros ? std::chrono::microseconds(micros - echo.micros) : 0us;
        world.datagram_rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
    }
}

}  // namespace

std::optional<ClientEvent> apply_message(ClientWorld& world, const proto::ServerMsg& msg, Instant now) {
    return std::visit(Apply{world, now}, msg.value);
}

void apply_datagram(ClientWorld& world, ByteView d, DatagramForms forms, std::uint64_t micros, Instant now) {
    std::uint8_t kind = kind_of(d);
    if (auto relay = proto::split_relay(d)) {
        world.push_relay(relay->a, relay->b, relay->payload, now);
        return;
    }
    // Read only when `forms` has the compact form; otherwise the datagram goes on to the tests
    // below. One that does not expand is dropped.
    if (kind == 0x81 && forms.compact_poses) {
        if (auto pose = compact_pose::expand(d)) world.accept_pose(pose->a, pose->b, pose->body, now);
        return;
    }
    if (auto pose = proto::split_pose(d)) {
        world.accept_pose(pose->a, pose->b, pose->body, now);
        return;
    }
    if (auto pose = proto::split_kind6(d)) {
        auto object = world.objects.find(pose->object);
        // Only a known ped takes such a pose; one that comes before its object is dropped.
        if (object == world.objects.end() || object->second.kind != proto::PedOrVehicle::Ped) return;
        auto stored = world.object_poses.find(pose->object);
        // An older or repeated number is refused only while the stored pose is less than 1 s old,
        // so numbers that start over are taken again after that. With 50 stored, 49 is dropped 0.4
        // s later but taken at 1 s.
        if (stored != world.object_poses.end() && !is_newer(pose->b, stored->second.seq) &&
            now - stored->second.at < 1s) {
            return;
        }
        world.store_pose(Subject::Object, pose->object, pose->b, pose->payload, now);
        return;
    }
    if (auto mark = proto::parse_mark(d)) {
        world.accept_mark(*mark, proto::find_mark_item(d), now);
        return;
    }
    if (text_of(d).starts_with(proto::kThingMotionPrefix)) {
        // The prefix alone claims the datagram: an unreadable motion is dropped, not tried as a
        // state.
        if (auto motion = proto::read_thing_motion_datagram(d)) world.move_thing(*motion);
        return;
    }
    if ((kind == 0x82 || kind == 0x83) && forms.compact_states) {
        // Expanded to the full datagram, so that both forms are decoded and accepted by the same
        // code.
        if (auto full = compact_state::expand(d)) apply_state(world, *full, micros, now);
        return;
    }
    apply_state(world, d, micros, now);
}

}  // namespace norv_net::client
