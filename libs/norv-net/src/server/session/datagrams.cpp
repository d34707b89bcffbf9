/*
 * Records what a joined player's datagrams say and forwards it to the players it concerns.
 * take_datagram drives three steps on the session's one Pending: read checks rate, form and
 * numbers without the lock, decide updates the state and picks recipients under it, and deliver
 * builds and sends the outgoing bytes afterwards. The members of Pending carry the results from
 * step to step, so the order is fixed, and a decide must be followed by a deliver, which empties
 * them for the next datagram. The helpers that take a ServerState read or change shared records
 * and so belong under the lock.
 */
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
// Holds the in-vehicle bit as well, so it is compared whole: flags 0x18 mean driving, while 0x10
// alone does not.
constexpr std::uint16_t kDriving = kInVehicle | 1 << 4;
constexpr std::uint16_t kDead = 1 << 7;
constexpr float kCarReach = 35;          // a state names a car within this distance
constexpr float kAutoPlacedReach = 320;  // an auto-placed object's first states
// Voice datagrams of one speaker that go on within a window; the 61st and later are dropped until
// the window restarts.
constexpr std::uint64_t kVoiceWindow = 60;
constexpr std::size_t kHeardSpeakers = 8;

// Asks with the connection id beside the player number, because a player can come back under the
// same number on a newer connection. A null result makes each caller drop the datagram.
Player* own_record(ServerState& s, const JoinedPlayer& who) { return s.own_record(who.info.id, who.connection_id); }

bool finite(float v) { return std::isfinite(v); }
using proto::finite;

// Every number of a state is written into what other games and the JSON of
// the server carry, so a state with any that is not finite is dropped whole.
bool finite(const proto::StateFields& s) {
    // An absent optional part passes; only a part that came is checked.
    bool extensions = (!s.di01 || (finite(s.di01->x) && finite(s.di01->y) && finite(s.di01->intensity))) &&
                      (!s.ar01 || finite(*s.ar01));
    return finite(s.pos) && finite(s.heading) && finite(s.scalar_a) && finite(s.vector_a) && finite(s.scalar_b) &&
           finite(s.scalar_c) && finite(s.vector_b) && extensions;
}

// Null handles are skipped, so the callers need not filter their lists.
void send_all(const std::vector<ConnectionHandle>& to, ByteView datagram) {
    for (const ConnectionHandle& c : to)
        if (c) (void)c->send_datagram(datagram);  // a failed send to one of them changes nothing
}

// --- voice -------------------------------------------------------------------

float voice_range(const VoicePolicy& policy, std::uint8_t mode) {
    // Everything above 1 counts as the shout; voice_listeners drops modes above 2 before it asks.
    return mode == 0 ? policy.whisper : mode == 1 ? policy.normal : policy.shout;
}

// Whether the listener hears one more speaker at distance `d`: it keeps the 8
// nearest of those heard in the last second.
bool hears(Player& listener, std::uint32_t speaker, float d, Instant now) {
    auto& heard = listener.voice_heard;
    // The speaker's own earlier entry goes too, so it takes one slot however often it talks, and
    // its distance is the newest one.
    std::erase_if(heard, [&](const VoiceHeard& h) { return h.speaker == speaker || whole_second_old(h.at, now); });
    if (heard.size() >= kHeardSpeakers) {
        auto farthest = std::max_element(heard.begin(), heard.end(),
                                         [](const VoiceHeard& a, const VoiceHeard& b) { return a.distance < b.distance; });
        // With 8 speakers heard and the farthest at 40 m, one at 30 m takes that slot, while one
        // at 40 m or more is not heard. A distance that is not a number fails the comparison and
        // is not heard either.
        if (!(farthest->distance > d)) return false;
        heard.erase(farthest);
    }
    heard.push_back({speaker, d, now});
    return true;
}

