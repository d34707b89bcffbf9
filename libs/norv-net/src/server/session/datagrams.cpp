#include "server/session/datagrams.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "codec/compact_pose.hpp"
#include "proto/datagram.hpp"
#include "server/access.hpp"
#include "server/relay/recipients.hpp"

namespace norv_net::server::session {

namespace {

using relay::Source;

constexpr std::uint16_t kInVehicle = 1 << 3;
constexpr std::uint16_t kDriving = kInVehicle | 1 << 4;
constexpr std::uint16_t kDead = 1 << 7;
constexpr float kCarReach = 35;          // a state names a car within this distance
constexpr float kAutoPlacedReach = 320;  // an auto-placed object's first states
constexpr std::uint64_t kVoiceWindow = 60;
constexpr std::size_t kHeardSpeakers = 8;

// Runs `f` on the locked state; the datagrams the budget dropped since the last
// time are counted first.
template <class F>
auto locked(const ServerHandle& handle, DatagramSide& side, F&& f) {
    return with_lock(handle, [&](ServerState& s) {
        if (side.over_budget) raise(s.window.datagrams_over_budget, std::exchange(side.over_budget, 0));
        return f(s);
    });
}

Player* own_record(ServerState& s, const JoinedPlayer& who) { return s.own_record(who.info.id, who.connection_id); }

bool finite(float v) { return std::isfinite(v); }
using proto::finite;

// Every number of a state is written into what other games and the JSON of
// the server carry, so a state with any that is not finite is dropped whole.
bool finite(const proto::StateFields& s) {
    bool extensions = (!s.di01 || (finite(s.di01->x) && finite(s.di01->y) && finite(s.di01->intensity))) &&
                      (!s.ar01 || finite(*s.ar01));
    return finite(s.pos) && finite(s.heading) && finite(s.scalar_a) && finite(s.vector_a) && finite(s.scalar_b) &&
           finite(s.scalar_c) && finite(s.vector_b) && extensions;
}

void send_all(const std::vector<ConnectionHandle>& to, ByteView datagram) {
    for (const ConnectionHandle& c : to)
        if (c) (void)c->send_datagram(datagram);  // a failed send to one of them changes nothing
}

// Under the lock, once the recipients are known: their outboxes stay alive after it is let go.
void hold_receivers(ServerState& s, DatagramSide& side, std::uint32_t zone) {
    if (!side.receivers.empty()) side.held = relay::zone_receivers(s, zone);
}

void let_go(DatagramSide& side) {
    side.receivers.clear();
    side.held.reset();
}

// Queues the datagram for every recipient, the compact form (made once, when
// anybody takes it and it fits) for those that take it.
void push_pose(DatagramSide& side, const outbox::PairKey& key, outbox::Payload full, bool compressible) {
    const std::vector<relay::Receiver>& receivers = side.receivers;
    outbox::Payload compact;
    if (compressible && std::any_of(receivers.begin(), receivers.end(), [](const auto& r) { return r.compact; }))
        if (auto packed = compact_pose::compress(*full)) compact = outbox::make_payload(std::move(*packed));
    relay::push_each(receivers, key, full, compact);
    let_go(side);
}

// --- voice -------------------------------------------------------------------

struct Listener {
    ConnectionHandle connection;
    bool wideband = false;
};

float voice_range(const VoicePolicy& policy, std::uint8_t mode) {
    return mode == 0 ? policy.whisper : mode == 1 ? policy.normal : policy.shout;
}

// Whether the listener hears one more speaker at distance `d`: it keeps the 8
// nearest of those heard in the last second.
bool hears(Player& listener, std::uint32_t speaker, float d, Instant now) {
    auto& heard = listener.voice_heard;
    std::erase_if(heard, [&](const VoiceHeard& h) { return h.speaker == speaker || whole_second_old(h.at, now); });
    if (heard.size() >= kHeardSpeakers) {
        auto farthest = std::max_element(heard.begin(), heard.end(),
                                         [](const VoiceHeard& a, const VoiceHeard& b) { return a.distance < b.distance; });
        if (!(farthest->distance > d)) return false;
        heard.erase(farthest);
    }
    heard.push_back({speaker, d, now});
    return true;
}

std::vector<Listener> voice_listeners(ServerState& s, Player& speaker, std::uint32_t number, Instant now) {
    std::vector<Listener> out;
    if (!s.voice) return out;
    if (!whole_second_old(speaker.voice_window_at, now)) {
        ++speaker.voice_window_count;
    } else {
        speaker.voice_window_at = now;
        speaker.voice_window_count = 1;
    }
    if (!speaker.pos || speaker.voice_mode > 2 || speaker.voice_window_count > kVoiceWindow) return out;
    float range = voice_range(*s.voice, speaker.voice_mode);
    for (auto& [n, l] : s.players) {
        if (n == number || !l.pos || l.zone != speaker.zone) continue;
        float d = distance(*l.pos, *speaker.pos);
        bool channel = std::any_of(l.voice_channels.begin(), l.voice_channels.end(), [&](std::uint32_t c) {
            return std::find(speaker.voice_channels.begin(), speaker.voice_channels.end(), c) !=
                   speaker.voice_channels.end();
        });
        if (!channel && !(d <= range)) continue;
        if (hears(l, number, d, now)) out.push_back({l.connection, l.wideband});
    }
    return out;
}

void take_voice(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView d, Instant now) {
    auto relayed = proto::split_relay(d);
    if (!relayed) return;
    auto listeners = locked(handle, side, [&](ServerState& s) {
        Player* p = own_record(s, who);
        return p ? voice_listeners(s, *p, who.info.id, now) : std::vector<Listener>{};
    });
    if (listeners.empty()) return;
    Bytes full = proto::relay_datagram(who.info.id, relayed->b, relayed->payload);
    std::optional<Bytes> narrow;
    if (auto pair = proto::split_pair(relayed->payload)) narrow = proto::relay_datagram(who.info.id, relayed->b, pair->first);
    for (const Listener& l : listeners)
        if (l.connection) (void)l.connection->send_datagram(narrow && !l.wideband ? *narrow : full);
}

// --- poses, payloads and marks -------------------------------------------------

void take_pose(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView d, Instant now) {
    auto pose = proto::split_pose(d);
    if (!pose) return;
    std::uint32_t id = who.info.id;
    locked(handle, side, [&](ServerState& s) {
        Player* p = own_record(s, who);
        if (!p || !p->pos) return;
        relay::pose_targets(s, Source::Player, id, *p->pos, {id, p->zone}, now, side.receivers);
        hold_receivers(s, side, p->zone);
    });
    if (side.receivers.empty()) return;
    auto full = outbox::make_payload(proto::build_pose(id, pose->b, pose->body));
    push_pose(side, outbox::PairKey{0, id}, std::move(full), true);
}

void take_payload(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView d, Instant now) {
    auto payload = proto::split_kind6(d);
    if (!payload) return;
    locked(handle, side, [&](ServerState& s) {
        Player* p = own_record(s, who);
        auto o = s.objects.find(payload->object);
        if (!p || o == s.objects.end() || o->second.kind != proto::PedOrVehicle::Ped || o->second.owner != who.info.id)
            return;
        relay::pose_targets(s, Source::Object, payload->object, o->second.pos, {who.info.id, p->zone}, now,
                            side.receivers);
        hold_receivers(s, side, p->zone);
    });
    if (side.receivers.empty()) return;
    push_pose(side, outbox::PairKey{1, payload->object}, outbox::make_payload(Bytes(d.begin(), d.end())), false);
}

void take_mark(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView d, Instant now) {
    auto mark = proto::parse_mark(d);
    if (!mark || !mark->duration_allowed()) return;
    auto targets = locked(handle, side, [&](ServerState& s) {
        return relay::mark_targets(s, who.info.id, who.connection, mark->sub_kind, mark->subject, now);
    });
    if (!targets || targets->to.empty()) return;
    Bytes out = targets->kind == Source::Object
                    ? proto::build_mark_with_item(1, targets->id, mark->carried, mark->data, mark->flags, who.info.id,
                                                  targets->owner_epoch)
                    : proto::build_mark(0, targets->id, mark->carried, mark->data, mark->flags);
    send_all(targets->to, out);
}

// --- states --------------------------------------------------------------------

// The car a player state names, when it may be the player's: a vehicle of the
// same model whose owner is in the player's zone, the one it was in already or
// within 35 m.
const proto::NetObject* accepted_car(const ServerState& s, const Player& p, const proto::StateFields& st) {
    if (st.sp01 == 0) return nullptr;
    auto id = static_cast<std::uint32_t>(st.sp01);
    auto o = s.objects.find(id);
    if (o == s.objects.end()) return nullptr;
    const proto::NetObject& car = o->second;
    if (car.kind != proto::PedOrVehicle::Vehicle || car.model != st.vehicle_key || s.zone_of(car.owner) != p.zone ||
        !finite(car.pos))
        return nullptr;
    return p.car == id || distance(st.pos, car.pos) <= kCarReach ? &car : nullptr;
}

// A passenger rides where its car's publisher says the car is, when that
// publisher is the owner on its current connection and spoke lately.
bool car_position_fresh(const ServerState& s, const proto::NetObject& car, Instant now) {
    auto entry = s.street_objects.find(car.id);
    if (entry == s.street_objects.end() || entry->second.publisher != car.owner) return false;
    auto owner = s.players.find(car.owner);
    return owner != s.players.end() && owner->second.connection_id == entry->second.connection_id &&
           under_2s_old(entry->second.at, now);
}

Life next_life(Life life, bool alive) {
    if (life == Life::Waiting && alive) return Life::Alive;
    if (life == Life::Alive && !alive) return Life::Dead;
    return life;
}

void record_player_state(ServerState& s, Player& p, std::uint32_t number, const proto::StateFields& st, Instant now) {
    const proto::NetObject* car = accepted_car(s, p, st);
    proto::Vec3 pos = st.pos;
    bool driving = car && st.seat == -1 && (st.flags & kDriving) == kDriving;
    bool passenger = car && st.seat >= 0;
    if (car) {
        if (passenger && car_position_fresh(s, *car, now)) pos = car->pos;
        if (s.seat_taken(number, car->id, st.seat, driving, now))
            raise(driving ? s.window.driver_conflict_states : s.window.seat_conflict_states);
    }

    p.last_state = LastState{st.pos, now};
    p.pos = pos;
    p.heading = st.heading;
    p.seq = static_cast<std::int32_t>(st.seq);
    p.state_word = st.word_b;
    if (st.flags & kDead) {
        p.alive_since.reset();
        p.step_pair_1.reset();
        p.step_pair_2.reset();
    } else if (!p.alive_since) {
        p.alive_since = now;
    }
    p.car = car ? std::optional(car->id) : std::nullopt;
    p.car_seat = car ? st.seat : kNoSeat;
    bool in_vehicle = (st.flags & kInVehicle) != 0;
    p.on_foot = !in_vehicle && st.vehicle_key == 0 && !car;
    p.alive = st.vital > 0 && !(st.flags & kDead);
    p.life = next_life(p.life, p.alive);
    if (driving) {
        p.driving_at = now;
        p.drove = car->id;
        p.drove_at = now;
    } else {
        p.driving_at.reset();
        if ((st.vehicle_key == 0 && !in_vehicle) || passenger) p.drove_at.reset();
    }
    p.seated_at = passenger ? std::optional(now) : std::nullopt;
    if (st.vehicle_key != 0 && in_vehicle) {
        p.vehicle = st.vehicle_key;
        p.driver = st.seat == -1 && (st.flags & kDriving) == kDriving;
        p.seat = st.seat;
        p.vehicle_at = now;
    } else {
        p.vehicle_at.reset();
    }
    s.players.refresh(number);
}

void take_player_state(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side,
                       const proto::StateFields& st, Instant now) {
    std::uint32_t id = who.info.id;
    locked(handle, side, [&](ServerState& s) {
        Player* p = own_record(s, who);
        if (!p) return;
        Life before = p->life;
        record_player_state(s, *p, id, st, now);
        if (p->things_view && p->life != before) {
            if (p->life != Life::Alive) s.release_things(id, now);
            s.sync_things(now);
        }
        relay::player_state_targets(s, *p, id, st, now, side.receivers, &side.whole_zone);
        hold_receivers(s, side, p->zone);
    });
    if (side.whole_zone.zone) {
        relay::forward_state(side.whole_zone.zone->receivers, id, st, relay::StateKind::Player, side.whole_zone.except);
        side.whole_zone = {};
    }
    relay::forward_state(side.receivers, id, st, relay::StateKind::Player);
    let_go(side);
}

PublishedDetails details_of(const proto::StateFields& st) {
    return {st.long_a, st.vehicle_key, st.sp01, st.heading, st.seat, st.flags, st.vl01};
}

// Records an object state from its owner; the owner's record when it goes on to the players near it.
Player* record_object_state(ServerState& s, const JoinedPlayer& who, const proto::StateFields& st, Instant now,
                            bool& changed) {
    std::uint32_t id = st.id, player = who.info.id;
    bool was_published = s.street_objects.contains(id);
    Player* p = own_record(s, who);
    auto found = s.objects.find(id);
    if (p && found == s.objects.end()) raise(s.window.unknown_publish);
    if (p && found != s.objects.end() && found->second.owner != player) raise(s.window.foreign_publish);
    if (!p || found == s.objects.end() || found->second.owner != player) return nullptr;
    proto::NetObject& o = found->second;
    if (o.auto_place && (st.long_a != o.model || !(distance(st.pos, o.pos) <= kAutoPlacedReach))) return nullptr;
    if (o.street && st.long_a != o.model) return nullptr;

    StreetEntry& entry = s.street_objects[id];
    bool same_publisher = entry.publisher == player && entry.connection_id == who.connection_id;
    if (same_publisher && static_cast<std::int32_t>(st.seq - static_cast<std::uint32_t>(entry.seq)) <= 0) return nullptr;
    entry.publisher = player;
    entry.connection_id = who.connection_id;
    entry.seq = static_cast<std::int32_t>(st.seq);
    entry.at = now;
    raise(entry.count);

    bool was_auto = o.auto_place;
    o.auto_place = false;
    o.pos = st.pos;
    o.heading = st.heading;
    if (o.kind == proto::PedOrVehicle::Ped) {
        bool driving = st.vehicle_key != 0 && st.seat == -1 && (st.flags & kDriving) == kDriving;
        raise(driving ? s.window.traffic_driver_updates : s.window.pedestrian_updates);
    }
    if (was_auto || (o.street && !was_published)) {
        proto::ServerMsg announced{proto::ServerMsg::Object{o}};
        s.send_to_zone(p->zone, was_auto ? 0 : player, announced);
    }
    PublishedDetails details = details_of(st);
    changed = entry.published != details;
    entry.published = details;
    return p;
}

void take_object_state(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side,
                       const proto::StateFields& st, Instant now) {
    locked(handle, side, [&](ServerState& s) {
        bool changed = false;
        Player* owner = record_object_state(s, who, st, now, changed);
        if (!owner) return;
        relay::state_targets(s, Source::Object, st.id, st.pos, {who.info.id, owner->zone}, changed, false, now,
                             side.receivers);
        hold_receivers(s, side, owner->zone);
    });
    relay::forward_state(side.receivers, st.id, st, relay::StateKind::Object);
    let_go(side);
}

void take_state(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView d, Instant now) {
    auto sample = proto::StateSample::decode(d);
    if (!sample) return;
    if (std::holds_alternative<proto::EchoSample>(sample->value)) {
        (void)who.connection->send_datagram(d);
        return;
    }
    if (auto* player = std::get_if<proto::StateSample::Player>(&sample->value)) {
        side.last_state = now;
        if (finite(*player)) take_player_state(handle, who, side, *player, now);
        return;
    }
    const auto& object = std::get<proto::StateSample::Object>(sample->value);
    if (finite(object)) take_object_state(handle, who, side, object, now);
}

// --- thing motions ---------------------------------------------------------------

bool is_thing_motion(ByteView d) {
    std::string_view prefix = proto::kThingMotionPrefix;
    return d.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), d.begin(), [](char c, std::byte b) { return std::byte(c) == b; });
}

