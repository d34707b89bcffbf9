#include "outbox.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "sync/wake.hpp"

namespace norv_net::outbox {

using namespace std::chrono_literals;

namespace detail {

// What the task and the producers share.
struct Shared {
    sync::Wake wake;
    std::atomic<bool> running{true};
    // Set by the first push since the task last looked: the pushes after it need not wake the task again.
    std::atomic<bool> pushed{false};
};

}  // namespace detail

namespace {

// The send buffer is 32 KiB: keep it at most half full.
constexpr double kQueuedBound = 16384;
constexpr double kStartBudget = 2400;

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

Outbox::Identity Outbox::identity_of(const OutKey& key) {
    if (auto* s = std::get_if<StateKey>(&key)) return {false, s->kind, s->player};
    const auto& p = std::get<PairKey>(key);
    return {true, p.sub, p.id};
}

std::size_t Outbox::Index::home_of(const Identity& id) const {
    std::uint64_t h = (std::uint64_t(id.a) << 32 | id.b) ^ (id.pair ? 0x5bd1e9955bd1e995 : 0);
    h *= 0x9e3779b97f4a7c15;
    return std::size_t(h >> 32) & (slots_.size() - 1);
}

std::size_t Outbox::Index::slot_of(const Identity& id) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home_of(id);; i = (i + 1) & mask) {
        if (!slots_[i].used) return kNone;
        if (slots_[i].id == id) return i;
    }
}

const std::uint64_t* Outbox::Index::find(const Identity& id) const {
    std::size_t i = slot_of(id);
    return i == kNone ? nullptr : &slots_[i].at;
}

void Outbox::Index::set(const Identity& id, std::uint64_t at) {
    if (std::size_t i = slot_of(id); i != kNone) {
        slots_[i].at = at;
        return;
    }
    // At most half full, so that probes stay short.
    if (2 * (used_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home_of(id);
    while (slots_[i].used)
        i = (i + 1) & mask;
    slots_[i] = {id, true, at};
    ++used_;
}

void Outbox::Index::erase(const Identity& id, std::uint64_t at) {
    std::size_t hole = slot_of(id);
    if (hole == kNone || slots_[hole].at != at) return;
    const std::size_t mask = slots_.size() - 1;
    // The entries after the hole that a probe would no longer reach past it move into it.
    for (std::size_t i = (hole + 1) & mask; slots_[i].used; i = (i + 1) & mask) {
        std::size_t home = home_of(slots_[i].id);
        bool reachable = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (reachable) continue;
        slots_[hole] = slots_[i];
        hole = i;
    }
    slots_[hole].used = false;
    --used_;
}

void Outbox::Index::grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, slots_.size() * 2)));
    used_ = 0;
    for (const Slot& slot : old)
        if (slot.used) set(slot.id, slot.at);
}

void Outbox::push(const OutKey& key, Payload payload) {
    {
        std::lock_guard guard(lock_);
        Identity id = identity_of(key);
        const std::uint64_t* newest = index_.find(id);
        // Only the newest entry of an identity can be replaced; an older one with other marks still goes out.
        if (newest && queue_[std::size_t(*newest - base_)].key == key) {
            queue_[std::size_t(*newest - base_)].payload = std::move(payload);
        } else {
            if (queue_.size() >= kCapacity) (void)take_front_locked();
            index_.set(id, base_ + queue_.size());
            queue_.push_back({key, std::move(payload)});
        }
    }
    if (!shared_->pushed.load(std::memory_order_relaxed) && !shared_->pushed.exchange(true)) shared_->wake.notify();
}

std::optional<Outbox::Entry> Outbox::take_front_locked() {
    if (queue_.empty()) return std::nullopt;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    index_.erase(identity_of(entry.key), base_);
    ++base_;
    return entry;
}

std::optional<Outbox::Entry> Outbox::take_front() {
    std::lock_guard guard(lock_);
    return take_front_locked();
}

bool Outbox::empty() const {
    std::lock_guard guard(lock_);
    return queue_.empty();
}

std::size_t Outbox::queued() const {
    std::lock_guard guard(lock_);
    return queue_.size();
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

    // Until a push wakes the task or the time has passed. A call of the timer that comes after a push only
    // makes the next wait look once more.
    asio::awaitable<void> wait_for(Clock::duration time) {
        timer->set(clock.now() + time, [shared = shared] { shared->wake.notify(); });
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
        double queued = std::max(0.0, space0 - double(connection.datagram_send_space()));
        // Once per flush: producers on other threads touch the same count with every push.
        auto box = outbox.lock();
        if (!box) return Flushed::Nothing;
        while (budget > 0 && queued < kQueuedBound) {
            auto entry = box->take_front();
            if (!entry) return Flushed::Nothing;
            double size = double(entry->payload->size());
            budget -= size + 30;
            // A refused datagram (too large for the path, peer takes none, connection gone) is dropped.
            (void)connection.send_datagram(std::move(entry->payload));
            queued += size + 32;
        }
        if (budget > 0) return Flushed::More;
        return box->empty() ? Flushed::Nothing : Flushed::More;
    }

    asio::awaitable<void> run() {
        space0 = double(connection.datagram_send_space());
        for (;;) {
            if (outbox.expired()) break;
            // Without a push the task still looks once a second whether the connection closed.
            co_await wait_for(1s);
            if (closed()) break;
            if (batching.count() > 0) {
                // The pushes meanwhile join this flush without waking the task.
                shared->pushed = true;
                co_await wait_for(batching);
            }
            // Before the flush looks at the queue, so that a push it misses wakes the next wait.
            shared->pushed = false;
            while (flush() == Flushed::More && !closed())
                co_await sync::sleep_for(clock, 5ms);
        }
        shared->running = false;
    }
};

std::shared_ptr<Outbox> Outbox::make(quic::Connection connection, std::chrono::milliseconds batching,
                                     const Clock& clock) {
    auto shared = std::make_shared<detail::Shared>();
    auto box = std::make_shared<Outbox>(shared);
    auto task = std::make_shared<Task>(Task{connection, box, shared, batching, clock});
    asio::co_spawn(
        connection.executor(), [task]() { return task->run(); }, asio::detached);
    return box;
}

}  // namespace norv_net::outbox
