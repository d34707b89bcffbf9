/*
 * Applies the rules that decide which server news may change the client's picture of the world.
 * Nothing here takes a lock: callers reach these methods through SharedWorld, which holds it.
 * Datagram updates must name a known player or object and carry a newer sequence or find a stale
 * item, while things are ordered by revision. update_object ties the object side together: it
 * drops the previous owner's poses and marks and starts a handoff, which accept_state then
 * consults to filter vl01. The containers fed from the network are capped by count, either by
 * refusing new ids or by dropping the oldest entries.
 */
#include "client/world.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/events.hpp"
#include "base/little_endian.hpp"

namespace norv_net::client {

namespace {

using namespace std::chrono_literals;

// Lets a sender whose sequence starts over be heard again: once nothing was accepted for this
// long, a lower number is taken too.
constexpr auto kStale = 1s;
// Serves twice: vl01 is dropped for this long after a handoff, and afterwards must be present for
// this long before the hold ends.
constexpr auto kHandoffHold = 500ms;
constexpr std::uint16_t kInVehicle = 1 << 3;
constexpr std::uint16_t kDriving = 1 << 4;
constexpr float kThingReach = 100000;

// No item yet, a newer sequence, or an item a second old or older.
template <class Stored>
bool takes(const std::map<std::uint32_t, Stored>& stored, std::uint32_t id, std::uint32_t seq, Instant now,
           std::uint32_t Stored::*seq_of) {
    auto it = stored.find(id);
    if (it == stored.end()) return true;
    return is_newer(seq, it->second.*seq_of) || now - it->second.at >= kStale;
}

// The same rule as takes; the sequence lies inside the nested state, where a pointer to a member
// of TimedState can't reach it.
bool takes_state(const std::map<std::uint32_t, TimedState>& stored, std::uint32_t id, std::uint32_t seq, Instant now) {
    auto it = stored.find(id);
    if (it == stored.end()) return true;
    return is_newer(seq, it->second.state.seq) || now - it->second.at >= kStale;
}

template <class T>
void keep_last(std::deque<T>& items, std::size_t n) {
    while (items.size() > n)
        items.pop_front();
}

bool driving(const proto::StateFields& s) {
    return s.vehicle_key != 0 && s.seat == -1 && (s.flags & kInVehicle) && (s.flags & kDriving);
}

// A negative duration gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t whole_ms(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The test subtracts from the maximum, so the test itself can't overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// The unsigned difference wraps with the counter: n = 2 after s = 0xFFFFFFFE is 4 ahead, so it is
// newer. Equal numbers give 0 and are not newer, and two numbers exactly 0x80000000 apart are
// newer in neither direction.
bool is_newer(std::uint32_t n, std::uint32_t s) {
    std::uint32_t ahead = n - s;
    return ahead >= 1 && ahead <= 0x7fffffffu;
}

// Clears what is stored under the id except the entry in players and the departed list, which
// player_left handles. Old sequences go too, so the next datagram under this id is compared with
// nothing.
void ClientWorld::forget_player(std::uint32_t id) {
    player_states.erase(id);
    player_state_history.erase(id);
    player_poses.erase(id);
    poses.erase({Subject::Player, id});
    player_marks.erase(id);
    look_items.erase(id);
    look_variants.erase(id);
    look_at.erase(id);
    ping_rtt.erase(id);
    ping_samples.erase(id);
    std::erase_if(relays, [id](const Relayed& r) { return r.sender == id; });
}

// Moves the player from players to the departed list. An unknown id changes nothing, so a repeated
// notice adds no second entry.
void ClientWorld::player_left(std::uint32_t id, Instant now) {
    auto it = players.find(id);
    if (it == players.end()) return;
    // Copies of the world may still hold the current list, so a new one is built and swapped in
    // rather than changed in place.
    auto list = std::make_shared<std::deque<Departed>>(*departed);
    list->push_back({it->second, now});
    keep_last(*list, kDeparted);
    departed = std::move(list);
    players.erase(it);
}

void ClientWorld::record_ping(std::uint32_t id, std::chrono::nanoseconds rtt) {
    auto& samples = ping_samples[id];
    samples.push_back(rtt);
    keep_last(samples, kPingSamples);
    std::vector<std::chrono::nanoseconds> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    // The median keeps one slow reply from moving the result: 40, 41, 42, 43 and 300 ms give 42.
    // An even count takes the lower middle, index 1 of 4.
    ping_rtt[id] = sorted[(sorted.size() - 1) / 2];
}

void ClientWorld::accept_pose(std::uint32_t sender, std::uint32_t seq, ByteView bytes, Instant now) {
    if (!players.contains(sender)) return;
    if (!takes(player_poses, sender, seq, now, &TimedPose::seq)) return;
    store_pose(Subject::Player, sender, seq, bytes, now);
}

// Does no check of sequence or of whether the id is known; accept_pose does both for players
// first. An oversized pose is dropped without a trace.
void ClientWorld::store_pose(Subject subject, std::uint32_t id, std::uint32_t seq, ByteView bytes, Instant now) {
    if (bytes.size() > kMaxPose) return;
    // The ring and the latest entry share one immutable buffer, so copying the world copies
    // pointers and not pose bytes.
    TimedPose pose{std::make_shared<const Bytes>(bytes.begin(), bytes.end()), seq, now};
    auto& ring = poses[{subject, id}];
    ring.push_back(pose);
    keep_last(ring, kPoseRing);
    (subject == Subject::Player ? player_poses : object_poses)[id] = std::move(pose);
}

// Sub-kind 1 marks a vehicle object and sub-kind 0 a driving player; other sub-kinds are ignored.
void ClientWorld::accept_mark(const proto::MarkDatagram& mark, std::optional<std::array<std::byte, 8>> item,
                              Instant now) {
    TimedMark stored{mark.carried, mark, item, now};
    if (mark.sub_kind == 1) {
        auto object = objects.find(mark.subject);
        if (object == objects.end() || object->second.kind != proto::PedOrVehicle::Vehicle || !item) return;
        // The item holds the owner and then the owner epoch, four bytes each. Both must match the
        // object as it is now, so a mark made under an earlier ownership is not stored.
        if (le::load<std::uint32_t>(item->data()) != object->second.owner ||
            le::load<std::uint32_t>(item->data() + 4) != object->second.owner_epoch) {
            return;
        }
        if (!takes(object_marks, mark.subject, mark.carried, now, &TimedMark::seq)) return;
        object_marks[mark.subject] = std::move(stored);
    } else if (mark.sub_kind == 0) {
        // Needs a stored state that shows the player driving, so a mark that arrives before such a
        // state is dropped. accept_state removes the mark once the player stops driving.
        auto state = player_states.find(mark.subject);
        if (state == player_states.end() || !driving(state->second.state) || !players.contains(mark.subject)) return;
        if (!takes(player_marks, mark.subject, mark.carried, now, &TimedMark::seq)) return;
        player_marks[mark.subject] = std::move(stored);
    }
}

void ClientWorld::push_relay(std::uint32_t sender, std::uint32_t second, ByteView payload, Instant now) {
    if (!players.contains(sender)) return;
    relays.push_back({std::make_shared<const Bytes>(payload.begin(), payload.end()), sender, second, now});
    keep_last(relays, kRelays);
}

// Only moves a loose, moving thing of exactly this revision. Its sequence is compared plainly,
// without wrap or the staleness escape. The coordinates are all checked before any is written; NaN
// needs the isfinite test because it compares false with the bound.
void ClientWorld::move_thing(const proto::ThingMotion& motion) {
    auto it = things.find(motion.id);
    if (it == things.end() || it->second.rev != motion.rev) return;
    auto* loose = std::get_if<proto::ThingPlace::Loose>(&it->second.place.value);
    if (!loose || !loose->moving || motion.seq <= loose->seq) return;
    for (float c : motion.pos)
        if (!std::isfinite(c) || std::fabs(c) > kThingReach) return;
    loose->pos = motion.pos;
    loose->seq = motion.seq;
}

// Filters vl01 before storing, so the latest state and the history hold the same value.
void ClientWorld::accept_state(Subject subject, std::uint32_t id, proto::StateFields state, Instant now) {
    bool player = subject == Subject::Player;
    if (player ? !players.contains(id) : !objects.contains(id)) return;
    auto& latest = player ? player_states : object_states;
    if (!takes_state(latest, id, state.seq, now)) return;
    if (!player) {
        auto handed = handoffs.find(id);
        if (handed != handoffs.end() && now - handed->second < kHandoffHold) {
            // Too soon after the handoff: whatever vl01 the state carries is discarded.
            state.vl01.reset();
        } else if (auto hold = vl01_holds.find(id); hold != vl01_holds.end()) {
            if (state.vl01) {
                // The hold ends after vl01 was present in the accepted states for 500 ms. With a
                // handoff at 0, states carrying it at 600 and 1100 ms end the hold; one without it
                // at 800 ms would restart the count.
                if (!hold->second) hold->second = now;
                if (now - *hold->second >= kHandoffHold) vl01_holds.erase(hold);
            } else {
                hold->second.reset();
                // While the hold lasts, a state without vl01 is stored with an explicit zero pair.
                state.vl01 = proto::Vl01{0, 0};
            }
        }
    }
    latest[id] = {state, now};
    auto& history = (player ? player_state_history : object_state_history)[id];
    history.push_back({state, now});
    keep_last(history, kHistory);
    if (player && !driving(state)) player_marks.erase(id);
}

// Replaces the world and, if it has a weather segment, moves the sample forward by half the round
// trip, which is capped at 1000 ms and 0 while unknown.
void ClientWorld::set_world(proto::World next, Instant now) {
    half_rtt_ms =
        datagram_rtt ? static_cast<std::uint32_t>(std::min<std::uint64_t>(whole_ms(*datagram_rtt) / 2, 1000)) : 0;
    if (next.weather_segment) {
        std::uint64_t estimate = saturating_add(next.weather_segment->sample_ms, half_rtt_ms);
        if (world && world->world.weather_segment &&
            world->world.weather_segment->epoch == next.weather_segment->epoch) {
            // Within one epoch the estimate may stray at most 25 ms from where the previous one
            // would be by now. If 10000 was stored 200 ms ago, 10200 is expected, and an estimate
            // of 10170 becomes 10175.
            std::uint64_t expected = saturating_add(world->world.weather_segment->sample_ms, whole_ms(now - world->at));
            std::uint64_t low = expected >= 25 ? expected - 25 : 0;
            estimate = std::clamp(estimate, low, saturating_add(expected, 25));
        }
        // The corrected value is stored, so the next call predicts from it and not from the raw
        // sample.
        next.weather_segment->sample_ms = estimate;
        // Set once and then kept, as segment_offset_ms is counted from it: an estimate of 10175 at
        // 200 ms elapsed gives 9975.
        if (!segment_first_at) segment_first_at = now;
        std::uint64_t elapsed = whole_ms(now - *segment_first_at);
        // Both sides stay below 2^64, so the difference fits once it is clamped to the signed range.
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (estimate >= elapsed)
            segment_offset_ms = static_cast<std::int64_t>(std::min(estimate - elapsed, kMax));
        else
            segment_offset_ms = elapsed - estimate > kMax ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(elapsed - estimate);
    }
    // Comes last, because the prediction above reads the previous world and its instant.
    world = TimedWorld{std::move(next), now};
}

// Expired entries can be pruned here since accept_state treats them like missing ones.
void ClientWorld::handoff(std::uint32_t object, Instant now) {
    std::erase_if(handoffs, [now](const auto& entry) { return now - entry.second >= kHandoffHold; });
    handoffs[object] = now;
    // An empty value means the hold is on but no vl01 has been seen yet.
    vl01_holds[object] = std::nullopt;
    if (auto it = object_states.find(object); it != object_states.end()) it->second.state.vl01.reset();
    if (auto it = object_state_history.find(object); it != object_state_history.end())
        for (TimedState& entry : it->second)
            entry.state.vl01.reset();
}

// Compares with the stored object, so it must run before that is overwritten. Dropping poses and
// marks also drops their sequences, which lets the new owner start at any number.
void ClientWorld::object_changed(std::uint32_t object, std::uint32_t owner, std::uint32_t owner_epoch) {
    auto it = objects.find(object);
    if (it == objects.end() || (it->second.owner == owner && it->second.owner_epoch == owner_epoch)) return;
    object_poses.erase(object);
    poses.erase({Subject::Object, object});
    object_marks.erase(object);
}

// Floored at zero, since the two round trips are measured separately and the ping may be the
// smaller.
std::optional<std::chrono::nanoseconds> ClientWorld::player_delay(std::uint32_t id) const {
    auto ping = ping_rtt.find(id);
    if (ping == ping_rtt.end() || !datagram_rtt) return std::nullopt;
    return std::max(ping->second - *datagram_rtt, std::chrono::nanoseconds(0));
}

// A full table refuses new ids but still updates those it holds, and only to a higher revision.
void ClientWorld::put_thing(const proto::SmallThing& thing) {
    if (!held_enabled || thing.id == 0 || thing.rev == 0 || !thing.prop.is_valid()) return;
    auto it = things.find(thing.id);
    if (it == things.end()) {
        if (things.size() >= kThings) return;
        things.emplace(thing.id, thing);
    } else if (it->second.rev < thing.rev) {
        it->second = thing;
    }
}

// A removal older than the stored revision is ignored.
void ClientWorld::thing_gone(std::uint64_t id, std::uint64_t rev) {
    if (auto it = things.find(id); it != things.end() && it->second.rev <= rev) things.erase(it);
}

void ClientWorld::update_object(proto::NetObject object, Instant now) {
    object_changed(object.id, object.owner, object.owner_epoch);
    auto previous = objects.find(object.id);
    if (previous == objects.end()) {
        if (objects.size() < kObjects) objects.emplace(object.id, std::move(object));
        return;
    }
    // An epoch change alone clears poses and marks through object_changed but starts no handoff.
    bool owner_changed = previous->second.owner != object.owner;
    if (owner_changed) handoff(object.id, now);
    // A ped's tag falls to 0 when its owner changes, and once 0 it stays so through later updates.
    if (object.kind == proto::PedOrVehicle::Ped && (owner_changed || previous->second.tag == 0)) object.tag = 0;
    previous->second = std::move(object);
}

// Holds and sequences go with the object, so a reused id inherits none of them.
void ClientWorld::remove_object(std::uint32_t id) {
    objects.erase(id);
    object_states.erase(id);
    object_poses.erase(id);
    poses.erase({Subject::Object, id});
    object_marks.erase(id);
    object_state_history.erase(id);
    handoffs.erase(id);
    vl01_holds.erase(id);
}

void ClientWorld::look(std::uint32_t id, std::vector<std::uint32_t> items,
                       const std::optional<proto::LookVariants>& variants, Instant now) {
    // A look may come before the player it belongs to; the looks kept stay as many as the players.
    if (!look_items.contains(id) && look_items.size() >= kPlayers) return;
    std::optional<proto::LookVariants> checked;
    // Must read items before they are moved below. If the variants are missing or refused, the old
    // ones are erased, so they never stay beside a newer item list.
    if (variants) checked = proto::check_look_variants(*variants, items);
    if (checked)
        look_variants[id] = std::move(*checked);
    else
        look_variants.erase(id);
    look_items[id] = std::move(items);
    look_at[id] = now;
}

// At the bound a known player is still refreshed; only new ids are refused.
void ClientWorld::add_player(const proto::PlayerInfo& player) {
    if (!players.contains(player.id) && players.size() >= kPlayers) return;
    players[player.id] = player;
}

}  // namespace norv_net::client
