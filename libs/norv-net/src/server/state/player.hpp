#pragma once

// One admitted player as the server state keeps it.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "proto/records.hpp"
#include "server/outbox.hpp"
#include "server/records/fluxer.hpp"
#include "server/state/connection.hpp"
#include "server/state/outbound.hpp"
#include "server/terms.hpp"

namespace norv_net::server {

// A speaker this player heard lately.
struct VoiceHeard {
    std::uint32_t speaker = 0;
    float distance = 0;
    Instant at{};
    bool operator==(const VoiceHeard&) const = default;
};

// The last look a player sent, resent to its zone.
struct Look {
    std::vector<std::uint32_t> items;
    std::optional<proto::LookVariants> variants;
    bool operator==(const Look&) const = default;
};

// The last share tag accepted per category.
enum class ShareCategory { People, Vehicle, ParkedVehicle };
using ShareTags = std::array<std::optional<std::uint32_t>, 3>;

// Position and arrival of the last state sample.
struct LastState {
    proto::Vec3 pos{};
    std::optional<Instant> at;
    bool operator==(const LastState&) const = default;
};

// A source in a receiver's relay schedule: kind 0 a player, 1 an object.
struct RelayKey {
    std::uint32_t kind = 0;
    std::uint32_t id = 0;
    auto operator<=>(const RelayKey&) const = default;
};

// How often one source is forwarded to one receiver. What a state's decision reads comes first and together, so
// that it mostly lies on one cache line of the table's array.
struct RelayEntry {
    std::chrono::nanoseconds state_every{0};
    std::optional<Instant> state_sent_at;
    std::uint8_t skipped = 0;
    std::optional<std::chrono::nanoseconds> pose_every;
    std::optional<Instant> pose_sent_at;
    bool operator==(const RelayEntry&) const = default;
};

// A receiver's relay schedule, its entries sorted by key in one array. Each datagram looks up its source in the
// table of each of its receivers, under the state lock: the entries are also reached by the source's slot (for a
// player, its place in the roster), a dense index that gives the place at once. A slot is only a hint: the key at
// the place it names is checked, and a hint that no longer holds (a player left, and the roster moved) falls back
// to the search of the keys, which sit in an array of their own since the entries change with every datagram
// forwarded, on whichever core sent it.
class RelayTable {
public:
    using value_type = std::pair<RelayKey, RelayEntry>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;
    static constexpr std::uint32_t kNoSlot = 0xffffffff;

    RelayTable() = default;
    // The entries in any order; a key given twice keeps its first entry.
    explicit RelayTable(std::vector<value_type> entries);
    // Replaces the entries with these, sorted by key with no key twice, each with its source's slot (or kNoSlot)
    // in `slots` when given: under the state lock a rebuild allocates nothing once the table has held as many.
    void assign(std::span<const value_type> sorted, std::span<const std::uint32_t> slots = {});

    iterator find(const RelayKey& key);
    const_iterator find(const RelayKey& key) const;
    // The same, by the source's slot first.
    iterator find(const RelayKey& key, std::uint32_t slot) {
        if (slot < by_slot_.size()) {
            std::uint32_t place = by_slot_[slot];
            if (place != 0 && place <= entries_.size() && entries_[place - 1].first == key)
                return entries_.begin() + (place - 1);
        }
        return search(key, slot);
    }
    // Hints for a pass that finds one source by its slot in many receivers' tables: each names what the
    // next reads of a table a few receivers ahead, so that their memory loads meanwhile. First the table's own
    // fields, then the slot's place (which reads those), then the entry's lines (which read the place). Always
    // inlined: a call that only hints has no effect the optimiser sees, and it drops the call.
    [[gnu::always_inline]] void prefetch_self() const {
        __builtin_prefetch(&entries_);
        __builtin_prefetch(&by_slot_);
    }
    [[gnu::always_inline]] void prefetch_place(std::uint32_t slot) const {
        if (slot < by_slot_.size()) __builtin_prefetch(&by_slot_[slot]);
    }
    [[gnu::always_inline]] void prefetch_entry(std::uint32_t slot) const {
        if (slot >= by_slot_.size()) return;
        std::uint32_t place = by_slot_[slot];
        if (place == 0 || place > entries_.size()) return;
        const auto* entry = reinterpret_cast<const char*>(&entries_[place - 1]);
        __builtin_prefetch(entry, 1);
        __builtin_prefetch(entry + sizeof(value_type) - 1, 1);
    }
    // Adds the entry unless the key has one; where the key's entry is, and whether it was added.
    std::pair<iterator, bool> try_emplace(const RelayKey& key, const RelayEntry& entry, std::uint32_t slot = kNoSlot);
    RelayEntry& operator[](const RelayKey& key) { return try_emplace(key, {}).first->second; }
    // Throws std::out_of_range for a key without an entry.
    const RelayEntry& at(const RelayKey& key) const;
    RelayEntry& at(const RelayKey& key) { return const_cast<RelayEntry&>(std::as_const(*this).at(key)); }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The entries alone: the slots are hints, not part of the schedule.
    bool operator==(const RelayTable& other) const { return entries_ == other.entries_; }

private:
    void key_entries();
    void remember(std::uint32_t slot, std::size_t place);
    // find's way when the slot names no place: the search, and the slot remembered.
    iterator search(const RelayKey& key, std::uint32_t slot);

