#pragma once

// The datagrams of a connection that carry states, full poses and object payloads: the newest waiting one of
// each key replaces an older one with exactly the same key, and a task of the outbox's own sends them at a pace
// taken from the connection's congestion window and round trip, so a slow player gets the newest state of each
// thing instead of a backlog, and a burst never overflows the connection's datagram send buffer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "bytes.hpp"
#include "clock.hpp"
#include "proto/datagram.hpp"
#include "quic/connection.hpp"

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

namespace detail {
struct Shared;
}

// Where forwarded datagrams go: a player's outbox, or what a test records.
class Sink {
public:
    virtual ~Sink() = default;
    // Never fails and never waits; safe from any thread.
    virtual void push(const OutKey& key, Payload payload) = 0;
};

class Outbox final : public Sink {
public:
    static constexpr std::size_t kCapacity = 2048;

    // Starts the task on the connection's executor; `batching` lets the pushes of one burst go out together.
    // The pacing runs on `clock`, which must outlive the task.
    static std::shared_ptr<Outbox> make(quic::Connection connection, std::chrono::milliseconds batching,
                                        const Clock& clock = steady_clock());
    ~Outbox();

    void push(const OutKey& key, Payload payload) override;
    std::size_t queued() const;
    // False once the task ended (the connection closed).
    bool running() const;

    // Made by make().
    explicit Outbox(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

private:
    struct Entry {
        OutKey key;
        Payload payload;
    };
    struct Identity {
        bool pair;
        std::uint32_t a, b;
        bool operator==(const Identity&) const = default;
    };
    // The position of the newest queued entry of each identity: open addressing in one array that grows with the
    // queue (to at most twice its capacity) and never shrinks, so that a push neither allocates nor follows a
    // chain of nodes across the heap.
    class Index {
    public:
        const std::uint64_t* find(const Identity& id) const;
        void set(const Identity& id, std::uint64_t at);
        // Forgets the identity when it is at `at`.
        void erase(const Identity& id, std::uint64_t at);

    private:
        struct Slot {
            Identity id{};
            bool used = false;
            std::uint64_t at = 0;
        };
        static constexpr std::size_t kNone = SIZE_MAX;
        std::size_t home_of(const Identity& id) const;
        std::size_t slot_of(const Identity& id) const;
        void grow();

        std::vector<Slot> slots_;
        std::size_t used_ = 0;
    };
    static Identity identity_of(const OutKey& key);
    std::optional<Entry> take_front();
    std::optional<Entry> take_front_locked();
    bool empty() const;

    mutable std::mutex lock_;
    std::deque<Entry> queue_;
    Index index_;
    std::uint64_t base_ = 0;
    std::shared_ptr<detail::Shared> shared_;

    friend struct Task;
};

}  // namespace norv_net::outbox