void take_thing_motion(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView d,
                       Instant now) {
    if (d.size() > proto::kLongestThingMotion || !side.thing_motion.take(now)) return;
    auto motion = proto::read_thing_motion_datagram(d);
    if (!motion) return;
    auto fanout = locked(handle, side, [&](ServerState& s) {
        return s.move_thing(who.info.id, who.connection_id, *motion, now);
    });
    if (fanout) send_all(fanout->to, *fanout->datagram);
}

enum Kind : std::uint8_t { PlayerState = 1, Probe = 2, ObjectState = 3, Pose = 4, Voice = 5, Payload = 6, Mark = 7 };

}  // namespace

bool DatagramBudget::take(Instant now) {
    tokens_ = std::min(kPerSecond, tokens_ + std::chrono::duration<double>(elapsed(last_, now)).count() * kPerSecond);
    last_ = std::max(last_, now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

void take_datagram(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView d) {
    const Instant now = handle.clock().now();
    side.last_datagram = now;
    if (!side.budget.take(now)) {
        ++side.over_budget;
        return;
    }
    if (who.held_items && is_thing_motion(d)) return take_thing_motion(handle, who, side, d, now);
    if (d.empty()) return;
    switch (std::to_integer<std::uint8_t>(d[0])) {
    case Voice:
        return take_voice(handle, who, side, d, now);
    case Pose:
        return take_pose(handle, who, side, d, now);
    case Payload:
        return take_payload(handle, who, side, d, now);
    case Mark:
        return take_mark(handle, who, side, d, now);
    case PlayerState:
    case Probe:
    case ObjectState:
        return take_state(handle, who, side, d, now);
    default:
        return;  // the compact kinds go only from the server to games
    }
}

}  // namespace norv_net::server::session
