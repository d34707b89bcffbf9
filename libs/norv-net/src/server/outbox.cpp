#include "server/outbox.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quic/connection.hpp"
#include "sync/wake.hpp"

namespace norv_net::outbox {

using namespace std::chrono_literals;

namespace detail {

// What the task and the producers share.
struct Shared {
    explicit Shared(const Clock& clock) : clock(clock) {}
    const Clock& clock;
    sync::Wake wake;
    std::atomic<bool> running{true};
};

}  // namespace detail

namespace {

// The outboxes themselves come from the huge pages too: a fan-out reads the first two lines of every one.
template <class T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(huge_pages::allocate(std::max(huge_pages::kMinBlock, std::bit_ceil(n * sizeof(T)))));
    }
    void deallocate(T* p, std::size_t) noexcept { huge_pages::release(p); }
    bool operator==(const PoolAllocator&) const = default;
};

// The send buffer is 32 KiB: keep it at most half full.
constexpr double kQueuedBound = 16384;
constexpr double kStartBudget = 2400;
// Entries taken per lock: few enough that pushes from other threads do not wait long behind a flush.
constexpr std::size_t kBatch = 16;
// Entries handed to the connection in one call, which writes them at once: more than the pace lets go in one
// flush at the sizes of states (the send buffer's bound over about 130 bytes each).
constexpr std::size_t kHandedAtOnce = 8 * kBatch;

// What one flush lets go: while the byte budget lasts and the send buffer is below its bound.
struct Pace {
    double& budget;
    double queued;

    bool open() const { return budget > 0 && queued < kQueuedBound; }
    void charge(std::size_t size) {
        budget -= double(size) + 30;
        queued += double(size) + 32;
    }
};

}  // namespace

StateKey state_key(std::uint32_t kind, std::uint32_t player, const proto::StateFields& state) {
    StateKey key{kind,        player,      state.long_a, state.vehicle_key, state.sp01,
                 state.vital, state.flags, state.seat,   state.byte_a,      std::nullopt};
    if (state.vl01) {
        key.vl01 = std::pair<std::uint8_t, std::uint8_t>(state.vl01->value & 0x7f,
                                                         std::min<std::uint8_t>(state.vl01->small, 5));
    }
    return key;
}

Payload make_payload(Bytes bytes) {
    // The share count lies in the first 16 bytes of a block that malloc aligns to 16, so 48 bytes after it the
    // bytes' header begins on a line of its own. An over-aligned type would instead take glibc's slow aligned
    // allocation, which splits a larger chunk per payload.
    struct Held {
        std::byte gap[64 - alignof(std::max_align_t)];
        Bytes bytes;
    };
    static_assert(alignof(Held) <= alignof(std::max_align_t));
    auto held = std::make_shared<Held>();
    held->bytes = std::move(bytes);
    return Payload(held, &held->bytes);
}

Outbox::Identity Outbox::identity_of(const OutKey& key) {
    if (auto* s = std::get_if<StateKey>(&key)) return {false, s->kind, s->player};
    const auto& p = std::get<PairKey>(key);
    return {true, p.sub, p.id};
}

std::size_t Outbox::Index::home_of(const Identity& id, std::size_t mask) {
    std::uint64_t h = (std::uint64_t(id.a) << 32 | id.b) ^ (id.pair ? 0x5bd1e9955bd1e995 : 0);
    h *= 0x9e3779b97f4a7c15;
    return std::size_t(h >> 32) & mask;
}

void Outbox::Index::put(Slot& to, const Slot& from) {
    to.a = from.a;
    to.b = from.b;
    std::atomic_ref(to.word).store(from.word, std::memory_order_relaxed);
}

std::size_t Outbox::Index::slot_of(const Identity& id) const {
    if (!slots_) return kNone;
    const std::size_t mask = mask_;
    const std::uint64_t pair = std::uint64_t(id.pair) << 1;
    for (std::size_t i = home_of(id, mask);; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.word == 0) return kNone;
        if (slot.a == id.a && slot.b == id.b && (slot.word & 2) == pair) return i;
    }
}

std::optional<std::uint64_t> Outbox::Index::find(const Identity& id) const {
    std::size_t i = slot_of(id);
    if (i == kNone) return std::nullopt;
    return slots_[i].word >> 2;
}

void Outbox::Index::set(const Identity& id, std::uint64_t at, std::uint64_t base) {
    if (std::size_t i = slot_of(id); i != kNone) {
        put(slots_[i], {id.a, id.b, word_of(id, at)});
        return;
    }
    // Under five eighths full, so that probes stay short; the room that the taken entries free is found first, and
    // only more than half full of queued ones does the index grow, so that a purge frees an eighth at least.
    if (!slots_ || 8 * (std::size_t(used_) + 1) > 5 * (std::size_t(mask_) + 1)) {
        if (slots_) forget_before(base);
        if (!slots_ || 2 * (std::size_t(used_) + 1) > std::size_t(mask_) + 1) grow();
    }
    const std::size_t mask = mask_;
    std::size_t i = home_of(id, mask);
    while (slots_[i].word != 0)
        i = (i + 1) & mask;
    put(slots_[i], {id.a, id.b, word_of(id, at)});
    ++used_;
}