    std::vector<RelayKey> keys_;  // entries_' keys, in the same order
    std::vector<value_type> entries_;
    std::vector<std::uint32_t> by_slot_;  // by a source's slot, its entry's place + 1; 0 for none
};

// The last population message sent to a player.
struct PopulationSent {
    std::optional<std::uint32_t> leader;
    std::uint32_t followers = 0;
    bool operator==(const PopulationSent&) const = default;
};

// A player's life as the small-things rules see it.
enum class Life : std::uint8_t { Waiting = 0, Alive = 1, Dead = 2 };

inline constexpr std::int8_t kNoSeat = -128;

// What the relay reads of every player for every datagram. The table of
// players keeps a copy of these in its dense roster: whoever changes them in a
// record that is in the table refreshes that copy (PlayerTable::refresh).
struct RosterFields {
    std::optional<proto::Vec3> pos;
    std::optional<Instant> relay_at;
    std::optional<Instant> seated_at;
    std::optional<std::uint32_t> car;
    std::uint32_t zone = 0;
    bool street = false;
    std::uint32_t mod_v1 = 0;
    std::shared_ptr<outbox::Sink> outbox;
    bool operator==(const RosterFields&) const = default;
};

// The player as the welcomes of other games list it: made with the record and never changed after, so that a
// welcome made under the state lock shares it instead of copying it, and adds up the lengths instead of encoding.
struct Listing {
    proto::PlayerInfo info;
    std::optional<std::size_t> encoded_size;  // none when the info cannot be encoded
};
std::shared_ptr<const Listing> make_listing(const proto::PlayerInfo& info);
// The listing of a record that admission has not yet filled in: shared, as it never changes.
const std::shared_ptr<const Listing>& no_listing();

struct Player : RosterFields {
    // Beside the zone: each join and leave reads these of every player.
    session::OutboundSender outbound;
    // Who the player is to everyone else: given at admission and not changed after.
    std::shared_ptr<const Listing> listing = no_listing();
    bool joined = false;

    RelayTable relay;

    std::optional<std::map<std::uint64_t, std::uint64_t>> things_view;  // item id to the rev last sent
    std::uint64_t street_session = 0;  // meaningful only with street
    std::string hello_key;             // the key exactly as the hello gave it
    std::vector<std::uint32_t> voice_channels;  // at most 8
    std::vector<VoiceHeard> voice_heard;        // at most 8
    std::optional<fluxer::Account> account;
    std::optional<Look> look;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> step_pair_1;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> step_pair_2;
    std::optional<Instant> alive_since;
    std::uint32_t state_word = 0;
    bool free_roam = false;
    bool story_mode = false;  // the game's last mode event said story mode: exactly one value, true
    std::optional<std::int32_t> seq;
    ShareTags share_tags{};
    std::optional<std::uint32_t> build;
    Instant joined_at{};
    std::optional<Instant> keyframe_at;
    std::optional<Instant> driving_at;
    std::optional<Instant> voice_window_at;
    std::uint32_t voice_window_count = 0;
    std::optional<Instant> mark_window_at;
    std::uint32_t mark_count = 0;
    std::uint32_t drove = 0;
    std::optional<Instant> drove_at;
    LastState last_state;
    std::uint64_t vehicle = 0;
    bool driver = false;
    std::int8_t seat = 0;
    std::optional<Instant> vehicle_at;
    std::optional<outbox::StateKey> forwarded;  // nothing until the first state
    ConnectionHandle connection;
    std::uint64_t connection_id = 0;
    std::uint64_t connection_serial = 0;  // the admission's count, so no two connections share it
    std::uint64_t zone_epoch = 1;
    std::uint64_t page_seq = 0;
    std::optional<PopulationSent> population_sent;  // nothing: never sent
    std::uint32_t last_request = 0;
    float heading = 0;
    bool outfits = false;
    bool wideband = false;
    bool on_foot = false;
    bool alive = false;
    Life life = Life::Waiting;
    std::int8_t car_seat = kNoSeat;
    std::uint8_t voice_mode = 1;  // 0 whisper, 1 normal, 2 shout

    // Whole records are never compared; == of the base would compare only its fields.
    bool operator==(const Player&) const = delete;

    const proto::PlayerInfo& info() const { return listing->info; }
    void set_info(const proto::PlayerInfo& info) { listing = make_listing(info); }

    // Neither side has closed the player's connection yet.
    bool connected() const;
    // Whether the invitation command's "on" may invite the player: a verified
    // key whose connection is still open.
    bool is_invitable() const;
};

}  // namespace norv_net::server
