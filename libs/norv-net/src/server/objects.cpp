/*
 * Creates, removes and lists world objects on behalf of games, scripts and the console, each time
 * by calling into the server state under its lock. Cars made for a script are also entered in the
 * handoff table with their token, player and connection, and the later removals find them through
 * it. Log text is carried out of the lock in the result and written afterwards.
 */
#include "server/objects.hpp"

#include <algorithm>
#include <cmath>

#include "server/access.hpp"
#include "server/handoff.hpp"

namespace norv_net::server {

namespace {

constexpr float kDegree = 0.017453292f;
constexpr float kAhead = 5.0f;
constexpr float kPlacementReach = 150.0f;

// Heading 0 points along +y and grows towards -x: from (0, 0) with heading 90 and distance 5 the
// result is about (-5, 0). The height is kept, whatever the ground does there.
proto::Vec3 ahead_of(const proto::Vec3& pos, float heading, float distance) {
    float h = heading * kDegree;
    return {pos[0] - std::sin(h) * distance, pos[1] + std::cos(h) * distance, pos[2]};
}

// Only a result that carries an Object message made something; no message, or one of another kind,
// gives no id.
std::optional<std::uint32_t> made_id(const ObjectOpResult& result) {
    if (!result.msg) return std::nullopt;
    const auto* made = std::get_if<proto::ServerMsg::Object>(&result.msg->value);
    if (!made) return std::nullopt;
    return made->object.id;
}

}  // namespace

ObjectOpResult object_op(const ServerHandle& handle, std::uint32_t player, const proto::ClientMsg& msg) {
    Instant now = handle.clock().now();
    return with_lock(handle, [&](ServerState& s) { return s.object_op(player, msg, now); });
}

std::optional<std::uint32_t> spawn_car_near(const ServerHandle& handle, std::uint32_t player, std::uint64_t model,
                                            float distance) {
    struct Seen {
        proto::Vec3 pos;
        float heading;
    };
    // Position and heading are copied out because object_op takes the state lock itself. The
    // player can move or leave in between, so the spot is the one seen here.
    auto seen = with_lock(handle, [&](ServerState& s) -> std::optional<Seen> {
        auto it = s.players.find(player);
        if (it == s.players.end() || !it->second.pos) return std::nullopt;
        return Seen{*it->second.pos, it->second.heading};
    });
    if (!seen) return std::nullopt;
    proto::ClientMsg spawn{proto::ClientMsg::Spawn{proto::PedOrVehicle::Vehicle, model,
                                                   ahead_of(seen->pos, seen->heading, distance), seen->heading, true}};
    ObjectOpResult result = object_op(handle, player, spawn);
    if (!result.text.empty()) handle.log()(result.text);
    return made_id(result);
}

std::optional<std::uint32_t> spawn_car_at(const ServerHandle& handle, const ScriptToken& token, std::uint32_t player,
                                          std::uint64_t model, const std::optional<Placement>& placement) {
    // Checks, spawn, handoff entry and clean-up share one lock, so no other thread sees the new
    // car without its holder.
    auto made = with_lock(handle, [&](ServerState& s) -> std::optional<ObjectOpResult> {
        auto it = s.players.find(player);
        if (it == s.players.end() || model == 0) return std::nullopt;
        Player& p = it->second;
        if (!p.joined || !p.connected() || !p.pos) return std::nullopt;
        proto::Vec3 spot;
        float heading;
        if (placement) {
            if (!std::isfinite(placement->heading)) return std::nullopt;
            spot = {placement->x, placement->y, placement->z};
            // Not a number is within no reach.
            if (!(distance(*p.pos, spot) <= kPlacementReach)) return std::nullopt;
            // fmod keeps the sign, so -90 needs the added turn to become 270, while 725 becomes 5
            // directly.
            heading = std::fmod(placement->heading, 360.0f);
            if (heading < 0) heading += 360.0f;
        } else {
            spot = ahead_of(*p.pos, p.heading, kAhead);
            heading = p.heading;
        }
        // Listed before the new car is entered; afterwards the list could include that car, which
        // is still empty and would be discarded below.
        auto earlier = handoff::held_by(s, token.get(), player, p.connection_id);
        ObjectOpResult result =
            s.spawn_object(player, proto::PedOrVehicle::Vehicle, model, spot, heading, !placement.has_value());
        auto id = made_id(result);
        // A failed spawn leaves the earlier cars in place, and its text is not logged.
        if (!id) return std::nullopt;
        s.handoff[*id] = HeldCar{token, player, p.connection_id};
        std::uint32_t zone = p.zone;
        s.send_to_zone(zone, 0, *result.msg);
        // An earlier car goes only if no player at all sits in it, the player it was held for
        // included.
        for (std::uint32_t old : earlier) {
            bool sat_in = false;
            for (const auto& [number, other] : s.players)
                sat_in = sat_in || other.car == old;
            if (!sat_in) s.discard_object(old, zone, 0);
        }
        return result;
    });
    if (!made) return std::nullopt;
    handle.log()(made->text);
    return made_id(*made);
}

bool remove_held_car(const ServerHandle& handle, const ScriptToken& token, std::uint32_t player) {
    return with_lock(handle, [&](ServerState& s) {
        auto it = s.players.find(player);
        if (it == s.players.end()) return false;
        const Player& p = it->second;
        auto held = handoff::held_by(s, token.get(), player, p.connection_id);
        // The player's own car counts only if it is among those held under this token for this
        // connection. Someone sitting in another car loses the last entry of the list instead.
        std::uint32_t target;
        if (p.car && std::find(held.begin(), held.end(), *p.car) != held.end())
            target = *p.car;
        else if (held.empty())
            return false;
        else
            target = held.back();
        s.discard_object(target, p.zone, 0);
        return true;
    });
}

bool remove_object(const ServerHandle& handle, std::uint32_t id) {
    return with_lock(handle, [&](ServerState& s) {
        auto object = s.objects.find(id);
        if (object == s.objects.end()) return false;
        // The owner's zone is looked up before the call, while the object is still there.
        s.discard_object(id, s.zone_of(object->second.owner), 0);
        return true;
    });
}

void release_held_cars(const ServerHandle& handle, const ScriptToken& token) {
    with_lock(handle, [&](ServerState& s) {
        // Each car comes with its own zone, so one token's cars may lie in several zones.
        for (auto [id, zone] : handoff::held_by_token(s, token.get()))
            s.discard_object(id, zone, 0);
    });
}

// Gives copies, so the caller can read them without the lock, but they do not follow later
// changes.
std::vector<proto::NetObject> objects(const ServerHandle& handle) {
    return with_lock(handle, [](ServerState& s) {
        std::vector<proto::NetObject> out;
        out.reserve(s.objects.size());
        for (const auto& [id, object] : s.objects)
            out.push_back(object);
        return out;
    });
}

namespace console {

bool remove_object(const ServerHandle& handle, std::uint32_t id) {
    // The server:: prefix is needed, as the plain name would also find this very function.
    bool removed = server::remove_object(handle, id);
    if (removed) handle.log()("object " + std::to_string(id) + " removed");
    return removed;
}

}  // namespace console

}  // namespace norv_net::server