void Outbox::Index::remove(std::size_t hole) {
    const std::size_t mask = mask_;
    // The entries after the hole that a probe would no longer reach past it move into it.
    for (std::size_t i = (hole + 1) & mask; slots_[i].word != 0; i = (i + 1) & mask) {
        std::size_t home = home_of(identity_of(slots_[i]), mask);
        bool reachable = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (reachable) continue;
        put(slots_[hole], slots_[i]);
        hole = i;
    }
    put(slots_[hole], {});
    --used_;
}

void Outbox::Index::forget_before(std::uint64_t base) {
    // A removal moves later slots of the run back, possibly into the one just looked at: it is looked at again.
    for (std::size_t i = 0; i <= mask_; ++i)
        while (slots_[i].word != 0 && slots_[i].word >> 2 < base)
            remove(i);
}

void Outbox::Index::grow() {
    const std::size_t old_size = slots_ ? std::size_t(mask_) + 1 : 0;
    const std::size_t size = std::max<std::size_t>(16, 2 * old_size);
    huge_pages::Array<Slot> old = std::exchange(slots_, huge_pages::make_array<Slot>(size));
    mask_ = std::uint32_t(size - 1);
    used_ = 0;
    for (std::size_t i = 0; i < old_size; ++i) {
        if (old[i].word == 0) continue;
        const std::size_t mask = mask_;
        std::size_t at = home_of(identity_of(old[i]), mask);
        while (slots_[at].word != 0)
            at = (at + 1) & mask;
        put(slots_[at], old[i]);
        ++used_;
    }
    if (old) retired_.push_back(std::move(old));
    hint_slots_.store(slots_.get(), std::memory_order_release);
    hint_mask_.store(mask_, std::memory_order_release);
}

void Outbox::Index::prefetch(const Identity& id) const {
    const std::size_t mask = hint_mask_.load(std::memory_order_acquire);
    const Slot* slots = hint_slots_.load(std::memory_order_acquire);
    if (slots) __builtin_prefetch(slots + home_of(id, mask), 1);
}

std::optional<std::uint64_t> Outbox::Index::position_hint(const Identity& id) const {
    const std::size_t mask = hint_mask_.load(std::memory_order_acquire);
    const Slot* slots = hint_slots_.load(std::memory_order_acquire);
    if (!slots) return std::nullopt;
    auto& word = const_cast<std::uint64_t&>(slots[home_of(id, mask)].word);
    const std::uint64_t seen = std::atomic_ref(word).load(std::memory_order_relaxed);
    if (seen == 0) return std::nullopt;
    return seen >> 2;
}

void Outbox::grow_ring() {
    const std::uint32_t size = std::max<std::uint32_t>(16, 2 * ring_size_);
    auto ring = huge_pages::make_array<Entry>(size);
    for (std::uint64_t p = base_; p < base_ + queued_; ++p)
        ring[std::size_t(p) & (size - 1)] = std::move(at(p));
    ring_ = std::move(ring);
    ring_size_ = size;
    hint_ring_.store(ring_.get(), std::memory_order_release);
    hint_ring_mask_.store(size - 1, std::memory_order_release);
}

void Outbox::push(const OutKey& key, Payload payload) {
    Payload dropped;
    bool wake;
    {
        std::lock_guard guard(lock_);
        Identity id = identity_of(key);
        std::optional<std::uint64_t> newest = index_.find(id);
        // Only the newest entry of an identity can be replaced, while it waits; an older one with other marks
        // still goes out.
        if (newest && *newest >= base_ && at(*newest).key == key) {
            dropped = std::exchange(at(*newest).payload, std::move(payload));
        } else {
            if (queued_ >= kCapacity) dropped = take_front_locked();
            if (queued_ == ring_size_) grow_ring();
            const std::uint64_t back = base_ + queued_;
            index_.set(id, back, base_);
            at(back) = {key, std::move(payload)};
            ++queued_;
            // A full ring of the largest size makes room by dropping its front, which lies where the next goes.
            const bool room = queued_ < ring_size_ || ring_size_ == kCapacity;
            hint_back_.store(room ? &at(back + 1) : nullptr, std::memory_order_relaxed);
        }
        wake = !pushed_;
        if (wake) first_push_ = shared_->clock.now();
        pushed_ = true;
    }
    if (wake) shared_->wake.notify();
}

void Outbox::prefetch(const OutKey& key) const {
    index_.prefetch(identity_of(key));
    // A full queue: `back` is its front, whose payload the push drops.
    if (const Entry* back = hint_back_.load(std::memory_order_relaxed)) __builtin_prefetch(back, 1);
}

void Outbox::prefetch_queued(const OutKey& key) const {
    const std::optional<std::uint64_t> position = index_.position_hint(identity_of(key));
    if (!position) return;
    const std::uint32_t mask = hint_ring_mask_.load(std::memory_order_acquire);
    if (const Entry* ring = hint_ring_.load(std::memory_order_acquire))
        __builtin_prefetch(ring + (*position & mask), 1);
}

