/*
 * Runs two passes over the shared server state: one elects whose population each player shows, the
 * other hands over or removes objects whose owner is far away. Both work under the state lock and
 * carry their findings out of it, so that log lines and population messages follow after its
 * release. The ownership pass also swaps out the event counters from time to time and, about once
 * a minute, reports on the connections and broadcasts the world. A coroutine drives both from a
 * fixed one-second schedule.
 */
#include "server/object_registry.hpp"

#include <cstdio>
#include <set>

#include "proto/object_update.hpp"
#include "server/access.hpp"
#include "server/population.hpp"
#include "sync/wake.hpp"

namespace norv_net::server {

namespace {

using std::chrono::seconds;

// Cuts off the fraction, so 29.9 s counts as 29 and a limit of 30 is met only after 30 full
// seconds.
std::int64_t whole_seconds(Clock::duration d) { return std::chrono::duration_cast<seconds>(d).count(); }

std::string pair_text(const ObjectWindow::Pair& p) {
    return "[" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + "]";
}

std::string one_decimal(double v) {
    char out[64];
    std::snprintf(out, sizeof out, "%.1f", v);
    return out;
}

std::int64_t whole_ms(std::chrono::nanoseconds d) { return d.count() / 1'000'000; }

struct PopulationChange {
    std::optional<std::uint32_t> leader;
    std::uint32_t player = 0;
    std::uint32_t followers = 0;
};

// Returns just the players whose leader or follower count differs from population_sent, and
// updates that record here. The caller holds the state lock and must send every change returned,
// because the next pass takes the record as already sent.
std::vector<PopulationChange> elect(ServerState& s, Instant now) {
    s.sync_things(now);
    population::Positioned positioned;
    std::map<std::uint32_t, std::optional<PopulationSent>> previous;
    std::vector<population::VehicleEntry> vehicles;
    for (const auto& [number, p] : s.players) {
        previous[number] = p.population_sent;
        // A player without a position is not a member of any election, though its last record
        // still goes into `previous`.
        if (!p.pos) continue;
        positioned.emplace_back(number, *p.pos);
        if (under_2s_old(p.vehicle_at, now))
            vehicles.push_back({p.vehicle, number, *p.pos, p.driver, p.seat, p.car});
    }
    auto links = population::vehicle_links(vehicles);

    population::Assignment assignment;
    // With own_peds set, or in a quiet zone, nobody is assigned, so a player who had a leader gets
    // a change that clears it.
    if (!s.own_peds) {
        std::set<std::uint32_t> zones;
        for (const auto& [number, p] : s.players)
            zones.insert(p.zone);
        for (std::uint32_t z : zones) {
            if (s.quiet_zones.contains(z)) continue;
            population::Positioned members;
            for (const auto& member : positioned)
                if (s.zone_of(member.first) == z) members.push_back(member);
            assignment.merge(population::elect_leaders(members, previous, links));
        }
    }
    std::map<std::uint32_t, std::uint32_t> followers;
    for (const auto& [number, leader] : assignment)
        if (leader) ++followers[*leader];

    std::vector<PopulationChange> changes;
    for (auto& [number, p] : s.players) {
        auto it = assignment.find(number);
        // With #2 and #3 assigned to #1, followers[1] is 2; for a player nobody follows the lookup
        // creates a 0.
        PopulationSent now_sent{it == assignment.end() ? std::nullopt : it->second, followers[number]};
        if (p.population_sent == now_sent) continue;
        p.population_sent = now_sent;
        changes.push_back({now_sent.leader, number, now_sent.followers});
    }
    return changes;
}

struct Owned {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> handed_vehicles;  // id, new owner
    std::optional<ObjectWindow> window;                                   // when counting
    std::int64_t seconds = 0;
    std::uint64_t peds = 0, parked_vehicles = 0, other_vehicles = 0;
};

// The objects whose owners went far: people and parked cars to a player near
// them or away, other vehicles to a player near them.
void review_objects(ServerState& s, Instant now, bool counting, Owned& out) {
    // The ids are copied first because take_object removes entries from the map that would
    // otherwise be walked.
    std::vector<std::uint32_t> ids;
    ids.reserve(s.objects.size());
    for (const auto& [id, o] : s.objects)
        ids.push_back(id);
    std::vector<proto::NetObject> handed;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> removed;  // former owner, id
    for (std::uint32_t id : ids) {
        proto::NetObject& o = s.objects.at(id);
        bool ped = o.kind == proto::PedOrVehicle::Ped;
        bool parked = !ped && (o.tag & kParkedBit);
        // A removed object is taken off this count again below, so 12 pedestrians of which 2 go
        // are reported as 10.
        std::uint64_t& count = ped ? out.peds : parked ? out.parked_vehicles : out.other_vehicles;
        if (counting) ++count;
        auto owner = s.players.find(o.owner);
        // Without the owner's position there is no distance to judge, so the object stays as it
        // is.
        if (owner == s.players.end() || !owner->second.pos) continue;
        const Player& p = owner->second;
        float from_owner = distance(*p.pos, o.pos);
        auto near_enough = [&](std::optional<std::uint32_t> cand, float reach) {
            if (!cand) return false;
            const Player& c = s.players.at(*cand);
            return c.pos && distance(*c.pos, o.pos) <= reach;
        };
        if (ped || parked) {
            // The negated test also leaves the object alone when the distance is not a number.
            if (!(from_owner > 280.0f) || s.car_occupied(o, now)) continue;
            // Only a pedestrian can be handed on: at 281 from its owner it goes to the candidate
            // if that player is within 200, else it is removed. A parked car past 280 is removed
            // even with a player close by. The gap between 200 and 280 keeps a pedestrian from
            // changing hands again right after a handover.
            auto cand = s.nearest_player(o.pos, o.owner, p.zone, false);
            if (ped && near_enough(cand, 200.0f)) {
                proto::set_owner(o, *cand);
                handed.push_back(o);
                continue;
            }
            // Read before take_object, after which `o` no longer refers to an object in the map.
            std::uint32_t former = o.owner;
            auto gone = s.take_object(id);
            raise(s.window.removed, gone->kind);
            if (counting) --count;
            removed.emplace_back(former, id);
            continue;
        }
        if (o.auto_place || (o.street && !s.street_objects.contains(id))) continue;
        if (!(from_owner > 250.0f) || s.owner_drove_recently(o, now)) continue;
        // A car in the handoff table stays with an owner who sat down in it less than about 2 s
        // ago, whatever the distance.
        if (s.handoff.contains(id) && p.car == id && within_2s(p.seated_at, now)) continue;
        auto cand = s.nearest_player(o.pos, o.owner, p.zone, o.street.has_value());
        // Other vehicles are not removed for want of a taker: with the owner at 260 and the
        // candidate at 120 the vehicle keeps its far owner, with the candidate at 100 it changes
        // hands.
        if (!near_enough(cand, 100.0f)) continue;
        proto::set_owner(o, *cand);
        handed.push_back(o);
    }
    // The messages go out after the walk, from copies that already carry the new owner. A handover
    // is told to the new owner's zone, a removal to the former owner's.
    for (const proto::NetObject& o : handed) {
        raise(s.window.transferred, o.kind);
        if (o.kind == proto::PedOrVehicle::Vehicle) out.handed_vehicles.emplace_back(o.id, o.owner);
        s.send_to_zone(s.zone_of(o.owner), 0, proto::ServerMsg{proto::ServerMsg::Object{o}});
    }
    for (auto [former, id] : removed)
        s.send_to_zone(s.zone_of(former), 0, proto::ServerMsg{proto::ServerMsg::Removed{id}});
}

}  // namespace

std::string debug_text(const ObjectWindow& w) {
    std::string out = "ObjectWindow { ";
    auto pair = [&](const char* name, const ObjectWindow::Pair& p) { out += std::string(name) + ": " + pair_text(p) + ", "; };
    // The separator is a parameter because the last field closes the brace; `pair` always adds a
    // comma, so the final field has to go through `one`.
    auto one = [&](const char* name, std::uint64_t v, const char* sep) {
        out += std::string(name) + ": " + std::to_string(v) + sep;
    };
    pair("spawn_ok", w.spawn_ok);
    pair("spawn_cap", w.spawn_cap);
    pair("share_ok", w.share_ok);
    pair("share_cap", w.share_cap);
    pair("share_zero_tag", w.share_zero_tag);
    pair("share_nonfinite", w.share_nonfinite);
    pair("share_follower_overlap", w.share_follower_overlap);
    pair("share_quiet_zone", w.share_quiet_zone);
    pair("transferred", w.transferred);
    pair("removed", w.removed);
    one("pedestrian_updates", w.pedestrian_updates, ", ");
    one("traffic_driver_updates", w.traffic_driver_updates, ", ");
    one("seat_conflict_states", w.seat_conflict_states, ", ");
    one("driver_conflict_states", w.driver_conflict_states, ", ");
    one("foreign_publish", w.foreign_publish, ", ");
    one("unknown_publish", w.unknown_publish, ", ");
    one("datagrams_over_budget", w.datagrams_over_budget, " }");
    return out;
}

std::string connection_line(std::uint32_t number, const quic::PathStats& stats) {
    // The latest sample stands in while there is no smoothed time yet.
    std::chrono::nanoseconds rtt = stats.smoothed_rtt.count() > 0 ? stats.smoothed_rtt : stats.latest_rtt;
    double lost = double(stats.lost_packets) * 100 / double(stats.sent_packets == 0 ? 1 : stats.sent_packets);
    // The floor of 1 ms keeps the division below finite. A window of 120000 bytes at 40 ms gives
    // 0.96 Mbit / 0.04 s = 24.0 Mbit/s.
    double rtt_seconds = std::max(std::chrono::duration<double>(rtt).count(), 0.001);
    double mbits = double(stats.cwnd) * 8 * 1e-6 / rtt_seconds;
    return "#" + std::to_string(number) + " " + std::to_string(whole_ms(rtt)) + " ms (least " +
           std::to_string(whole_ms(stats.min_rtt)) + "), " + one_decimal(lost) + " % lost, up to " +
           one_decimal(mbits) + " Mbit/s";
}

// Both times start at the moment of construction, so the first reports wait a full interval. The
// members must stay declared in this order, since logged_at_ reads the clock through handle_ and
// lines_at_ copies logged_at_.
ObjectRegistry::ObjectRegistry(ServerHandle handle, LogSink log)
    : handle_(std::move(handle)),
      log_(std::move(log)),
      logged_at_(handle_.clock().now()),
      lines_at_(logged_at_) {}

void ObjectRegistry::tick() {
    population_pass();
    // The exchange gives the old value, so the first tick skips the ownership pass and the second
    // runs it.
    if (std::exchange(second_tick_, !second_tick_)) ownership_pass();
}

void ObjectRegistry::population_pass() {
    Instant now = handle_.clock().now();
    auto changes = with_lock(handle_, [&](ServerState& s) { return elect(s, now); });
    for (const PopulationChange& c : changes) {
        // Losing a leader is sent to the player but not logged.
        if (c.leader) log_("#" + std::to_string(c.player) + " shows #" + std::to_string(*c.leader) + "'s population");
        proto::ServerMsg msg{proto::ServerMsg::Population{c.leader, c.followers}};
        handle_.send_to(c.player, msg);
    }
}

void ObjectRegistry::ownership_pass() {
    const Clock& clock = handle_.clock();
    Instant now = clock.now();
    bool counting = whole_seconds(now - logged_at_) >= 30;
    Owned out = with_lock(handle_, [&](ServerState& s) {
        Owned owned;
        review_objects(s, now, counting, owned);
        if (counting) {
            // Swapped under the same lock as the object counts, so later events fall into the next
            // window. The clock is read again because waiting for the lock and the review took
            // time that `seconds` should cover.
            owned.window = std::exchange(s.window, ObjectWindow{});
            Instant taken = clock.now();
            owned.seconds = whole_seconds(taken - logged_at_);
            logged_at_ = taken;
        }
        return owned;
    });
    // A window without events writes no line, though its counting time has started anew all the
    // same.
    if (out.window && *out.window != ObjectWindow{})
        log_("object registry: seconds=" + std::to_string(out.seconds) + " peds=" + std::to_string(out.peds) +
             " parked_vehicles=" + std::to_string(out.parked_vehicles) + " other_vehicles=" +
             std::to_string(out.other_vehicles) + " event_pairs=[ped,vehicle] " + debug_text(*out.window));
    for (auto [id, owner] : out.handed_vehicles)
        log_("object " + std::to_string(id) + " handed to #" + std::to_string(owner) + " (its owner went far)");

    // Everything below, the World broadcast included, waits for a full minute since lines_at_ was
    // last set.
    if (whole_seconds(clock.now() - lines_at_) < 60) return;
    auto lines = with_lock(handle_, [](ServerState& s) {
        std::vector<std::string> out;
        for (const auto& [number, p] : s.players)
            if (p.connection) out.push_back(connection_line(number, p.connection->stats()));
        return out;
    });
    if (!lines.empty()) {
        std::string text = "lines: ";
        for (std::size_t i = 0; i < lines.size(); ++i)
            text += (i ? "; " : "") + lines[i];
        log_(text);
    }
    lines_at_ = clock.now();
    with_lock(handle_, [&](ServerState& s) { s.broadcast_world(s.world_now(clock.now())); });
}

asio::awaitable<void> run_object_registry(ServerHandle handle, LogSink log) {
    const Clock& clock = handle.clock();
    ObjectRegistry registry(handle, std::move(log));
    sync::Wake never;  // nothing wakes the registry but its ticks
    Instant next = clock.now();
    for (;;) {
        // Checked in a loop so that a wait ending early does not bring the tick forward.
        while (clock.now() < next)
            co_await sync::wait_until(never, clock, next);
        registry.tick();
        // Counted from the due time, so delays do not add up: if the tick due at 10 s ends at 12.5
        // s, those due at 11 and 12 s follow without a wait.
        next += seconds(1);  // a late tick is run, not skipped
    }
}

}  // namespace norv_net::server
