#include "server/state/player_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace norv_net::server {

namespace {

constexpr double kCellSize = 400;
// Positions past this many cells from the origin fold into the outermost
// cells, which keeps the indexes in range; the caller's measure still decides.
constexpr double kEdge = 1 << 20;

std::int32_t cell_index(double v) {
    double c = std::floor(v / kCellSize);
    if (!(c >= -kEdge)) return static_cast<std::int32_t>(-kEdge);
    return static_cast<std::int32_t>(std::min(c, kEdge));
}

// The sign bit flipped keeps the order of negative and positive indexes.
std::uint64_t pack(std::int32_t x, std::int32_t y) {
    return std::uint64_t(std::uint32_t(x) ^ 0x80000000u) << 32 | (std::uint32_t(y) ^ 0x80000000u);
}

std::optional<std::uint64_t> cell_of(const RosterFields& f) {
    if (!f.pos) return std::nullopt;
    return pack(cell_index((*f.pos)[0]), cell_index((*f.pos)[1]));
}

std::optional<std::uint32_t> seat_of(const RosterFields& f) {
    return f.seated_at ? f.car : std::nullopt;
}

void take_out(std::vector<std::uint32_t>& list, std::uint32_t i) {
    auto it = std::find(list.begin(), list.end(), i);
    *it = list.back();
    list.pop_back();
}

template <class Map>
void take_out(Map& map, typename Map::key_type key, std::uint32_t i) {
    auto it = map.find(key);
    take_out(it->second, i);
    if (it->second.empty()) map.erase(it);
}

}  // namespace

void PlayerTable::refresh(std::uint32_t number) {
    if (stale_) return;  // the whole roster is copied afresh when next read
    auto it = entry_of(number);
    if (it == roster_.end() || it->number != number) return;
    const RosterFields& now = *it->player;
    if (it->fields == now) return;
    // The copy is current before the indexes change: the ages are checked against it.
    RosterFields was = std::exchange(it->fields, now);
    reindex(static_cast<std::uint32_t>(it - roster_.begin()), was, now);
}

void PlayerTable::arrived(std::uint32_t number) {
    arrived_.push_back(number);
    // Past this many a rebuild costs no more than taking each one in.
    if (arrived_.size() > roster_.size()) stale_ = true;
}

// A player taken out leaves the roster at once: its copy is what the indexes hold.
void PlayerTable::forget(std::uint32_t number) {
    if (stale_ || std::erase(arrived_, number) > 0) return;
    auto it = entry_of(number);
    if (it == roster_.end() || it->number != number) return;
    auto i = static_cast<std::uint32_t>(it - roster_.begin());
    unindex(i, it->fields);
    roster_.erase(it);
    numbers_.erase(numbers_.begin() + i);
    if (i < roster_.size()) close_gap(i);
}

std::vector<PlayerTable::Entry>::iterator PlayerTable::entry_of(std::uint32_t number) {
    return roster_.begin() + (std::lower_bound(numbers_.begin(), numbers_.end(), number) - numbers_.begin());
}

// The positions past `i` move down one, as the roster's entries did.
void PlayerTable::close_gap(std::uint32_t i) {
    auto shift = [i](std::vector<std::uint32_t>& list) {
        for (std::uint32_t& j : list)
            j -= j > i ? 1 : 0;
    };
    for (auto& [id, zone] : zones_) {
        shift(zone.members);
        shift(zone.unplaced);
        for (auto& list : zone.cells)
            shift(list);
    }
    for (auto& [car, list] : seated_)
        shift(list);
}

// Newcomers numbered above everyone listed are appended; a number below (a
// player back under the number its key kept) puts the roster out of order,
// and it is built again.
void PlayerTable::fresh() {
    if (!stale_ && !arrived_.empty()) {
        std::sort(arrived_.begin(), arrived_.end());
        stale_ = !roster_.empty() && arrived_.front() < roster_.back().number;
        if (!stale_) {
            for (std::uint32_t number : arrived_)
                append(number, map_.find(number)->second);
            arrived_.clear();
        }
    }
    if (stale_) rebuild();
}

