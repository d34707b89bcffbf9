// The networked vehicles and peds: the four object messages of a game, the
// spawn step scripts share, and the occupancy tests.

#include <cmath>
#include <cstdio>

#include "proto/object_update.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::server {

namespace {

using proto::PedOrVehicle;

// Caps per owner, each for its own category: a player with 16 vehicles may still share up to 96
// parked ones.
constexpr std::size_t kVehicleCap = 16;
constexpr std::size_t kPedCap = 96;
constexpr std::size_t kParkedCap = 96;

// The parked bit counts for vehicles alone; a ped with it set is still one of the People.
ShareCategory category_of(PedOrVehicle kind, std::uint32_t tag) {
    if (kind == PedOrVehicle::Ped) return ShareCategory::People;
    return tag & kParkedBit ? ShareCategory::ParkedVehicle : ShareCategory::Vehicle;
}

ShareCategory category_of(const proto::NetObject& o) { return category_of(o.kind, o.tag); }

// Walks all objects at each call, so callers leave it until the cheaper tests have passed or need
// its number at once.
std::size_t count_owned(const ServerState& s, std::uint32_t player, ShareCategory category) {
    std::size_t n = 0;
    for (const auto& [id, o] : s.objects)
        if (o.owner == player && category_of(o) == category) ++n;
    return n;
}

std::string n(std::uint64_t v) { return std::to_string(v); }

proto::ServerMsg object_msg(const proto::NetObject& o) { return proto::ServerMsg{proto::ServerMsg::Object{o}}; }

// Makes an object from one the game already has. Tags must move forward within each category,
// which drops repeats and late messages without a word. The tag is remembered only when the object
// is stored, so a share refused for a cap, a zone or an overlap can be sent again with the same
// tag.
ObjectOpResult share(ServerState& s, std::uint32_t player, const proto::ClientMsg::Share& m, Instant now) {
    auto it = s.players.find(player);
    if (it == s.players.end()) return {};
    ShareCategory category = category_of(m.kind, m.tag);
    auto& last = it->second.share_tags[static_cast<std::size_t>(category)];
    if (last) {
        bool parked = category == ShareCategory::ParkedVehicle;
        // Unsigned, so the order survives a wrap: after 0xFFFFFFFF a tag of 1 gives 2 and passes,
        // while 8 after 10 gives 0xFFFFFFFE, beyond the window, and is dropped. Parked tags get a
        // narrower window.
        std::uint32_t d = m.tag - *last;
        if (parked) d &= ~kParkedBit;
        std::uint32_t window = parked ? (1u << 30) - 1 : (1u << 31) - 1;
        if (d < 1 || d > window) return {};
    }
    std::size_t cap = category == ShareCategory::Vehicle ? kVehicleCap
                      : category == ShareCategory::People ? kPedCap
                                                          : kParkedCap;
    // The comma runs raise first and then yields an empty result, so this refusal sends nothing
    // and returns no text. The refusals below do the same.
    if (count_owned(s, player, category) >= cap) return raise(s.window.share_cap, m.kind), ObjectOpResult{};
    if (m.tag == 0) return raise(s.window.share_zero_tag, m.kind), ObjectOpResult{};
    // A heading that is not finite could not be written to any game.
    if (!proto::finite(m.pos) || !std::isfinite(m.heading)) return raise(s.window.share_nonfinite, m.kind), ObjectOpResult{};
    // Peds and parked vehicles face two more tests, which other vehicles skip.
    if (category != ShareCategory::Vehicle) {
        if (s.quiet_zones.contains(it->second.zone)) return raise(s.window.share_quiet_zone, m.kind), ObjectOpResult{};
        if (s.follower_overlap(player, m.pos, now))
            return raise(s.window.share_follower_overlap, m.kind), ObjectOpResult{};
    }
    proto::NetObject o;
    o.id = s.new_object_id();
    if (category == ShareCategory::ParkedVehicle) o.parked_source = s.parked_source_of(player);
    o.model = m.model;
    o.pos = m.pos;
    o.heading = m.heading;
    o.tag = m.tag;
    o.owner = player;
    o.kind = m.kind;
    s.objects[o.id] = o;
    last = m.tag;
    raise(s.window.share_ok, m.kind);
    return {"", object_msg(o)};
}

// Hands an object to another player. The tests on the object come first and refuse silently; then
// the taker needs a state under 2 s old, and only after that is a missing object reported as gone.
// The iterator must therefore be checked against end() before each use above that line.
ObjectOpResult take(ServerState& s, std::uint32_t taker, std::uint32_t id, Instant now) {
    std::uint32_t zone = s.zone_of(taker);
    auto object = s.objects.find(id);
    auto me = s.players.find(taker);
    if (object != s.objects.end()) {
        const proto::NetObject& o = object->second;
        if (o.auto_place) return {};
        if (o.street && !(s.street_objects.contains(id) && me != s.players.end() && me->second.street)) return {};
        if (s.zone_of(o.owner) != zone) return {};
        if (s.owner_drove_recently(o, now)) return {};
    }
    if (me == s.players.end() || !under_2s_old(me->second.last_state.at, now)) return {};
    const Player& p = me->second;
    if (object == s.objects.end()) return {"#" + n(taker) + " asked for object " + n(id) + ", gone", std::nullopt};
    proto::NetObject& o = object->second;
    // A street player takes a vehicle only while driving it: p.car must be this object and
    // driving_at under 2 s old.
    if (o.kind == PedOrVehicle::Vehicle && p.street && (p.car != id || !under_2s_old(p.driving_at, now))) return {};
    if (o.owner == taker) return {};
    // Written as a negated <= so that a distance that is not a number is refused too; exactly 15 m
    // passes.
    if (!(distance(p.last_state.pos, o.pos) <= 15.0f))
        return {"#" + n(taker) + " asked for object " + n(id) + " from too far", std::nullopt};
    proto::set_owner(o, taker);
    // From here the vehicle counts against the taker's vehicle cap instead of the parked one, and
    // car_occupied no longer holds it.
    o.tag &= ~kParkedBit;
    raise(s.window.transferred, o.kind);
    return {"object " + n(id) + " taken by #" + n(taker), object_msg(o)};
}

ObjectOpResult remove(ServerState& s, std::uint32_t player, std::uint32_t id, Instant now) {
    auto object = s.objects.find(id);
    if (object == s.objects.end() || object->second.owner != player || s.car_occupied(object->second, now))
        return {"#" + n(player) + " may not remove object " + n(id), std::nullopt};
    // Read before take_object, since the iterator may not outlive that call.
    PedOrVehicle kind = object->second.kind;
    s.take_object(id);
    raise(s.window.removed, kind);
    std::string text = kind == PedOrVehicle::Vehicle ? "#" + n(player) + " removed object " + n(id) : "";
    return {std::move(text), proto::ServerMsg{proto::ServerMsg::Removed{id}}};
}

}  // namespace