// Fills `out` with those who hear one voice datagram. It also changes records, the speaker's
// window count and each candidate's list of heard speakers, so it must run exactly once per
// datagram.
void voice_listeners(ServerState& s, Player& speaker, std::uint32_t number, Instant now,
                     std::vector<Pending::Listener>& out) {
    if (!s.voice) return;
    // A fixed window, not a sliding one: the first datagram that finds it a whole second old
    // starts a new one with a count of 1. Counting comes before the checks below, so datagrams
    // with an unknown mode use up the window too.
    if (!whole_second_old(speaker.voice_window_at, now)) {
        ++speaker.voice_window_count;
    } else {
        speaker.voice_window_at = now;
        speaker.voice_window_count = 1;
    }
    if (!speaker.pos || speaker.voice_mode > 2 || speaker.voice_window_count > kVoiceWindow) return;
    float range = voice_range(*s.voice, speaker.voice_mode);
    for (auto& [n, l] : s.players) {
        if (n == number || !l.pos || l.zone != speaker.zone) continue;
        float d = distance(*l.pos, *speaker.pos);
        bool channel = std::any_of(l.voice_channels.begin(), l.voice_channels.end(), [&](std::uint32_t c) {
            return std::find(speaker.voice_channels.begin(), speaker.voice_channels.end(), c) !=
                   speaker.voice_channels.end();
        });
        // A shared channel carries past the range, but hears still ranks by true distance, so a
        // far channel speaker can lose its slot to 8 nearer ones.
        if (!channel && !(d <= range)) continue;
        if (hears(l, number, d, now)) out.push_back({l.connection, l.wideband});
    }
}

// --- poses, payloads and marks -------------------------------------------------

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
    // The car's position must be finite because record_player_state may take it over as a
    // passenger's own.
    if (car.kind != proto::PedOrVehicle::Vehicle || car.model != st.vehicle_key || s.zone_of(car.owner) != p.zone ||
        !finite(car.pos))
        return nullptr;
    // p.car still holds the car of the previous state here, so a car once accepted stays accepted
    // when the two positions drift more than 35 m apart.
    return p.car == id || distance(st.pos, car.pos) <= kCarReach ? &car : nullptr;
}

// A passenger rides where its car's publisher says the car is, when that
// publisher is the owner on its current connection and spoke lately.
bool car_position_fresh(const ServerState& s, const proto::NetObject& car, Instant now) {
    auto entry = s.street_objects.find(car.id);
    if (entry == s.street_objects.end() || entry->second.publisher != car.owner) return false;
    auto owner = s.players.find(car.owner);
    // The connection ids are compared so that a position published before the owner reconnected
    // does not count as fresh.
    return owner != s.players.end() && owner->second.connection_id == entry->second.connection_id &&
           under_2s_old(entry->second.at, now);
}

// Waiting ends with the first alive state, and Alive with the first that is not. Dead stays Dead
// whatever the states say, so no state brings a player back to life through here.
Life next_life(Life life, bool alive) {
    if (life == Life::Waiting && alive) return Life::Alive;
    if (life == Life::Alive && !alive) return Life::Dead;
    return life;
}

// Overwrites the player's record with one state. accepted_car has to run first, since it compares
// with the car and zone still on record.
void record_player_state(ServerState& s, Player& p, std::uint32_t number, const proto::StateFields& st, Instant now) {
    const proto::NetObject* car = accepted_car(s, p, st);
    proto::Vec3 pos = st.pos;
    // Seat -1 is the driver's and seats from 0 up are passengers'. Both need an accepted car here,
    // so a state that names a car out of reach makes the player neither.
    bool driving = car && st.seat == -1 && (st.flags & kDriving) == kDriving;
    bool passenger = car && st.seat >= 0;
    if (car) {
        if (passenger && car_position_fresh(s, *car, now)) pos = car->pos;
        // A taken seat is only counted; the state is recorded all the same.
        if (s.seat_taken(number, car->id, st.seat, driving, now))
            raise(driving ? s.window.driver_conflict_states : s.window.seat_conflict_states);
    }

    // Keeps the position the game sent, while p.pos may be the car's; for a passenger the two can
    // differ.
    p.last_state = LastState{st.pos, now};
    p.pos = pos;
    p.heading = st.heading;
    p.seq = static_cast<std::int32_t>(st.seq);
    p.state_word = st.word_b;
    // alive_since is set by the first state without the dead flag and kept by the following ones,
    // so it marks the start of an unbroken stretch. It follows the flag alone, whereas p.alive
    // below also needs vital above 0.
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
        // drove_at outlives a state that still speaks of a vehicle without an accepted car. Being
        // on foot or a passenger clears it at once.
        if ((st.vehicle_key == 0 && !in_vehicle) || passenger) p.drove_at.reset();
    }
    p.seated_at = passenger ? std::optional(now) : std::nullopt;
    // These fields follow the state's own words without accepted_car, so p.vehicle can be set
    // while p.car is empty. Outside a vehicle only vehicle_at is cleared; the others keep their
    // last values, so vehicle_at has to be looked at first.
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