void PlayerTable::rebuild() {
    roster_.clear();
    numbers_.clear();
    zones_.clear();
    seated_.clear();
    relay_ages_.clear();
    relay_aged_ = 0;
    arrived_.clear();
    roster_.reserve(map_.size());
    numbers_.reserve(map_.size());
    for (auto& [number, p] : map_)
        append(number, p);
    std::sort(relay_ages_.begin(), relay_ages_.end());
    stale_ = false;
}

void PlayerTable::append(std::uint32_t number, Player& p) {
    roster_.push_back({number, p, &p});
    numbers_.push_back(number);
    index(static_cast<std::uint32_t>(roster_.size() - 1), p);
}

std::span<const PlayerTable::Entry> PlayerTable::roster() {
    fresh();
#ifndef NDEBUG
    for (const Entry& e : roster_) {
        if (e.fields != static_cast<const RosterFields&>(*e.player)) {
            std::fprintf(stderr, "player table: player %u's roster fields changed without a refresh\n", e.number);
            std::abort();
        }
    }
#endif
    return roster_;
}

std::optional<std::uint32_t> PlayerTable::place_of(std::uint32_t number) {
    fresh();
    auto it = entry_of(number);
    if (it == roster_.end() || it->number != number) return std::nullopt;
    return static_cast<std::uint32_t>(it - roster_.begin());
}

std::span<const std::uint32_t> PlayerTable::in_zone(std::uint32_t zone) {
    fresh();
    auto it = zones_.find(zone);
    if (it == zones_.end()) return {};
    return it->second.members;
}

std::span<const std::uint32_t> PlayerTable::unplaced(std::uint32_t zone) {
    fresh();
    auto it = zones_.find(zone);
    if (it == zones_.end()) return {};
    return it->second.unplaced;
}

void PlayerTable::near(std::uint32_t zone, const proto::Vec3& at, float range, std::vector<std::uint32_t>& out) {
    fresh();
    auto z = zones_.find(zone);
    if (z == zones_.end()) return;
    // A metre more each way covers the rounding of the caller's distances.
    double reach = double(range) + 1;
    std::int32_t x0 = cell_index(at[0] - reach), x1 = cell_index(at[0] + reach);
    std::int32_t y0 = cell_index(at[1] - reach), y1 = cell_index(at[1] + reach);
    const std::vector<Cell>& keys = z->second.cell_keys;
    for (std::int32_t x = x0; x <= x1; ++x) {
        auto k = std::lower_bound(keys.begin(), keys.end(), pack(x, y0));
        for (; k != keys.end() && *k <= pack(x, y1); ++k) {
            const std::vector<std::uint32_t>& list = z->second.cells[std::size_t(k - keys.begin())];
            out.insert(out.end(), list.begin(), list.end());
        }
    }
}

std::span<const std::uint32_t> PlayerTable::seated_in(std::uint32_t car) {
    fresh();
    auto it = seated_.find(car);
    if (it == seated_.end()) return {};
    return it->second;
}

std::uint64_t PlayerTable::zone_version(std::uint32_t zone) {
    fresh();
    auto it = zones_.find(zone);
    return it == zones_.end() ? 0 : it->second.version;
}

const PlayerTable::Entry* PlayerTable::oldest_relay() {
    fresh();
    for (; !relay_ages_.empty(); relay_ages_.pop_front())
        if (const Entry* e = holder(relay_ages_.front())) return e;
    return nullptr;
}

std::optional<PlayerTable::RelayAge> PlayerTable::relay_age(const RosterFields& f, std::uint32_t i) const {
    if (!f.pos) return std::nullopt;
    return RelayAge(f.relay_at.has_value(), f.relay_at.value_or(Instant{}), roster_[i].number);
}

// The listed player whose age this is now, if any.
const PlayerTable::Entry* PlayerTable::holder(const RelayAge& age) {
    auto it = entry_of(std::get<2>(age));
    if (it == roster_.end() || it->number != std::get<2>(age)) return nullptr;
    return relay_age(it->fields, static_cast<std::uint32_t>(it - roster_.begin())) == age ? &*it : nullptr;
}

