/*
 * Implements a receiver's relay schedule and a few helpers of the player record. RelayTable keeps
 * keys_ and entries_ in step, sorted by key, so a place found by binary search in one is valid in
 * the other. by_slot_ maps a source's slot to such a place; search, try_emplace and assign fill it
 * in through remember. Whatever moves entries must therefore update all three.
 */
#include "server/state/player.hpp"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "proto/json_write.hpp"

namespace norv_net::server {

RelayTable::RelayTable(std::vector<value_type> entries) : entries_(std::move(entries)) {
    // Stable, so that among equal keys the first one given stays in front, which is the one
    // std::unique keeps.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    auto same_key = [](const value_type& a, const value_type& b) { return a.first == b.first; };
    entries_.erase(std::unique(entries_.begin(), entries_.end(), same_key), entries_.end());
    key_entries();
}

void RelayTable::assign(std::span<const value_type> sorted, std::span<const std::uint32_t> slots) {
    assert(std::adjacent_find(sorted.begin(), sorted.end(), [](const value_type& a, const value_type& b) {
               return !(a.first < b.first);
           }) == sorted.end());
    assert(slots.empty() || slots.size() == sorted.size());
    entries_.assign(sorted.begin(), sorted.end());
    key_entries();
    // Old hints name places in the old entries. They are zeroed rather than cleared, so the vector
    // keeps its size and remember seldom has to grow it.
    std::fill(by_slot_.begin(), by_slot_.end(), 0);
    for (std::size_t i = 0; i < slots.size(); ++i)
        remember(slots[i], i);
}

void RelayTable::key_entries() {
    keys_.clear();
    keys_.reserve(entries_.size());
    for (const value_type& e : entries_)
        keys_.push_back(e.first);
}

void RelayTable::remember(std::uint32_t slot, std::size_t place) {
    if (slot == kNoSlot) return;
    if (slot >= by_slot_.size()) by_slot_.resize(std::size_t(slot) + 1, 0);
    // Stored as place + 1, since 0 means none: the entry at index 0 is kept as 1.
    by_slot_[slot] = static_cast<std::uint32_t>(place + 1);
}

RelayTable::iterator RelayTable::find(const RelayKey& key) {
    // The const search does the work, and its offset from the start is turned into a mutable
    // iterator.
    return entries_.begin() + (std::as_const(*this).find(key) - entries_.cbegin());
}

RelayTable::const_iterator RelayTable::find(const RelayKey& key) const {
    auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
    return at != keys_.end() && *at == key ? entries_.begin() + (at - keys_.begin()) : entries_.end();
}

RelayTable::iterator RelayTable::search(const RelayKey& key, std::uint32_t slot) {
    auto found = find(key);
    if (found != entries_.end()) remember(slot, std::size_t(found - entries_.begin()));
    return found;
}

std::pair<RelayTable::iterator, bool> RelayTable::try_emplace(const RelayKey& key, const RelayEntry& entry,
                                                              std::uint32_t slot) {
    auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
    // Taken as an index now, because the insert into keys_ invalidates `at`.
    auto i = at - keys_.begin();
    if (at != keys_.end() && *at == key) {
        remember(slot, std::size_t(i));
        return {entries_.begin() + i, false};
    }
    keys_.insert(at, key);
    // The places past the new entry moved up one.
    for (std::uint32_t& place : by_slot_)
        place += place > std::uint32_t(i) ? 1 : 0;
    // Must follow the shift, which would otherwise move this hint too. With i = 1, a stored 1
    // stays, a stored 2 becomes 3, and the new entry is then stored as 2.
    remember(slot, std::size_t(i));
    return {entries_.insert(entries_.begin() + i, {key, entry}), true};
}

const RelayEntry& RelayTable::at(const RelayKey& key) const {
    auto found = find(key);
    if (found == entries_.end()) throw std::out_of_range("no relay entry for the key");
    return found->second;
}

std::shared_ptr<const Listing> make_listing(const proto::PlayerInfo& info) {
    proto::JsonWriter w;
    // The JSON is written just to learn its length; the text itself is thrown away, and a failed
    // write leaves the size empty.
    proto::write_json(w, info);
    std::optional<std::size_t> size;
    if (!w.failed()) size = w.size();
    return std::make_shared<const Listing>(Listing{info, size});
}

const std::shared_ptr<const Listing>& no_listing() {
    static const std::shared_ptr<const Listing> none = make_listing({});
    return none;
}

// A record that has no connection yet counts as not connected.
bool Player::connected() const { return connection && !connection->close_info(); }

bool Player::is_invitable() const { return !proto::is_guest_key(info().key) && connected(); }

}  // namespace norv_net::server
