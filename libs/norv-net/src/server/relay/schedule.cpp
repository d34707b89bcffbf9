#include "server/relay/schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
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
    std::uint32_t place;      // in the roster: the table's slot for it
    std::uint32_t index = 0;  // by distance, exact among the nearest kRanked
};
// Past this many nearer players no tier of a player depends on its index any more, only on its distance.
constexpr std::size_t kRanked = 24;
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
    std::vector<std::uint32_t> slots;  // of each entry's source
    std::vector<std::uint32_t> order;  // of the near players, by distance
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
    // The near players in number order, as the table keeps them: in a crowd the cells hold most of the zone,
    // whose own list is in that order already.
    std::span<const std::uint32_t> walk = s.players.in_zone(zone);
    if (2 * candidates.size() < walk.size()) {
        std::sort(candidates.begin(), candidates.end());
        walk = candidates;
    }
    std::span<const PlayerTable::Entry> roster = s.players.roster();
    for (std::uint32_t i : walk) {
        const PlayerTable::Entry& e = roster[i];
        if (e.number == self || e.fields.zone != zone || !e.fields.pos) continue;
        float d = distance(*e.fields.pos, at);
        if (d <= kNear) near.players.push_back({e.number, d, i});
    }
    // Distances within the limit are never NaN, so < is a total order here. Only the nearest are ranked.
    std::vector<std::uint32_t>& order = near.order;
    order.resize(near.players.size());
    std::iota(order.begin(), order.end(), 0u);
    auto ranked = order.begin() + std::ptrdiff_t(std::min(order.size(), kRanked));
    std::partial_sort(order.begin(), ranked, order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const NearPlayer &x = near.players[a], &y = near.players[b];
        return std::tie(x.d, x.number) < std::tie(y.d, y.number);
    });
    for (std::size_t k = 0; k < order.size(); ++k)
        near.players[order[k]].index = static_cast<std::uint32_t>(k);
    for (const auto& [id, o] : s.objects) {
        float d = distance(o.pos, at);  // before the owner's lookup: most objects are far
        if (!(d <= kNear) || o.owner == self || s.zone_of(o.owner) != zone) continue;
        bool ped = o.kind == proto::PedOrVehicle::Ped;
        near.objects.push_back({id, d, ped, !ped && (o.tag & kParkedTag) == 0});
    }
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
    near.slots.clear();

    std::size_t close = 0, free_vehicles = 0;
    for (const NearPlayer& n : near.players) close += n.d <= 60;
    for (const NearObject& n : near.objects) free_vehicles += n.free_vehicle;
    std::size_t people = close / 2;  // the people near a crowd of players are shown less often
    for (std::size_t q = 0; q < near.objects.size(); ++q) {
        near.objects[q].index = static_cast<std::uint32_t>(q);
        if (near.objects[q].ped) near.objects[q].rank = static_cast<std::uint32_t>(people++);
    }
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
        near.slots.push_back(n.place);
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
        near.slots.push_back(RelayTable::kNoSlot);
    }
    p.relay.assign(fresh, near.slots);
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
