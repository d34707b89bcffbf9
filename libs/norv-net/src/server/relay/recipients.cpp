/*
 * Picks the receivers of poses, states and marks in two steps: a cheap lookup yields a superset of
 * the zone's players, then each candidate is checked for zone, distance and seat. Poses and states
 * are also paced per receiver through its relay table, so both paths bring the due tables up to
 * date before reading any entry, then write send times back into them. State keyframes bypass
 * pacing and can be handed over as one shared list for the zone. Marks use no relay table; a count
 * on the sender's record limits them instead.
 */
#include "server/relay/recipients.hpp"

#include <algorithm>
#include <span>

#include "server/relay/schedule.hpp"

namespace norv_net::server::relay {

namespace {

using namespace std::chrono_literals;

// Both ranges agree with schedule.cpp, which gives no pose interval past 150 and keeps sources up
// to 400 away in a table.
constexpr float kPoseRange = 150;
constexpr float kStateRange = 400;

// The square root is taken only near the edge, where its rounding decides.
bool beyond(const RosterFields& r, const proto::Vec3& from, float range) {
    // A receiver without a position is never beyond. For a range of 400 the first test rejects at
    // a squared distance above 161600, about 402, without a root. The negated comparison makes a
    // NaN distance count as beyond.
    return r.pos && (squared_distance(*r.pos, from) > range * range * 1.01f || !(distance(*r.pos, from) <= range));
}

bool younger_than(const std::optional<Instant>& at, Instant now, Clock::duration span) {
    // Something never sent is not younger, so the first one always passes. An age equal to the
    // span passes too.
    return at && elapsed(*at, now) < span;
}

// From the roster's copy: the record's first lines change with each of its own states.
void add(std::vector<Receiver>& out, const RosterFields& r, std::uint32_t compact_bit) {
    if (r.outbox) out.push_back({r.outbox.get(), (r.mod_v1 & compact_bit) != 0});
}

constexpr std::uint32_t kCompactPoses = 8;
constexpr std::uint32_t kCompactStates = 16;

// The players of the zone a source at `from` may reach within `range`, with
// those no distance cuts off (no position, or seated in the source vehicle),
// in number order. A superset: the caller measures.
std::span<const std::uint32_t> reachable(PlayerTable& players, std::uint32_t zone, const proto::Vec3& from,
                                         float range, std::optional<std::uint32_t> car) {
    // The result points either into this buffer or into the table's own list, so it must be used
    // up before the next call on the same thread.
    thread_local std::vector<std::uint32_t> out;
    out.clear();
    players.near(zone, from, range, out);
    std::span<const std::uint32_t> unplaced = players.unplaced(zone);
    // In a crowd the cells hold most of the zone: its own list, in order already, spares the sort.
    std::span<const std::uint32_t> everyone = players.in_zone(zone);
    // With 30 found, 5 unplaced and 70 in the zone, 2 * 35 reaches 70 and the whole list is
    // returned, far players included.
    if (2 * (out.size() + unplaced.size()) >= everyone.size()) return everyone;
    out.insert(out.end(), unplaced.begin(), unplaced.end());
    if (car) {
        // This lookup is not limited to the zone, which is one reason the callers check each
        // candidate's zone again.
        std::span<const std::uint32_t> seated = players.seated_in(*car);
        out.insert(out.end(), seated.begin(), seated.end());
    }
    std::sort(out.begin(), out.end());
    // A player seated in the vehicle is often near it as well and so is listed twice; left in, the
    // duplicate would get the datagram twice. This relies on the sort above.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A player source's slot in the receivers' tables.
std::uint32_t slot_of(PlayerTable& players, Source kind, std::uint32_t id) {
    // The slot is the source's place in the roster, as rebuild stores it with a player's entry.
    // Objects have none and are found by key alone.
    if (kind != Source::Player) return RelayTable::kNoSlot;
    return players.place_of(id).value_or(RelayTable::kNoSlot);
}

// How far ahead of its find a receiver's table is named: each step reads what the one before it asked for (the
// record's table, then the slot's place in it), so that the entry, which no cache holds in a crowd, is on its
// way several receivers before the find reaches it.
constexpr std::size_t kTableAhead = 12;
constexpr std::size_t kPlaceAhead = 8;
constexpr std::size_t kEntryAhead = 4;

// Always inlined, as the hints are.
[[gnu::always_inline]] inline void look_ahead(std::span<const PlayerTable::Entry> roster,
                                              std::span<const std::uint32_t> candidates, std::size_t i,
                                              std::uint32_t slot) {
    if (slot == RelayTable::kNoSlot) return;
    const std::size_t n = candidates.size();
    // Candidate 12 has its table named at step 0, its place at step 4 and its entry at step 8, and
    // is read at step 12.
    if (i + kTableAhead < n) roster[candidates[i + kTableAhead]].player->relay.prefetch_self();
    if (i + kPlaceAhead < n) roster[candidates[i + kPlaceAhead]].player->relay.prefetch_place(slot);
    if (i + kEntryAhead < n) roster[candidates[i + kEntryAhead]].player->relay.prefetch_entry(slot);
}

}  // namespace

// Built again only after the zone changed.
const std::shared_ptr<const ZoneReceivers>& zone_receivers(ServerState& s, std::uint32_t zone) {
    std::uint64_t version = s.players.zone_version(zone);
    auto& [built, list] = s.zone_receivers[zone];
    // A zone asked for the first time has no list yet, so the version alone cannot decide. A
    // changed zone gets a new list rather than an edit of the old one, which leaves earlier
    // holders undisturbed.
    if (list && built == version) return list;
    auto fresh = std::make_shared<ZoneReceivers>();
    std::span<const PlayerTable::Entry> roster = s.players.roster();
    for (std::uint32_t i : s.players.in_zone(zone)) {
        const RosterFields& f = roster[i].fields;
        if (!f.outbox) continue;
        // The three vectors grow together: an index found in numbers is later used as `except` on
        // receivers.
        fresh->numbers.push_back(roster[i].number);
        fresh->receivers.push_back({f.outbox.get(), (f.mod_v1 & kCompactStates) != 0});
        fresh->outboxes.push_back(f.outbox);
    }
    built = version;
    list = std::move(fresh);
    return list;
}

void pose_targets(ServerState& s, Source kind, std::uint32_t id, const proto::Vec3& from, Sender sender,
                  Instant now, std::vector<Receiver>& out) {
    std::uint32_t zone = sender.zone;
    RelayKey key{static_cast<std::uint32_t>(kind), id};
    // A rebuild replaces a receiver's whole table, so it has to come before any entry is looked
    // up.
    refresh_schedules(s, now);
    const std::uint32_t slot = slot_of(s.players, kind, id);
    std::span<const PlayerTable::Entry> roster = s.players.roster();
    std::span<const std::uint32_t> candidates = reachable(s.players, zone, from, kPoseRange, std::nullopt);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        look_ahead(roster, candidates, c, slot);
        const PlayerTable::Entry& p = roster[candidates[c]];
        const RosterFields& f = p.fields;
        if (p.number == sender.number || f.zone != zone || beyond(f, from, kPoseRange)) continue;
        RelayTable& relay = p.player->relay;
        auto found = relay.find(key, slot);
        // Storing the default entry gives the send time somewhere to live; without it every pose
        // of a new source would go out until the next rebuild.
        if (found == relay.end()) found = relay.try_emplace(key, default_entry(), slot).first;
        RelayEntry& e = found->second;
        // No interval means this receiver gets no poses of the source. At 115 ms, after a pose
        // sent at 0, one at 100 is dropped for good and one at 120 goes; the next is due at 235,
        // counted from the actual send.
        if (!e.pose_every || younger_than(e.pose_sent_at, now, *e.pose_every)) continue;
        e.pose_sent_at = now;
        add(out, f, kCompactPoses);
    }
}

void player_state_targets(ServerState& s, Player& p, std::uint32_t sender, const proto::StateFields& sample,
                          Instant now, std::vector<Receiver>& out, WholeZone* whole_zone) {
    bool keyframe = whole_second_old(p.keyframe_at, now);
    if (keyframe) {
        p.keyframe_at = now;
        if (p.alive_since) {
            // The older pair is saved before the newer one is overwritten, so the record holds the
            // values of two successive keyframes.
            p.step_pair_2 = p.step_pair_1;
            p.step_pair_1 = std::pair(p.state_word, sample.seq);
        }
    }
    // The comparison is with the last state that came through here, not with what each receiver
    // last got. That suffices because a changed state is never held back by the pacing.
    outbox::StateKey fields = outbox::state_key(static_cast<std::uint32_t>(Source::Player), sender, sample);
    bool changed = p.forwarded != fields;
    p.forwarded = fields;
    state_targets(s, Source::Player, sender, sample.pos, {sender, p.zone}, changed, keyframe, now, out, whole_zone);
}

void state_targets(ServerState& s, Source kind, std::uint32_t id, const proto::Vec3& from, Sender sender,
                   bool changed, bool keyframe, Instant now, std::vector<Receiver>& out, WholeZone* whole_zone) {
    std::uint32_t zone = sender.zone;
    bool street = false, vehicle = false;
    if (kind == Source::Object) {
        if (auto o = s.objects.find(id); o != s.objects.end()) {
            street = o->second.street.has_value();
            vehicle = o->second.kind == proto::PedOrVehicle::Vehicle;
        }
    }
    RelayKey key{static_cast<std::uint32_t>(kind), id};
    refresh_schedules(s, now);
    // A street object's keyframe cannot use the shared list, which also holds players without the
    // street flag; it takes the loop below.
    if (keyframe && !street && whole_zone) {
        const std::shared_ptr<const ZoneReceivers>& zone_list = zone_receivers(s, zone);
        const std::vector<std::uint32_t>& numbers = zone_list->numbers;
        // The numbers are ascending, so a binary search works: with 3, 7, 9 and sender 7, `except`
        // becomes 1. A sender without an outbox is not listed, and `except` stays as the caller
        // passed it.
        auto self = std::lower_bound(numbers.begin(), numbers.end(), sender.number);
        whole_zone->zone = zone_list;
        if (self != numbers.end() && *self == sender.number) whole_zone->except = std::size_t(self - numbers.begin());
        return;
    }
    const std::uint32_t slot = slot_of(s.players, kind, id);
    std::span<const PlayerTable::Entry> roster = s.players.roster();
    // A keyframe goes to the whole zone; otherwise only those near enough or seated in the vehicle count.
    std::span<const std::uint32_t> candidates =
        keyframe ? s.players.in_zone(zone)
                 : reachable(s.players, zone, from, kStateRange, vehicle ? std::optional(id) : std::nullopt);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (!keyframe) look_ahead(roster, candidates, c, slot);
        const PlayerTable::Entry& p = roster[candidates[c]];
        const RosterFields& f = p.fields;
        if (p.number == sender.number || f.zone != zone || (street && !f.street)) continue;
        // Whoever sits in the vehicle gets all of it, wherever it is.
        bool seated = vehicle && f.car == id && under_2s_old(f.seated_at, now);
        if (seated || keyframe) {
            add(out, f, kCompactStates);
            continue;
        }
        if (beyond(f, from, kStateRange)) continue;
        RelayTable& relay = p.player->relay;
        auto entry = relay.find(key, slot);
        // Unlike for poses, no entry is added: until a rebuild lists the source, every state of it
        // goes out.
        if (entry == relay.end()) {
            add(out, f, kCompactStates);
            continue;
        }
        RelayEntry& e = entry->second;
        if (!changed) {
            // An unchanged state is held back only while both the count and the interval allow it.
            // At 135 ms with states every 30 ms, one goes at 0, those at 30 and 60 are skipped,
            // and the one at 90 goes because the allowance of 2 is spent.
            int allowance = e.state_every >= 135ms ? 2 : e.state_every >= 85ms ? 1 : 0;
            if (e.skipped < allowance && younger_than(e.state_sent_at, now, e.state_every)) {
                ++e.skipped;
                continue;
            }
        }
        e.state_sent_at = now;
        e.skipped = 0;
        add(out, f, kCompactStates);
    }
}