// The cast drops the fraction: 1.999 s becomes 1 and passes, 2.000 s becomes 2 and fails. An unset
// time fails, a time later than now passes.
bool under_2s_old(const std::optional<Instant>& at, Instant now) {
    return at && std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() <= 1;
}

// Unlike under_2s_old, this accepts an age of exactly 2 s.
bool within_2s(const std::optional<Instant>& at, Instant now) { return at && now - *at <= std::chrono::seconds(2); }

std::string made_text(std::uint32_t player, std::uint32_t id, PedOrVehicle kind, std::uint64_t model) {
    // Room for the 16 digits of a 64-bit model and the terminator; the 0x is added in the text
    // below.
    char hex[19];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(model));
    return "#" + n(player) + " made object " + n(id) + " (" + (kind == PedOrVehicle::Ped ? "Ped" : "Vehicle") +
           " 0x" + hex + ")";
}

std::uint32_t ServerState::new_object_id() {
    // At most every id is live at once, which no cap allows; a wrap skips what is still in use.
    while (objects.contains(next_object_id) || next_object_id == 0)
        ++next_object_id;
    // Moves past the number it gives, so a second call differs even before the first object is
    // stored.
    return next_object_id++;
}

// Answers each request with the object or a denial, to the asking game alone. The new vehicle does
// not enter street_objects here, and until it does, take refuses it to others.
void ServerState::enroll_street(std::uint32_t player, std::uint64_t connection_id,
                                const proto::ClientMsg::EnrollStreet& said, const std::function<bool()>& token) {
    Player* me = own_record(player, connection_id);
    if (!me || !me->street || me->street_session != said.session) return;
    const std::tuple<std::uint32_t, std::uint64_t, std::uint32_t> street{player, said.session, said.request};
    const proto::ServerMsg denied{proto::ServerMsg::StreetDenied{said.request}};
    for (const auto& [id, o] : objects) {
        // A repeat: the game missed the first answer.
        if (o.street != street) continue;
        // If the vehicle has since passed to another owner, the repeat is denied.
        me->outbound.send(o.owner == player ? proto::ServerMsg{proto::ServerMsg::Object{o}} : denied);
        return;
    }
    // The token comes first, so a new request that fails a later test has still spent one. Request
    // numbers must rise: after 7 is granted, 8 may pass, but 5 is denied. A denial leaves
    // last_request alone, so the same number may be tried again.
    const bool allowed = token() && said.request != 0 && said.request > me->last_request && said.model != 0 &&
                         proto::finite(said.pos) && std::isfinite(said.heading) &&
                         count_owned(*this, player, ShareCategory::Vehicle) < kVehicleCap;
    if (!allowed) {
        me->outbound.send(denied);
        return;
    }
    me->last_request = said.request;
    proto::NetObject o;
    o.id = new_object_id();
    o.owner = player;
    o.model = said.model;
    o.pos = said.pos;
    o.heading = said.heading;
    o.tag = 1;
    o.street = street;
    objects[o.id] = o;
    me->outbound.send(proto::ServerMsg{proto::ServerMsg::Object{o}});
}