void PlayerTable::add_relay_age(const RelayAge& age) {
    ++relay_aged_;
    if (stale_ || relay_ages_.empty() || !(age < relay_ages_.back())) {  // a rebuild sorts them at its end
        relay_ages_.push_back(age);
    } else {
        relay_ages_.insert(std::upper_bound(relay_ages_.begin(), relay_ages_.end(), age), age);
    }
    // The ages left behind are dropped all at once when they outnumber the players': the list holds at most
    // twice as many ages as there are players, and a few.
    if (relay_ages_.size() <= 2 * relay_aged_ + 16) return;
    std::erase_if(relay_ages_, [this](const RelayAge& a) { return !holder(a); });
    relay_ages_.erase(std::unique(relay_ages_.begin(), relay_ages_.end()), relay_ages_.end());
}

// The cell's list of players, made empty when the cell had none.
std::vector<std::uint32_t>& PlayerTable::cell_players(Zone& zone, Cell cell) {
    auto at = std::lower_bound(zone.cell_keys.begin(), zone.cell_keys.end(), cell);
    auto k = at - zone.cell_keys.begin();
    if (at == zone.cell_keys.end() || *at != cell) {
        zone.cell_keys.insert(at, cell);
        zone.cells.emplace(zone.cells.begin() + k);
    }
    return zone.cells[std::size_t(k)];
}

void PlayerTable::place(Zone& zone, const RosterFields& f, std::uint32_t i) {
    if (auto c = cell_of(f))
        cell_players(zone, *c).push_back(i);
    else
        zone.unplaced.push_back(i);
}

void PlayerTable::unplace(Zone& zone, const RosterFields& f, std::uint32_t i) {
    auto c = cell_of(f);
    if (!c) {
        take_out(zone.unplaced, i);
        return;
    }
    auto k = std::lower_bound(zone.cell_keys.begin(), zone.cell_keys.end(), *c) - zone.cell_keys.begin();
    take_out(zone.cells[std::size_t(k)], i);
    if (zone.cells[std::size_t(k)].empty()) {
        zone.cell_keys.erase(zone.cell_keys.begin() + k);
        zone.cells.erase(zone.cells.begin() + k);
    }
}

void PlayerTable::index(std::uint32_t i, const RosterFields& f) {
    Zone& zone = zones_[f.zone];
    zone.members.insert(std::lower_bound(zone.members.begin(), zone.members.end(), i), i);
    zone.version = ++versions_;
    place(zone, f, i);
    if (auto age = relay_age(f, i)) add_relay_age(*age);
    if (auto car = seat_of(f)) seated_[*car].push_back(i);
}

void PlayerTable::unindex(std::uint32_t i, const RosterFields& f) {
    auto it = zones_.find(f.zone);
    Zone& zone = it->second;
    zone.members.erase(std::lower_bound(zone.members.begin(), zone.members.end(), i));
    zone.version = ++versions_;
    unplace(zone, f, i);
    if (zone.members.empty()) zones_.erase(it);
    if (relay_age(f, i)) --relay_aged_;
    if (auto car = seat_of(f)) take_out(seated_, *car, i);
}

void PlayerTable::reindex(std::uint32_t i, const RosterFields& was, const RosterFields& now) {
    if (was.zone != now.zone) {
        unindex(i, was);
        index(i, now);
        return;
    }
    if (was.outbox != now.outbox || was.mod_v1 != now.mod_v1) zones_.at(now.zone).version = ++versions_;
    if (cell_of(was) != cell_of(now)) {
        Zone& zone = zones_.at(now.zone);
        unplace(zone, was, i);
        place(zone, now, i);
    }
    if (auto before = relay_age(was, i), after = relay_age(now, i); before != after) {
        if (before) --relay_aged_;
        if (after) add_relay_age(*after);
    }
    if (seat_of(was) != seat_of(now)) {
        if (auto car = seat_of(was)) take_out(seated_, *car, i);
        if (auto car = seat_of(now)) seated_[*car].push_back(i);
    }
}

}  // namespace norv_net::server
