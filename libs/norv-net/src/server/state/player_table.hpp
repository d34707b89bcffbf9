#pragma once

// The admitted players by number. Beside the map it keeps a dense roster in
// number order holding a copy of each player's roster fields, and indexes over
// those copies: the players of each zone, by 400 m grid cell, by car they sit
// in, and by the age of their relay table. The relay looks at only the few
// players a datagram can reach, not at everybody. A player taken out, or let
// in with a number above everyone's, changes them in place: with thousands
// playing, a join or a leave must not build them all again.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/state/player.hpp"

namespace norv_net::server {

class PlayerTable {
public:
    using Map = std::map<std::uint32_t, Player>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    struct Entry {
        std::uint32_t number;
        RosterFields fields;  // as the record had them at its last refresh
        Player* player;
    };

    PlayerTable() = default;
    PlayerTable(const PlayerTable& other) : map_(other.map_) {}
    PlayerTable(PlayerTable&& other) noexcept : map_(std::move(other.map_)) { other.stale_ = true; }
    PlayerTable& operator=(const PlayerTable& other) {
        map_ = other.map_;
        stale_ = true;
        return *this;
    }
    PlayerTable& operator=(PlayerTable&& other) noexcept {
        map_ = std::move(other.map_);
        stale_ = other.stale_ = true;
        return *this;
    }

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

    iterator find(std::uint32_t number) { return map_.find(number); }
    const_iterator find(std::uint32_t number) const { return map_.find(number); }
    bool contains(std::uint32_t number) const { return map_.contains(number); }
    std::size_t count(std::uint32_t number) const { return map_.count(number); }
    Player& at(std::uint32_t number) { return map_.at(number); }
    const Player& at(std::uint32_t number) const { return map_.at(number); }

    // A record added here may have its roster fields set until the roster is
    // next read; any change after that needs a refresh.
    Player& operator[](std::uint32_t number) { return try_emplace(number).first->second; }
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        return inserted(map_.emplace(std::forward<Args>(args)...));
    }
    template <class... Args>
    std::pair<iterator, bool> try_emplace(std::uint32_t number, Args&&... args) {
        return inserted(map_.try_emplace(number, std::forward<Args>(args)...));
    }
    iterator erase(iterator it) {
        forget(it->first);
        return map_.erase(it);
    }
    std::size_t erase(std::uint32_t number) {
        forget(number);
        return map_.erase(number);
    }
    void clear() {
        stale_ = true;
        map_.clear();
    }

    // Takes the player's roster fields into the roster again after they changed.
    void refresh(std::uint32_t number);

    // Every player in number order; valid until a player is added or taken out.
    // Debug builds check every copy against its record here: a change that
    // missed its refresh stops the program.
    std::span<const Entry> roster();

    // The queries below answer with positions in roster(), valid as long as it is.

    // The player's position in roster(), or none: the slot a relay table knows a player source by.
    std::optional<std::uint32_t> place_of(std::uint32_t number);
    // The players of the zone, in number order.
    std::span<const std::uint32_t> in_zone(std::uint32_t zone);
    // The players of the zone without a position, in no order.
    std::span<const std::uint32_t> unplaced(std::uint32_t zone);
    // Appends, in no order, the players of the zone with a position that may
    // lie within `range` of `at`: a superset, the caller measures.
    void near(std::uint32_t zone, const proto::Vec3& at, float range, std::vector<std::uint32_t>& out);
    // The players whose car is `car` and who have a seated_at, in no order.
    std::span<const std::uint32_t> seated_in(std::uint32_t car);
    // Changes whenever a player comes into the zone or leaves it, or a
    // player of the zone changes its outbox or mod_v1.
    std::uint64_t zone_version(std::uint32_t zone);
    // The player with a position whose relay table is the oldest (never built
    // first, ties by number), or none.
    const Entry* oldest_relay();

private:
    // A grid cell's x and y index, packed so that the cells of one x lie together, in the order of y.
    using Cell = std::uint64_t;
    struct Zone {
        std::vector<std::uint32_t> members;
        std::uint64_t version = 0;
        std::vector<std::uint32_t> unplaced;
        // The cells with players, in order, their keys apart: every datagram searches them for the cells it
        // reaches, while only a player that comes into an empty cell or leaves one empty changes them.
        std::vector<Cell> cell_keys;
        std::vector<std::vector<std::uint32_t>> cells;  // in cell_keys' order
    };
    // Players with a position: whether the table was ever built, when, number.
    using RelayAge = std::tuple<bool, Instant, std::uint32_t>;

    std::pair<iterator, bool> inserted(std::pair<iterator, bool> result) {
        if (result.second && !stale_) arrived(result.first->first);
        return result;
    }
    void arrived(std::uint32_t number);
    void forget(std::uint32_t number);
    void fresh();
    void rebuild();
    void append(std::uint32_t number, Player& p);
    std::vector<Entry>::iterator entry_of(std::uint32_t number);
    void close_gap(std::uint32_t i);
    void index(std::uint32_t i, const RosterFields& f);
    void unindex(std::uint32_t i, const RosterFields& f);
    void reindex(std::uint32_t i, const RosterFields& was, const RosterFields& now);
    std::optional<RelayAge> relay_age(const RosterFields& f, std::uint32_t i) const;
    void add_relay_age(const RelayAge& age);
    const Entry* holder(const RelayAge& age);
    static std::vector<std::uint32_t>& cell_players(Zone& zone, Cell cell);
    void place(Zone& zone, const RosterFields& f, std::uint32_t i);
    void unplace(Zone& zone, const RosterFields& f, std::uint32_t i);

    Map map_;
    std::vector<Entry> roster_;
    // roster_'s numbers apart, for the searches by number: they change only when a player comes or goes, while
    // the entries change with every state, each on the core that took it.
    std::vector<std::uint32_t> numbers_;
    std::unordered_map<std::uint32_t, Zone> zones_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> seated_;
    // The ages of the players with a position, in order. A rebuild makes its player the youngest, so nearly
    // every change appends, and a player's age that changed or left stays behind, to be dropped once it comes
    // first (or once such ages outnumber the players').
    std::deque<RelayAge> relay_ages_;
    std::size_t relay_aged_ = 0;  // the players with a position: one age each in relay_ages_ is theirs
    std::uint64_t versions_ = 0;  // the last zone version given
    // Taken into the map since the roster was last read; their fields may
    // still be set, so they are indexed when it is next read.
    std::vector<std::uint32_t> arrived_;
    bool stale_ = true;  // the roster and indexes are built again when next read
};

}  // namespace norv_net::server