Payload Outbox::take_front_locked() {
    Entry& front = at(base_);
    ++base_;
    --queued_;
    return std::move(front.payload);
}

// As many of the oldest payloads as fit `out` and the pace lets go, under one lock.
template <class Pace>
Outbox::Taken Outbox::take_front(std::span<Payload> out, Pace& pace) {
    std::lock_guard guard(lock_);
    // The flush looks at the queue now: a push after this wakes the task's next wait.
    pushed_ = false;
    std::size_t taken = 0;
    while (taken < out.size() && queued_ > 0 && pace.open()) {
        out[taken] = take_front_locked();
        pace.charge(out[taken]->size());
        ++taken;
    }
    return {taken, queued_};
}

Clock::time_point Outbox::hold_wakes() {
    std::lock_guard guard(lock_);
    if (!pushed_) first_push_ = shared_->clock.now();
    pushed_ = true;
    return first_push_;
}

std::size_t Outbox::queued() const {
    std::lock_guard guard(lock_);
    return queued_;
}

bool Outbox::running() const { return shared_->running; }

Outbox::~Outbox() = default;

struct Task {
    quic::Connection connection;
    std::weak_ptr<Outbox> outbox;
    std::shared_ptr<detail::Shared> shared;
    std::chrono::milliseconds batching;
    const Clock& clock;
    double space0 = 0;
    double budget = kStartBudget;
    Clock::time_point refilled = clock.now();
    // One for the task's life rather than one per wait.
    std::unique_ptr<Clock::Timer> timer = clock.timer(connection.executor());

    enum class Flushed { Nothing, More };

    // Until a push wakes the task or the time has come. A call of the timer that comes after a push only
    // makes the next wait look once more.
    asio::awaitable<void> wait_until(Clock::time_point at) {
        timer->set(at, [shared = shared] { shared->wake.notify(); });
        co_await shared->wake.wait();
    }

    bool closed() const { return connection.close_info().has_value(); }

    Flushed flush() {
        quic::PathStats stats = connection.stats();
        double rtt = std::chrono::duration<double>(stats.smoothed_rtt).count();
        double rate = double(stats.cwnd) / std::max(rtt, 0.001);
        double cap = std::max(rate * 0.75 * 0.03, kStartBudget);
        Clock::time_point now = clock.now();
        double elapsed = std::max(0.0, std::chrono::duration<double>(now - refilled).count());
        budget = std::min(budget + rate * elapsed * 0.75, cap);
        refilled = now;
        Pace pace{budget, std::max(0.0, space0 - double(connection.datagram_send_space()))};
        // Once per flush: producers on other threads touch the same count with every push.
        auto box = outbox.lock();
        if (!box) return Flushed::Nothing;
        std::array<Payload, kHandedAtOnce> batch;
        for (;;) {
            std::size_t gathered = 0, left = 0;
            do {
                const std::size_t room = std::min(kBatch, batch.size() - gathered);
                auto taken = box->take_front(std::span(batch).subspan(gathered, room), pace);
                gathered += taken.taken;
                left = taken.left;
            } while (gathered < batch.size() && left > 0 && pace.open());
            // A refused datagram (too large for the path, peer takes none, connection gone) is dropped.
            if (gathered > 0) connection.send_datagrams(std::span(batch).first(gathered));
            if (pace.open()) {
                if (left == 0) return Flushed::Nothing;
            } else {
                // The send buffer reached its bound, or the budget ran out with entries left.
                return budget > 0 || left > 0 ? Flushed::More : Flushed::Nothing;
            }
        }
    }

    asio::awaitable<void> run() {
        space0 = double(connection.datagram_send_space());
        for (;;) {
            if (outbox.expired()) break;
            // Without a push the task still looks once a second whether the connection closed.
            co_await wait_until(clock.now() + 1s);
            if (closed()) break;
            if (batching.count() > 0) {
                // The pushes meanwhile join this flush without waking the task. The batch's time runs from its
                // first push, so that a task that woke late, as a busy worker's do, does not add its lateness.
                auto box = outbox.lock();
                const Clock::time_point due = box ? box->hold_wakes() + batching : clock.now();
                box.reset();
                if (due > clock.now()) co_await wait_until(due);
            }
            while (flush() == Flushed::More && !closed())
                co_await sync::sleep_for(clock, 5ms);
        }
        shared->running = false;
    }
};

std::shared_ptr<Outbox> Outbox::make(quic::Connection connection, std::chrono::milliseconds batching,
                                     const Clock& clock) {
    auto shared = std::make_shared<detail::Shared>(clock);
    auto box = std::allocate_shared<Outbox>(PoolAllocator<Outbox>{}, shared);
    auto task = std::make_shared<Task>(Task{connection, box, shared, batching, clock});
    asio::co_spawn(
        connection.executor(), [task]() { return task->run(); }, asio::detached);
    return box;
}

}  // namespace norv_net::outbox
