// The views of the small things: which items each player's game shows.

#include "server/state/server_state.hpp"

namespace norv_net::server {

namespace {

constexpr float kSight = 64.0f;

// Null for a held item, which visible_to takes as having no distance to test. The pointer leads
// into the record, so it holds only while the record keeps its place value.
const proto::Vec3* loose_pos(const ThingRecord& r) {
    const auto* loose = std::get_if<proto::ThingPlace::Loose>(&r.thing.place.value);
    return loose ? &loose->pos : nullptr;
}

// Held items are seen in the whole zone, loose ones within 64 m.
bool visible_to(const ThingRecord& r, std::uint32_t zone, const std::optional<proto::Vec3>& pos) {
    if (r.zone != zone) return false;
    const proto::Vec3* at = loose_pos(r);
    // A viewer without a position still sees the held items of its zone, but no loose ones.
    // Exactly 64 m still counts as seen.
    return !at || (pos && distance(*at, *pos) <= kSight);
}

// The view maps each item id to the revision last sent to this player. It is changed in step with
// the messages, so comparing it with the registry gives just what the player's game lacks.
void sync_view(const ThingRegistry& registry, std::map<std::uint64_t, std::uint64_t>& view, std::uint32_t zone,
               const std::optional<proto::Vec3>& pos, const session::OutboundSender& outbound) {
    // What left its sight first, then what came in or changed, each in id order.
    for (auto it = view.begin(); it != view.end();) {
        auto record = registry.records.find(it->first);
        if (record != registry.records.end() && visible_to(record->second, zone, pos)) {
            ++it;
            continue;
        }
        // The revision comes from the view and not from the record, which may already be erased.
        outbound.send(proto::ServerMsg{proto::ServerMsg::ThingGone{it->first, it->second}});
        it = view.erase(it);
    }
    for (const auto& [id, record] : registry.records) {
        if (!visible_to(record, zone, pos)) continue;
        // With item 7 in the view at revision 2 and in the registry at 3, nothing is added, 2
        // differs from 3, so 3 is stored and the item is sent; the next pass sends nothing. A move
        // by move_thing keeps the revision and so causes no message here.
        auto [entry, added] = view.try_emplace(id, record.thing.rev);
        if (!added && entry->second == record.thing.rev) continue;
        entry->second = record.thing.rev;
        outbound.send(proto::ServerMsg{proto::ServerMsg::Thing{record.thing}});
    }
}

bool sees_things(const Player& p) { return p.joined && p.alive && p.life == Life::Alive; }

// The age of the state is not tested here, unlike in acting_position: an old position still serves
// for seeing, but not for acting.
std::optional<proto::Vec3> sight_of(const Player& p) {
    if (!p.last_state.at) return std::nullopt;
    return p.last_state.pos;
}

}  // namespace

void ServerState::sync_things(Instant now) {
    // Pruning comes first, so that the views below already show the settled throws and lack the
    // expired items.
    things.prune(false, std::nullopt, now);
    for (auto& [number, p] : players) {
        if (!p.things_view) continue;
        if (sees_things(p)) {
            sync_view(things, *p.things_view, p.zone, sight_of(p), p.outbound);
            continue;
        }
        // A player that can't see things loses all of them at once. With the view empty, the first
        // pass after it can see again sends every visible item anew.
        for (const auto& [id, rev] : *p.things_view)
            p.outbound.send(proto::ServerMsg{proto::ServerMsg::ThingGone{id, rev}});
        p.things_view->clear();
    }
}

void ServerState::release_things(std::uint32_t player, Instant now) {
    if (things.prune(true, player, now)) sync_things(now);
}

// The number alone is not enough: null also when the record belongs to another connection than the
// caller's.
Player* ServerState::own_record(std::uint32_t player, std::uint64_t connection_id) {
    auto record = players.find(player);
    if (record == players.end() || record->second.connection_id != connection_id) return nullptr;
    return &record->second;
}

// The one gate for taking, dropping and throwing: a position comes back only for a living, joined
// player on this very connection, with a recent state inside the world. Without it the callers
// change nothing.
std::optional<proto::Vec3> ServerState::acting_position(std::uint32_t player, std::uint64_t connection_id,
                                                        Instant now) const {
    auto record = players.find(player);
    if (record == players.end()) return std::nullopt;
    const Player& p = record->second;
    if (!p.things_view || !p.last_state.at || p.connection_id != connection_id) return std::nullopt;
    if (!p.joined || p.life != Life::Alive || !p.alive || !within_world(p.last_state.pos)) return std::nullopt;
    if (!within_2s(p.last_state.at, now)) return std::nullopt;
    return p.last_state.pos;
}

void ServerState::apply_thing_action(std::uint32_t player, std::uint64_t connection_id,
                                     const proto::ThingAction& action, Instant now) {
    auto from = acting_position(player, connection_id, now);
    if (!from) return;
    // The lookup can't throw, since acting_position has just found this player.
    const Player& p = players.at(player);
    if (std::holds_alternative<proto::ThingAction::Take>(action.value) && !p.on_foot) return;
    if (things.apply(player, p.info().key, p.zone, *from, action, now)) sync_things(now);
}

bool ServerState::set_life(std::uint32_t player, std::uint64_t connection_id, bool respawned, Instant now) {
    Player* p = own_record(player, connection_id);
    if (!p) return false;
    if (!p->things_view) return true;
    // Set before the release, so that a sync started there already finds the player not alive and
    // empties its view.
    p->life = respawned ? Life::Waiting : Life::Dead;
    release_things(player, now);
    return true;
}

std::optional<DatagramFanout> ServerState::move_thing(std::uint32_t player, std::uint64_t connection_id,
                                                      const proto::ThingMotion& motion, Instant now) {
    auto from = acting_position(player, connection_id, now);
    if (!from) return std::nullopt;
    std::uint32_t zone = players.at(player).zone;
    auto found = things.records.find(motion.id);
    if (found == things.records.end() || found->second.zone != zone) return std::nullopt;
    ThingRecord& r = found->second;
    auto* loose = std::get_if<proto::ThingPlace::Loose>(&r.thing.place.value);
    // Datagrams can come twice or out of order, so the number must rise: after 7, both 7 and 5 are
    // dropped. A drop starts at 0, so the first motion needs at least 1.
    if (!loose || motion.seq <= loose->seq) return std::nullopt;
    // Must run before the writes below, as it measures the step from the old position and the old
    // move time.
    if (!check_thing_reach(r, player, motion.rev, *from, motion.pos, now)) return std::nullopt;
    loose->pos = motion.pos;
    loose->seq = motion.seq;
    r.moved_at = now;

    DatagramFanout out{std::make_shared<const Bytes>(proto::thing_motion_datagram(motion)), {}};
    for (const auto& [number, q] : players) {
        if (!q.things_view || !sees_things(q)) continue;
        auto shown = q.things_view->find(motion.id);
        // Only games that show the item at this very revision get the motion; the others learn of
        // it through sync_view.
        if (shown == q.things_view->end() || shown->second != motion.rev) continue;
        // The record already holds the new position, so sight is judged by where the item is now.
        // The thrower is not left out of the list.
        if (visible_to(r, q.zone, sight_of(q))) out.to.push_back(q.connection);
    }
    return out;
}

}  // namespace norv_net::server
