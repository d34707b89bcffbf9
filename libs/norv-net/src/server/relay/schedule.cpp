#include "server/relay/schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace norv_net::server::relay {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr float kNear = 400;
constexpr std::uint32_t kParkedTag = 0x80000000;

struct NearPlayer {
    std::uint32_t number;
    float d;
    std::uint32_t index = 0;  // by distance
};
struct NearObject {
    std::uint32_t id;
    float d;
    bool ped;
    bool free_vehicle;        // neither a ped nor parked
    std::uint32_t index = 0;  // free vehicles first, then by distance
    std::uint32_t rank = 0;   // a ped's, among the people near
};

// The working lists of one rebuild, kept between rebuilds to spare allocations.
struct Near {
    std::vector<NearPlayer> players;
    std::vector<NearObject> objects;
    std::vector<RelayTable::value_type> entries;
};

bool had_poses(const RelayEntry* old) { return old && old->pose_every; }

RelayEntry carried_over(const RelayEntry* old) {
    RelayEntry e;
    if (old) {
        e.pose_sent_at = old->pose_sent_at;
        e.state_sent_at = old->state_sent_at;
        e.skipped = old->skipped;
    }
    return e;
}

// The old table's entries, looked up by keys in their order.
class OldEntries {
public:
    explicit OldEntries(const RelayTable& table) : at_(table.begin()), end_(table.end()) {}
    const RelayEntry* find(RelayKey key) {
        while (at_ != end_ && at_->first < key)
            ++at_;
        return at_ != end_ && at_->first == key ? &at_->second : nullptr;
    }

private:
    RelayTable::const_iterator at_, end_;
};

void gather(ServerState& s, std::uint32_t self, std::uint32_t zone, const proto::Vec3& at, Near& near) {
    near.players.clear();
    near.objects.clear();
    thread_local std::vector<std::uint32_t> candidates;
    candidates.clear();
    s.players.near(zone, at, kNear, candidates);
    std::span<const PlayerTable::Entry> roster = s.players.roster();
    for (std::uint32_t i : candidates) {
        const PlayerTable::Entry& e = roster[i];
        if (e.number == self || e.fields.zone != zone || !e.fields.pos) continue;
        float d = distance(*e.fields.pos, at);
        if (d <= kNear) near.players.push_back({e.number, d});
    }
    for (const auto& [id, o] : s.objects) {
        float d = distance(o.pos, at);  // before the owner's lookup: most objects are far
        if (!(d <= kNear) || o.owner == self || s.zone_of(o.owner) != zone) continue;
        bool ped = o.kind == proto::PedOrVehicle::Ped;
        near.objects.push_back({id, d, ped, !ped && (o.tag & kParkedTag) == 0});
    }
    // Distances within the limit are never NaN, so < is a total order here.
    std::sort(near.players.begin(), near.players.end(),
              [](const NearPlayer& a, const NearPlayer& b) { return std::tie(a.d, a.number) < std::tie(b.d, b.number); });
    std::sort(near.objects.begin(), near.objects.end(), [](const NearObject& a, const NearObject& b) {
        return std::make_tuple(!a.free_vehicle, a.d, a.id) < std::make_tuple(!b.free_vehicle, b.d, b.id);
    });
}

// The tiers go by the order of distance; the table by key, which is how the old entries are walked beside.
void rebuild(Player& p, Near& near, Instant now) {
    p.relay_at = now;
    OldEntries old(p.relay);
    std::vector<RelayTable::value_type>& fresh = near.entries;
    fresh.clear();

    std::size_t close = 0, free_vehicles = 0;
    for (const NearPlayer& n : near.players) close += n.d <= 60;
    for (const NearObject& n : near.objects) free_vehicles += n.free_vehicle;
    for (std::size_t i = 0; i < near.players.size(); ++i)
        near.players[i].index = static_cast<std::uint32_t>(i);
    std::size_t people = close / 2;  // the people near a crowd of players are shown less often
    for (std::size_t q = 0; q < near.objects.size(); ++q) {
        near.objects[q].index = static_cast<std::uint32_t>(q);
        if (near.objects[q].ped) near.objects[q].rank = static_cast<std::uint32_t>(people++);
    }
    std::sort(near.players.begin(), near.players.end(),
              [](const NearPlayer& a, const NearPlayer& b) { return a.number < b.number; });
    std::sort(near.objects.begin(), near.objects.end(),
              [](const NearObject& a, const NearObject& b) { return a.id < b.id; });

    for (const NearPlayer& n : near.players) {
        float d = n.d;
        std::size_t i = n.index;
        RelayKey key{0, n.number};
        const RelayEntry* o = old.find(key);
        RelayEntry e = carried_over(o);
        std::size_t cap = had_poses(o) ? 24 : 20;
        if (i <= 3 && d <= 40)
            e.pose_every = 0ms;
        else if (i <= 9 && d <= 60)
            e.pose_every = 70ms;
        else if (d <= 150 && i < cap)
            e.pose_every = 115ms;
        e.state_every = d > 150 ? nanoseconds(135ms) : d > 60 || i >= 20 ? nanoseconds(85ms) : 0ns;
        fresh.emplace_back(key, e);
    }

    for (const NearObject& n : near.objects) {
        float d = n.d;
        std::size_t q = n.index;
        RelayKey key{1, n.id};
        const RelayEntry* o = old.find(key);
        RelayEntry e = carried_over(o);
        if (n.ped) {
            std::size_t rank = n.rank;
            std::size_t cap = had_poses(o) ? 16 : 12;
            if (rank <= 1 && d <= 40)
                e.pose_every = 0ms;
            else if (rank <= 5 && d <= 60)
                e.pose_every = 70ms;
            else if (d <= 150 && rank < cap)
                e.pose_every = 115ms;
        }
        if (free_vehicles <= 16 && n.free_vehicle)
            e.state_every = d > 150 ? nanoseconds(85ms) : 0ns;
        else
            e.state_every = d > 150 ? nanoseconds(135ms) : d > 60 || q >= 40 ? nanoseconds(85ms) : 0ns;
        fresh.emplace_back(key, e);
    }
    p.relay.assign(fresh);
}

}  // namespace

RelayEntry default_entry() {
    RelayEntry e;
    e.pose_every = 115ms;
    return e;
}

void refresh_schedules(ServerState& s, Instant now) {
    thread_local Near near;
    // A rebuild makes its player the youngest, so this ends at the first one not due.
    while (const PlayerTable::Entry* p = s.players.oldest_relay()) {
        if (p->fields.relay_at && elapsed(*p->fields.relay_at, now) < kRebuildEvery) break;
        gather(s, p->number, p->fields.zone, *p->fields.pos, near);
        rebuild(*p->player, near, now);
        s.players.refresh(p->number);
    }
}

}  // namespace norv_net::server::relay