std::optional<MarkTargets> mark_targets(ServerState& s, std::uint32_t sender, const ConnectionHandle& connection,
                                        std::uint8_t sub_kind, std::uint32_t value, Instant now) {
    auto found = s.players.find(sender);
    // The connection must match too, so a mark from another connection under the same number is
    // dropped.
    if (found == s.players.end() || found->second.connection != connection) return std::nullopt;
    Player& p = found->second;
    // The window opens with its first mark and admits 24; the 25th is refused. Marks refused
    // further down have already been counted.
    if (whole_second_old(p.mark_window_at, now)) {
        p.mark_window_at = now;
        p.mark_count = 1;
    } else if (++p.mark_count > 24) {
        return std::nullopt;
    }

    MarkTargets out;
    proto::Vec3 from;
    bool street = false;
    if (p.vehicle_at && p.driver && sub_kind != 1) {
        // A driver's mark is measured from the sender's own position, and `value` is not read on
        // this path.
        if (p.seat != -1 || !p.pos) return std::nullopt;
        from = *p.pos;
        out.id = sender;
    } else if (sub_kind == 1) {
        auto o = s.objects.find(value);
        // A mark about a vehicle is accepted only from that vehicle's current owner.
        if (o == s.objects.end() || o->second.kind != proto::PedOrVehicle::Vehicle || o->second.owner != sender)
            return std::nullopt;
        from = o->second.pos;
        street = o->second.street.has_value();
        out.kind = Source::Object;
        out.id = value;
        out.owner_epoch = o->second.owner_epoch;
    } else {
        return std::nullopt;
    }

    std::span<const PlayerTable::Entry> roster = s.players.roster();
    for (std::uint32_t i : reachable(s.players, p.zone, from, kStateRange,
                                     out.kind == Source::Object ? std::optional(out.id) : std::nullopt)) {
        const PlayerTable::Entry& r = roster[i];
        const RosterFields& f = r.fields;
        if (r.number == sender || f.zone != p.zone || (street && !f.street)) continue;
        bool seated = out.kind == Source::Object && f.car == out.id && under_2s_old(f.seated_at, now);
        // Marks go by connection, so a receiver without an outbox is included here.
        if (seated || !beyond(f, from, kStateRange)) out.to.push_back(r.player->connection);
    }
    return out;
}

}  // namespace norv_net::server::relay
