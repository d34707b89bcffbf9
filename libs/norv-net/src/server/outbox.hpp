#pragma once

// The datagrams of a connection that carry states, full poses and object payloads: the newest waiting one of
// each key replaces an older one with exactly the same key, and a task of the outbox's own sends them at a pace
// taken from the connection's congestion window and round trip, so a slow player gets the newest state of each
// thing instead of a backlog, and a burst never overflows the connection's datagram send buffer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/huge_pages.hpp"
#include "proto/datagram.hpp"

namespace norv_net::quic {
class Connection;
}

namespace norv_net::outbox {

// A state datagram: kind 0 for a player's state, 1 for an object's; the marks are the fields that change only on
// discrete events, so a state is replaced only by one with the same marks.
struct StateKey {
    std::uint32_t kind = 0;
    std::uint32_t player = 0;
    std::uint64_t long_a = 0;
    std::uint64_t vehicle_key = 0;
    std::int32_t sp01 = 0;
    std::int16_t vital = 0;
    std::uint16_t flags = 0;
    std::int8_t seat = 0;
    std::uint8_t byte_a = 0;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> vl01;

    bool operator==(const StateKey&) const = default;
};

// Sub 0: a full pose of player `id`; sub 1: a kind-6 datagram about object `id`.
struct PairKey {
    std::uint32_t sub = 0;
    std::uint32_t id = 0;

    bool operator==(const PairKey&) const = default;
};

using OutKey = std::variant<StateKey, PairKey>;

StateKey state_key(std::uint32_t kind, std::uint32_t player, const proto::StateFields& state);

// One datagram shared by every outbox it is pushed into.
using Payload = std::shared_ptr<const Bytes>;

// A payload for a fan-out: the bytes' size and address lie on a cache line of their own, away from the share
// count that the workers of all the receivers write, so that reading them waits for no other core.
Payload make_payload(Bytes bytes);

namespace detail {
struct Shared;
}

// Where forwarded datagrams go: a player's outbox, or what a test records.
class Sink {
public:
    virtual ~Sink() = default;
    // Never fails and never waits; safe from any thread.
    virtual void push(const OutKey& key, Payload payload) = 0;
    // Hints that a push of the key comes soon: a caller that pushes one datagram into many sinks names the one
    // a few places ahead, so that its memory loads while the caller pushes into the others. prefetch() first,
    // then, once its lines had time to arrive, prefetch_queued() for what they point to.
    virtual void prefetch(const OutKey& key) const { (void)key; }
    virtual void prefetch_queued(const OutKey& key) const { (void)key; }
    // Earlier still, and without a call: the sink's first two cache lines, where an outbox keeps what a push
    // and the hints read. Reads nothing.
    void prefetch_self() const {
        __builtin_prefetch(this, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(this) + 64, 1);
    }
};

// Aligned so that the lock and the queue's own fields begin a cache line.
class alignas(64) Outbox final : public Sink {
public:
    static constexpr std::size_t kCapacity = 2048;
    static_assert((kCapacity & (kCapacity - 1)) == 0, "the queue's ring grows by doubling up to the capacity");

    // Starts the task on the connection's executor; `batching` lets the pushes of one burst go out together.
    // The pacing runs on `clock`, which must outlive the task.
    static std::shared_ptr<Outbox> make(quic::Connection connection, std::chrono::milliseconds batching,
                                        const Clock& clock = steady_clock());
    ~Outbox();

    void push(const OutKey& key, Payload payload) override;
    void prefetch(const OutKey& key) const override;
    void prefetch_queued(const OutKey& key) const override;
    std::size_t queued() const;
    // False once the task ended (the connection closed).
    bool running() const;

