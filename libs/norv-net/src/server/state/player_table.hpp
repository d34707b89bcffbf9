#pragma once

// The admitted players by number. Beside the map it keeps a dense list of the
// players in number order: the relay walks everybody for every datagram, and
// a vector of pointers is walked far faster than the map's nodes.

#include <cstdint>
#include <map>
#include <span>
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
        stale_ = true;
        return map_.erase(it);
    }
    std::size_t erase(std::uint32_t number) {
        stale_ = true;
        return map_.erase(number);
    }
    void clear() {
        stale_ = true;
        map_.clear();
    }

    // Every player in number order; valid until a player is added or taken out.
    std::span<const Entry> roster() {
        if (stale_) {
            roster_.clear();
            roster_.reserve(map_.size());
            for (auto& [number, p] : map_)
                roster_.push_back({number, &p});
            stale_ = false;
        }
        return roster_;
    }

private:
    std::pair<iterator, bool> inserted(std::pair<iterator, bool> result) {
        stale_ = stale_ || result.second;
        return result;
    }

    Map map_;
    std::vector<Entry> roster_;
    bool stale_ = true;
};

}  // namespace norv_net::server