ObjectOpResult ServerState::spawn_object(std::uint32_t player, PedOrVehicle kind, std::uint64_t model,
                                         const proto::Vec3& pos, float heading, bool auto_place) {
    // A position or heading that is not finite never enters an object.
    if (!proto::finite(pos) || !std::isfinite(heading)) return {};
    // A full vehicle cap bars peds as well; the ped cap is looked at only below it. The variable
    // is both the flag and the number in the refusal text.
    std::size_t vehicles = count_owned(*this, player, ShareCategory::Vehicle);
    std::size_t cap = vehicles >= kVehicleCap ? kVehicleCap : 0;
    if (!cap && kind == PedOrVehicle::Ped && count_owned(*this, player, ShareCategory::People) >= kPedCap)
        cap = kPedCap;
    if (cap) {
        raise(window.spawn_cap, kind);
        return {"#" + n(player) + " has " + n(cap) + " objects already", std::nullopt};
    }
    proto::NetObject o;
    o.id = new_object_id();
    if (kind == PedOrVehicle::Vehicle) o.paint_epoch = 1;
    o.model = model;
    o.pos = pos;
    o.heading = heading;
    o.owner = player;
    // Dropped for peds. A vehicle that has it cannot change hands through take.
    o.auto_place = auto_place && kind == PedOrVehicle::Vehicle;
    o.kind = kind;
    objects[o.id] = o;
    raise(window.spawn_ok, kind);
    return {made_text(player, o.id, kind, model), object_msg(o)};
}