// The parts of a state whose change matters to state_targets. Position and seq are left out: a ped
// walking straight on with the same heading counts as unchanged, one that turns counts as changed.
PublishedDetails details_of(const proto::StateFields& st) {
    return {st.long_a, st.vehicle_key, st.sp01, st.heading, st.seat, st.flags, st.vl01};
}

// Records an object state from its owner; the owner's record when it goes on to the players near it.
Player* record_object_state(ServerState& s, const JoinedPlayer& who, const proto::StateFields& st, Instant now,
                            bool& changed) {
    std::uint32_t id = st.id, player = who.info.id;
    // Asked before street_objects[id] below creates the entry; afterwards the answer would be yes
    // for every object.
    bool was_published = s.street_objects.contains(id);
    Player* p = own_record(s, who);
    auto found = s.objects.find(id);
    // The counters are raised only for a session that still has its record; the return below
    // covers all three refusals together.
    if (p && found == s.objects.end()) raise(s.window.unknown_publish);
    if (p && found != s.objects.end() && found->second.owner != player) raise(s.window.foreign_publish);
    if (!p || found == s.objects.end() || found->second.owner != player) return nullptr;
    proto::NetObject& o = found->second;
    // Until its first accepted state an auto-placed object is held to its model and to 320 around
    // its recorded place: a state 330 away is dropped. Acceptance clears auto_place, and with it
    // the distance check for later states.
    if (o.auto_place && (st.long_a != o.model || !(distance(st.pos, o.pos) <= kAutoPlacedReach))) return nullptr;
    if (o.street && st.long_a != o.model) return nullptr;

    // The entry is created only after the checks above, so a refused first state leaves nothing
    // behind and the next one still counts as the first.
    StreetEntry& entry = s.street_objects[id];
    bool same_publisher = entry.publisher == player && entry.connection_id == who.connection_id;
    // The difference is taken in 32 bits and read as signed, so the order survives the wrap: 2
    // after 0xFFFFFFFE gives 4 and is newer, a repeated number gives 0 and is dropped. Another
    // publisher or connection starts its own count.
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
    // An object is announced whole when its first state settles an auto-placed one or is the first
    // of a street object. The new place is already in `o`, so the announcement carries it.
    if (was_auto || (o.street && !was_published)) {
        proto::ServerMsg announced{proto::ServerMsg::Object{o}};
        s.send_to_zone(p->zone, was_auto ? 0 : player, announced);
    }
    PublishedDetails details = details_of(st);
    // Compared before the old details are overwritten in the next line.
    changed = entry.published != details;
    entry.published = details;
    return p;
}

// --- thing motions ---------------------------------------------------------------

bool is_thing_motion(ByteView d) {
    std::string_view prefix = proto::kThingMotionPrefix;
    // The size check has to come first, as std::equal reads as many bytes of the datagram as the
    // prefix has.
    return d.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), d.begin(), [](char c, std::byte b) { return std::byte(c) == b; });
}

// The values are the first byte of a datagram. 0 is no kind, which lets Pending use it for nothing
// read, and a datagram that starts with 0xff ends in the default case of read, so it cannot pass
// for a thing motion.
enum Kind : std::uint8_t {
    PlayerState = 1,
    Probe = 2,
    ObjectState = 3,
    Pose = 4,
    Voice = 5,
    Payload = 6,
    Mark = 7,
    ThingMotion = 0xff,  // not a kind byte: a text datagram
};

// Queues the datagram for every recipient, the compact form (made once, when
// anybody takes it and it fits) for those that take it.
void push_pose(const std::vector<relay::Receiver>& receivers, const outbox::PairKey& key, outbox::Payload full,
               bool compressible) {
    // Stays empty when no receiver takes the compact form or compress gives none.
    outbox::Payload compact;
    if (compressible && std::any_of(receivers.begin(), receivers.end(), [](const auto& r) { return r.compact; }))
        if (auto packed = compact_pose::compress(*full)) compact = outbox::make_payload(std::move(*packed));
    relay::push_each(receivers, key, full, compact);
}

}  // namespace

