// The views of the small things: which items each player's game shows.

#include "server/state/server_state.hpp"

namespace norv_net::server {

namespace {

constexpr float kSight = 64.0f;

const proto::Vec3* loose_pos(const ThingRecord& r) {
    const auto* loose = std::get_if<proto::ThingPlace::Loose>(&r.thing.place.value);
    return loose ? &loose->pos : nullptr;
}

// Held items are seen in the whole zone, loose ones within 64 m.
bool visible_to(const ThingRecord& r, std::uint32_t zone, const std::optional<proto::Vec3>& pos) {
    if (r.zone != zone) return false;
    const proto::Vec3* at = loose_pos(r);
    return !at || (pos && distance(*at, *pos) <= kSight);
}

void sync_view(const ThingRegistry& registry, std::map<std::uint64_t, std::uint64_t>& view, std::uint32_t zone,
               const std::optional<proto::Vec3>& pos, const session::OutboundSender& outbound) {
    // What left its sight first, then what came in or changed, each in id order.
    for (auto it = view.begin(); it != view.end();) {
        auto record = registry.records.find(it->first);
        if (record != registry.records.end() && visible_to(record->second, zone, pos)) {
            ++it;
            continue;
        }
        outbound.send(proto::ServerMsg{proto::ServerMsg::ThingGone{it->first, it->second}});
        it = view.erase(it);
    }
    for (const auto& [id, record] : registry.records) {
        if (!visible_to(record, zone, pos)) continue;
        auto [entry, added] = view.try_emplace(id, record.thing.rev);
        if (!added && entry->second == record.thing.rev) continue;
        entry->second = record.thing.rev;
        outbound.send(proto::ServerMsg{proto::ServerMsg::Thing{record.thing}});
    }
}

// The acting player of an action or a motion: its own record, seeing things,
// with a fresh and sane last state. Nothing when it may not act.
Player* acting_player(std::map<std::uint32_t, Player>& players, std::uint32_t number, std::uint64_t connection_id,
                      Instant now) {
    auto found = players.find(number);
    if (found == players.end()) return nullptr;
    Player& p = found->second;
    if (!p.things_view || !p.last_state.at || p.connection_id != connection_id) return nullptr;
    if (!p.joined || p.life != Life::Alive || !p.alive) return nullptr;
    if (!within_world(p.last_state.pos) || !within_2s(p.last_state.at, now)) return nullptr;
    return &p;
}

bool sees_things(const Player& p) { return p.joined && p.alive && p.life == Life::Alive; }

std::optional<proto::Vec3> sight_of(const Player& p) {
    if (!p.last_state.at) return std::nullopt;
    return p.last_state.pos;
}

}  // namespace

void ServerState::apply_thing_action(std::uint32_t player, std::uint64_t connection_id,
                                     const proto::ThingAction& action, Instant now) {
    Player* p = acting_player(players, player, connection_id, now);
    if (!p || (std::holds_alternative<proto::ThingAction::Take>(action.value) && !p->on_foot)) return;
    if (things.apply(player, p->info.key, p->zone, p->last_state.pos, action, now)) sync_things(now);
}

std::optional<DatagramFanout> ServerState::move_thing(std::uint32_t player, std::uint64_t connection_id,
                                                      const proto::ThingMotion& motion, Instant now) {
    Player* p = acting_player(players, player, connection_id, now);
    if (!p) return std::nullopt;
    auto found = things.records.find(motion.id);
    if (found == things.records.end() || found->second.zone != p->zone) return std::nullopt;
    ThingRecord& r = found->second;
    auto* loose = std::get_if<proto::ThingPlace::Loose>(&r.thing.place.value);
    if (!loose || motion.seq <= loose->seq) return std::nullopt;
    if (!check_thing_reach(r, player, motion.rev, p->last_state.pos, motion.pos, now)) return std::nullopt;
    loose->pos = motion.pos;
    loose->seq = motion.seq;
    r.moved_at = now;

    DatagramFanout out{std::make_shared<const Bytes>(proto::thing_motion_datagram(motion)), {}};
    for (const auto& [number, q] : players) {
        if (!q.things_view || !sees_things(q)) continue;
        auto shown = q.things_view->find(motion.id);
        if (shown == q.things_view->end() || shown->second != motion.rev) continue;
        if (visible_to(r, q.zone, sight_of(q))) out.to.push_back(q.connection);
    }
    return out;
}

bool ServerState::set_life(std::uint32_t player, std::uint64_t connection_id, bool respawned, Instant now) {
    auto found = players.find(player);
    if (found == players.end() || found->second.connection_id != connection_id) return false;
    Player& p = found->second;
    if (!p.things_view) return true;
    p.life = respawned ? Life::Waiting : Life::Dead;
    release_things(player, now);
    return true;
}

void ServerState::sync_things(Instant now) {
    things.prune(false, std::nullopt, now);
    for (auto& [number, p] : players) {
        if (!p.things_view) continue;
        if (sees_things(p)) {
            sync_view(things, *p.things_view, p.zone, sight_of(p), p.outbound);
            continue;
        }
        for (const auto& [id, rev] : *p.things_view)
            p.outbound.send(proto::ServerMsg{proto::ServerMsg::ThingGone{id, rev}});
        p.things_view->clear();
    }
}

void ServerState::release_things(std::uint32_t player, Instant now) {
    if (things.prune(true, player, now)) sync_things(now);
}

}  // namespace norv_net::server