// Runs the one operation the message names, then sends its outcome to the player's zone. The text
// is left to the caller, because nothing may be logged under the state lock. Any other message
// gives an empty result.
ObjectOpResult ServerState::object_op(std::uint32_t player, const proto::ClientMsg& msg, Instant now) {
    using M = proto::ClientMsg;
    ObjectOpResult result;
    if (const auto* m = std::get_if<M::Spawn>(&msg.value)) {
        result = spawn_object(player, m->kind, m->model, m->pos, m->heading, m->auto_place);
    } else if (const auto* m = std::get_if<M::Share>(&msg.value)) {
        result = share(*this, player, *m, now);
    } else if (const auto* m = std::get_if<M::Take>(&msg.value)) {
        result = take(*this, player, m->object, now);
    } else if (const auto* m = std::get_if<M::Remove>(&msg.value)) {
        result = remove(*this, player, m->object, now);
    }
    if (result.msg) send_to_zone(zone_of(player), 0, *result.msg);
    return result;
}

bool ServerState::seat_taken(std::uint32_t player, std::uint32_t car, std::int8_t seat, bool driver,
                             Instant now) const {
    for (const auto& [number, p] : players) {
        if (number == player || p.car != car) continue;
        // A driver is matched by a recent driving_at, whatever the seat; a passenger by the same
        // seat number, with negative seats matching no one.
        if (driver ? under_2s_old(p.driving_at, now) : seat >= 0 && p.car_seat == seat && under_2s_old(p.seated_at, now))
            return true;
    }
    return false;
}

// The player must be in the table, or at() throws; share has looked it up before.
std::pair<std::uint32_t, std::uint64_t> ServerState::parked_source_of(std::uint32_t player) const {
    const Player& p = players.at(player);
    return {player, p.street ? p.street_session : 0};
}

// Tells whether a follower's share falls where its leader is close enough too. With the follower
// at (0,0,0) and the leader at (60,0,0), a point at (30,0,0) overlaps, but (-40,0,0) does not: it
// is 100 from the leader, beyond 90. Missing or stale data on either player means no overlap.
bool ServerState::follower_overlap(std::uint32_t player, const proto::Vec3& at, Instant now) const {
    if (own_peds) return false;
    auto follower = players.find(player);
    if (follower == players.end()) return false;
    const Player& f = follower->second;
    if (!f.population_sent || !f.population_sent->leader) return false;
    auto leader = players.find(*f.population_sent->leader);
    if (leader == players.end()) return false;
    const Player& l = leader->second;
    if (l.zone != f.zone || !within_2s(f.last_state.at, now) || !within_2s(l.last_state.at, now)) return false;
    if (!f.pos || !l.pos) return false;
    return distance(*f.pos, *l.pos) < 85.0f && distance(*f.pos, at) < 55.0f && std::fabs((*f.pos)[2] - at[2]) < 6.0f &&
           distance(*l.pos, at) < 90.0f && std::fabs((*l.pos)[2] - at[2]) < 6.0f;
}

// Concerns parked vehicles alone, so for other objects remove goes by ownership. Drivers and
// passengers both count, if seen under 2 s ago in the owner's zone.
bool ServerState::car_occupied(const proto::NetObject& object, Instant now) const {
    if (object.kind != PedOrVehicle::Vehicle || !(object.tag & kParkedBit)) return false;
    std::uint32_t zone = zone_of(object.owner);
    for (const auto& [number, p] : players)
        if (p.zone == zone && p.car == object.id && (under_2s_old(p.driving_at, now) || under_2s_old(p.seated_at, now)))
            return true;
    return false;
}

// Keeps take from pulling a vehicle from an owner who has just driven it: 1.5 s after drove_at it
// still refuses, at 2 s it no longer does.
bool ServerState::owner_drove_recently(const proto::NetObject& object, Instant now) const {
    if (object.kind != PedOrVehicle::Vehicle) return false;
    auto owner = players.find(object.owner);
    return owner != players.end() && owner->second.drove == object.id && under_2s_old(owner->second.drove_at, now);
}

}  // namespace norv_net::server