bool DatagramBudget::take(Instant now) {
    // Refills by the time passed: 1 ms adds 3 tokens, and the total stops at 3000. A refused
    // datagram spends nothing, and last_ never goes back, so the same stretch of time is not paid
    // out twice.
    tokens_ = std::min(kPerSecond, tokens_ + std::chrono::duration<double>(elapsed(last_, now)).count() * kPerSecond);
    last_ = std::max(last_, now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

bool Pending::read(const JoinedPlayer& who, DatagramSide& side, ByteView d, Instant now) {
    // Cleared first and set only on success, so a datagram dropped halfway leaves nothing for the
    // later steps.
    kind_ = 0;
    // Noted before the budget, so a datagram dropped for its rate still shows that the game is
    // sending.
    side.last_datagram = now;
    if (!side.budget.take(now)) {
        ++side.over_budget;
        return false;
    }
    if (who.held_items && is_thing_motion(d)) {
        // Length and rate are checked before the text is parsed, and one that is too long spends
        // no thing motion token.
        if (d.size() > proto::kLongestThingMotion || !side.thing_motion.take(now)) return false;
        auto motion = proto::read_thing_motion_datagram(d);
        if (!motion) return false;
        motion_ = std::move(*motion);
        kind_ = ThingMotion;
        return true;
    }
    if (d.empty()) return false;
    auto kind = std::to_integer<std::uint8_t>(d[0]);
    switch (kind) {
    case Voice:
        if (!proto::split_relay(d)) return false;
        break;
    case Pose:
        if (!proto::split_pose(d)) return false;
        break;
    case Payload: {
        auto payload = proto::split_kind6(d);
        if (!payload) return false;
        subject_ = payload->object;
        break;
    }
    case Mark: {
        auto mark = proto::parse_mark(d);
        if (!mark || !mark->duration_allowed()) return false;
        mark_ = *mark;
        break;
    }
    case PlayerState:
    case Probe:
    case ObjectState: {
        auto sample = proto::StateSample::decode(d);
        if (!sample) return false;
        // The echo goes back byte for byte from here, without waiting for the lock.
        if (std::holds_alternative<proto::EchoSample>(sample->value)) {
            (void)who.connection->send_datagram(d);
            return false;
        }
        // The decoded value decides between player and object, not the kind byte. The time of the
        // last state is noted even when its numbers are then refused.
        if (auto* player = std::get_if<proto::StateSample::Player>(&sample->value)) {
            side.last_state = now;
            if (!finite(*player)) return false;
            state_ = *player;
            kind_ = PlayerState;
            return true;
        }
        const auto& object = std::get<proto::StateSample::Object>(sample->value);
        if (!finite(object)) return false;
        state_ = object;
        kind_ = ObjectState;
        return true;
    }
    default:
        return false;  // the compact kinds go only from the server to games
    }
    // `d` is only a view, and deliver splits the bytes again later, so they are copied; assign
    // reuses the room of earlier datagrams.
    bytes_.assign(d.begin(), d.end());
    kind_ = kind;
    return true;
}

void Pending::decide(ServerState& s, const JoinedPlayer& who, DatagramSide& side, Instant now) {
    // The exchange hands over the count and leaves 0, so each dropped datagram is counted once.
    if (side.over_budget) raise(s.window.datagrams_over_budget, std::exchange(side.over_budget, 0));
    decided_ = true;
    const std::uint32_t id = who.info.id;
    // Their outboxes stay alive after the lock is let go.
    auto hold = [&](std::uint32_t zone) {
        if (!receivers_.empty()) held_ = relay::zone_receivers(s, zone);
    };
    switch (kind_) {
    case Voice:
        if (Player* p = own_record(s, who)) voice_listeners(s, *p, id, now, listeners_);
        return;
    case Pose: {
        Player* p = own_record(s, who);
        if (!p || !p->pos) return;
        relay::pose_targets(s, Source::Player, id, *p->pos, {id, p->zone}, now, receivers_);
        return hold(p->zone);
    }
    case Payload: {
        Player* p = own_record(s, who);
        auto o = s.objects.find(subject_);
        // Only the owner of a ped may send its payload, and the receivers are chosen around the
        // ped's recorded position, not the player's.
        if (!p || o == s.objects.end() || o->second.kind != proto::PedOrVehicle::Ped || o->second.owner != id) return;
        relay::pose_targets(s, Source::Object, subject_, o->second.pos, {id, p->zone}, now, receivers_);
        return hold(p->zone);
    }
    case Mark:
        marked_ = relay::mark_targets(s, id, who.connection, mark_.sub_kind, mark_.subject, now);
        return;
    case PlayerState: {
        Player* p = own_record(s, who);
        if (!p) return;
        // Taken before record_player_state overwrites it.
        Life before = p->life;
        record_player_state(s, *p, id, state_, now);
        if (p->things_view && p->life != before) {
            // A player who is no longer alive gives up held things before the sync; one who has
            // just come alive only needs the sync.
            if (p->life != Life::Alive) s.release_things(id, now);
            s.sync_things(now);
        }
        relay::player_state_targets(s, *p, id, state_, now, receivers_, &whole_zone_);
        return hold(p->zone);
    }
    case ObjectState: {
        bool changed = false;
        Player* owner = record_object_state(s, who, state_, now, changed);
        if (!owner) return;
        relay::state_targets(s, Source::Object, state_.id, state_.pos, {id, owner->zone}, changed, false, now,
                             receivers_);
        return hold(owner->zone);
    }
    case ThingMotion:
        fanout_ = s.move_thing(id, who.connection_id, motion_, now);
        return;
    default:
        return;
    }
}

// Reads nothing of the server state, so it needs no lock. Sending depends on decided_, the
// clearing at the end does not.
void Pending::deliver(const JoinedPlayer& who) {
    const std::uint32_t id = who.info.id;
    if (decided_) {
        switch (kind_) {
        case Voice:
            if (!listeners_.empty()) {
                // Used without a check because read let these same bytes through only after the
                // same split succeeded; the pose below relies on the same.
                auto relayed = proto::split_relay(bytes_);
                Bytes full = proto::relay_datagram(id, relayed->b, relayed->payload);
                std::optional<Bytes> narrow;
                if (auto pair = proto::split_pair(relayed->payload))
                    narrow = proto::relay_datagram(id, relayed->b, pair->first);
                // When the payload splits into a pair, listeners without wideband get its first
                // part alone. When it does not, they get the full datagram like the others.
                for (const Listener& l : listeners_)
                    if (l.connection) (void)l.connection->send_datagram(narrow && !l.wideband ? *narrow : full);
            }
            break;
        case Pose:
            if (!receivers_.empty()) {
                auto pose = proto::split_pose(bytes_);
                // The leading 0 keeps a player's poses apart from the payloads of an object with
                // the same number, which go under 1.
                push_pose(receivers_, outbox::PairKey{0, id},
                          outbox::make_payload(proto::build_pose(id, pose->b, pose->body)), true);
            }
            break;
        case Payload:
            if (!receivers_.empty())
                push_pose(receivers_, outbox::PairKey{1, subject_}, outbox::make_payload(Bytes(bytes_)), false);
            break;
        case Mark:
            if (marked_ && !marked_->to.empty()) {
                const relay::MarkTargets& t = *marked_;
                Bytes out = t.kind == Source::Object ? proto::build_mark_with_item(1, t.id, mark_.carried, mark_.data,
                                                                                  mark_.flags, id, t.owner_epoch)
                                                     : proto::build_mark(0, t.id, mark_.carried, mark_.data, mark_.flags);
                send_all(t.to, out);
            }
            break;
        case PlayerState:
            if (whole_zone_.zone)
                relay::forward_state(whole_zone_.zone->receivers, id, state_, relay::StateKind::Player,
                                     whole_zone_.except);
            relay::forward_state(receivers_, id, state_, relay::StateKind::Player);
            break;
        case ObjectState:
            relay::forward_state(receivers_, state_.id, state_, relay::StateKind::Object);
            break;
        case ThingMotion:
            if (fanout_) send_all(fanout_->to, *fanout_->datagram);
            break;
        default:
            break;
        }
    }
    kind_ = 0;
    decided_ = false;
    receivers_.clear();
    // Let go after receivers_ is emptied, since it owns the outboxes the receivers refer to.
    held_.reset();
    whole_zone_ = {};
    listeners_.clear();
    marked_.reset();
    fanout_.reset();
}

void take_datagram(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView d) {
    // One reading of the clock serves read and decide, so budgets, windows and records agree on
    // when the datagram came.
    const Instant now = handle.clock().now();
    Pending& pending = side.pending;
    if (!pending.read(who, side, d, now)) return;
    with_lock(handle, [&](ServerState& s) { pending.decide(s, who, side, now); });
    pending.deliver(who);
}

}  // namespace norv_net::server::session
