/*
 * Finds players, fans messages out to a zone or to everybody, runs the game clock and takes
 * objects out of the session. The clock is not ticked: world, world_base and world_carry describe
 * one past instant, and world_at works out the time from them whenever it is asked. commit_world
 * moves that instant forward and broadcasts the result. Removing an object goes through
 * take_object, which clears the tables, before discard_object counts it and tells the zone.
 */
#include "server/state/server_state.hpp"

#include <cmath>
#include <limits>

namespace norv_net::server {

std::uint32_t ServerState::zone_of(std::uint32_t number) const {
    auto it = players.find(number);
    return it == players.end() ? 0 : it->second.zone;
}

namespace {

// True just for an Object message whose object has a street value. A Removed message gives false,
// so it reaches the whole zone, street players or not.
bool street_only(const proto::ServerMsg& msg) {
    const auto* object = std::get_if<proto::ServerMsg::Object>(&msg.value);
    return object && object->object.street.has_value();
}

}  // namespace

// The message is wrapped once, before the loop over the players, so one Outgoing serves every
// receiver.
void ServerState::send_to_zone(std::uint32_t zone, std::uint32_t except, const proto::ServerMsg& msg) {
    send_to_zone(zone, except, session::Outgoing(msg), street_only(msg));
}

void ServerState::send_to_zone(std::uint32_t zone, std::uint32_t except, const proto::ServerMsg& msg,
                               session::PendingWakes& wakes) {
    send_to_zone(zone, except, session::Outgoing(msg), wakes, street_only(msg));
}

void ServerState::send_to_zone(std::uint32_t zone, std::uint32_t except, const session::Outgoing& msg,
                               bool street_only) {
    for (auto& [number, player] : players) {
        if (player.zone != zone || number == except || (street_only && !player.street)) continue;
        player.outbound.send(msg);
    }
}

void ServerState::send_to_zone(std::uint32_t zone, std::uint32_t except, const session::Outgoing& msg,
                               session::PendingWakes& wakes, bool street_only) {
    for (auto& [number, player] : players) {
        if (player.zone != zone || number == except || (street_only && !player.street)) continue;
        player.outbound.send(msg, wakes);
    }
}

std::size_t ServerState::players_apart_from(const std::string& key) const {
    auto known = numbers.find(key);
    if (known == numbers.end()) return players.size();
    auto record = players.find(known->second);
    // The number alone is not enough: the record under it may be gone or carry another key. With 5
    // players and the key's own record among them this gives 4; without that record it gives 5.
    return players.size() - (record != players.end() && record->second.info().key == key ? 1 : 0);
}

void ServerState::broadcast(const session::Outgoing& msg) {
    for (auto& [number, player] : players)
        player.outbound.send(msg);
}

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares against the room left before adding, because the sum itself would wrap around
// unnoticed.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// Expects s below 86400, or the hour would pass 23. 3725 becomes 1:02:05.
void set_second_of_day(proto::World& w, std::uint64_t s) {
    w.hour = static_cast<std::uint8_t>(s / 3600);
    w.minute = static_cast<std::uint8_t>(s / 60 % 60);
    w.second = static_cast<std::uint8_t>(s % 60);
}

}  // namespace

ServerState::WorldAt ServerState::world_at(Instant t) const {
    // An instant before world_base counts as no time passed; the subtraction would otherwise go
    // negative and turn huge in the unsigned casts below.
    auto elapsed = t > world_base ? t - world_base : Instant::duration::zero();
    auto micros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    auto millis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    WorldAt at{world, 0};
    std::uint64_t base = (std::uint64_t(world.hour) * 3600 + std::uint64_t(world.minute) * 60 + world.second) % 86400;
    // A rate of 0 means a stopped clock, and it must be caught here because the other branch
    // divides by the rate. The carry stays 0.
    if (world.ms_per_minute == 0) {
        set_second_of_day(at.world, base);
    } else {
        // Counting in µs × 60 makes a game second a whole number of units, ms_per_minute × 1000,
        // so no rounding builds up. At 2000 ms per minute that is 2,000,000 units: 1.05 s gives
        // 63,000,000, which is 31 game seconds and a carry of 1,000,000.
        std::uint64_t run = sat_add(sat_mul(micros, 60), world_carry);
        std::uint64_t per_second = std::uint64_t(world.ms_per_minute) * 1000;
        at.carry = run % per_second;
        set_second_of_day(at.world, sat_add(base, run / per_second) % 86400);
    }
    // The blend runs on real time, whether or not the game clock stands still.
    if (at.world.weather_segment)
        at.world.weather_segment->sample_ms = sat_add(world.weather_segment->sample_ms, millis);
    return at;
}

void ServerState::broadcast_world(const proto::World& w) {
    proto::ServerMsg msg{proto::ServerMsg::World{w}};
    broadcast(session::Outgoing(msg));
}

// old and carry must be what world_at gives for this same now; with older values the clock would
// jump back when world_base moves.
proto::World ServerState::commit_world(Instant now, const proto::World& old, std::uint64_t carry,
                                       const proto::World& next) {
    // Nothing is stored here, so the clock runs on from its earlier base.
    if (next == old) return world_now(now);
    bool same_clock = next.hour == old.hour && next.minute == old.minute && next.second == old.second &&
                      next.ms_per_minute == old.ms_per_minute;
    world = next;
    world_base = now;
    // A new time of day or rate starts on a whole game second; any other change keeps the clock's place.
    world_carry = same_clock ? carry : 0;
    broadcast_world(next);
    return next;
}

}  // namespace norv_net::server

namespace norv_net::server {

std::optional<std::uint32_t> ServerState::nearest_player(const proto::Vec3& pos, std::uint32_t except,
                                                         std::uint32_t zone, bool street) const {
    std::optional<std::uint32_t> best;
    float best_distance = 0;
    for (const auto& [number, player] : players) {
        if (number == except || player.zone != zone || (street && !player.street)) continue;
        float d = player.pos ? distance(*player.pos, pos) : std::numeric_limits<float>::max();
        // The first candidate is taken whatever its distance, so a zone where nobody has a
        // position still yields its lowest number.
        if (!best || d < best_distance) {
            best = number;
            best_distance = d;
        }
    }
    return best;
}

std::optional<proto::NetObject> ServerState::take_object(std::uint32_t id) {
    // Both erases do nothing for an id they don't hold, and they run even when objects has no such
    // id, so no leftover entry survives.
    handoff.erase(id);
    street_objects.erase(id);
    auto node = objects.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

// The caller names the zone. An unknown id ends here uncounted and unsent, so a repeated call
// tells nobody twice.
void ServerState::discard_object(std::uint32_t id, std::uint32_t zone, std::uint32_t except) {
    auto removed = take_object(id);
    if (!removed) return;
    raise(window.removed, removed->kind);
    send_to_zone(zone, except, proto::ServerMsg{proto::ServerMsg::Removed{id}});
}

void raise(std::uint64_t& counter, std::uint64_t n) {
    counter = counter > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                      : counter + n;
}

void raise(ObjectWindow::Pair& pair, proto::PedOrVehicle kind) {
    auto& n = pair[kind == proto::PedOrVehicle::Ped ? 0 : 1];
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

}  // namespace norv_net::server