    // Made by make().
    explicit Outbox(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

private:
    // One cache line each, so that a push that finds or appends an entry waits for one line.
    struct alignas(64) Entry {
        OutKey key;
        Payload payload;
    };
    struct Identity {
        bool pair;
        std::uint32_t a, b;
    };
    // The position of the newest entry of each identity: open addressing in one array of 16-byte slots that grows
    // with the queue (to at most twice its capacity) and never shrinks, so that a push neither allocates nor
    // follows a chain of nodes across the heap, and a probe mostly stays in one cache line. An entry taken off the
    // queue's front keeps its slot, whose position then lies before the front: the task that takes entries would
    // otherwise wait for a line the pushers on other threads just wrote. Such slots go when a new identity needs
    // the room.
    class Index {
    public:
        // The position of the identity's newest entry, which lies before `base` once that entry was taken.
        std::optional<std::uint64_t> find(const Identity& id) const;
        // `base` is the queue's front: the slots of positions before it may be reused.
        void set(const Identity& id, std::uint64_t at, std::uint64_t base);
        // Safe without the lock: it only reads the hints below and asks for a cache line.
        void prefetch(const Identity& id) const;
        // Safe without the lock: the position in the identity's home slot, which may be stale or another's.
        std::optional<std::uint64_t> position_hint(const Identity& id) const;

    private:
        // `word` 0 is a free slot; else the position, the pair flag and a set low bit. It is written atomically,
        // because position_hint() reads it without the lock.
        struct Slot {
            std::uint32_t a = 0, b = 0;
            std::uint64_t word = 0;
        };
        static constexpr std::size_t kNone = SIZE_MAX;
        static std::uint64_t word_of(const Identity& id, std::uint64_t at) {
            return at << 2 | std::uint64_t(id.pair) << 1 | 1;
        }
        static Identity identity_of(const Slot& slot) { return {(slot.word & 2) != 0, slot.a, slot.b}; }
        static std::size_t home_of(const Identity& id, std::size_t mask);
        static void put(Slot& to, const Slot& from);
        std::size_t slot_of(const Identity& id) const;
        void remove(std::size_t hole);
        void forget_before(std::uint64_t base);
        void grow();

        huge_pages::Array<Slot> slots_;
        std::uint32_t mask_ = 0;
        std::uint32_t used_ = 0;
        // The slots and their mask for the hints, written under the lock as the index grows: the slots first, so
        // that a mask read before them never reaches past their end.
        std::atomic<const Slot*> hint_slots_{nullptr};
        std::atomic<std::uint32_t> hint_mask_{0};
        // Earlier, smaller arrays, kept because a hint may still read them.
        std::vector<huge_pages::Array<Slot>> retired_;
    };
    static Identity identity_of(const OutKey& key);
    Entry& at(std::uint64_t position) { return ring_[std::size_t(position) & (ring_size_ - 1)]; }
    void grow_ring();
    Payload take_front_locked();
    struct Taken {
        std::size_t taken;
        std::size_t left;
    };
    template <class Pace>
    Taken take_front(std::span<Payload> out, Pace& pace);
    // Holds the pushes' wakes until the next flush looks at the queue. Returns when the first push since the last
    // look came, or now when none came.
    Clock::time_point hold_wakes();

    // What a push touches lies in the object's first two cache lines, the lock first, so that a push from
    // another thread pulls in two lines.
    mutable std::mutex lock_;
    // Set by the first push since the task last looked: the pushes after it need not wake the task again.
    bool pushed_ = false;
    std::uint32_t queued_ = 0;
    std::uint64_t base_ = 0;
    // The queue, oldest first: a ring whose size, a power of two, grows with the queue up to the capacity; the
    // entry at absolute position p lies at p modulo the size, so the index's positions need no translation.
    huge_pages::Array<Entry> ring_;
    std::uint32_t ring_size_ = 0;
    // For the hints, written under the lock: the ring, its mask, and where the next entry goes.
    std::atomic<std::uint32_t> hint_ring_mask_{0};
    std::atomic<const Entry*> hint_ring_{nullptr};
    std::atomic<const Entry*> hint_back_{nullptr};
    Index index_;
    std::shared_ptr<detail::Shared> shared_;
    // When the push that set `pushed_` came; under the lock. Apart from what every push touches.
    Clock::time_point first_push_{};

    friend struct Task;
};

}  // namespace norv_net::outbox
