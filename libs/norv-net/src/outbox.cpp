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

void Outbox::push(const OutKey& key, Payload payload) {
    {
        std::lock_guard guard(lock_);
        Identity id = identity_of(key);
        auto it = index_.find(id);
        // Only the newest entry of an identity can be replaced; an older one with other marks still goes out.
        if (it != index_.end() && queue_[std::size_t(it->second - base_)].key == key) {
            queue_[std::size_t(it->second - base_)].payload = std::move(payload);
        } else {
            if (queue_.size() >= kCapacity) {
                (void)take_front_locked();
                it = index_.find(id);  // the entry taken may have been the one found
            }
            std::uint64_t at = base_ + queue_.size();
            if (it != index_.end()) {
                it->second = at;
            } else if (!spare_.empty()) {
                spare_.back().key() = id;
                spare_.back().mapped() = at;
                index_.insert(std::move(spare_.back()));
                spare_.pop_back();
            } else {
                index_.emplace(id, at);
            }
            queue_.push_back({key, std::move(payload)});
        }
    }
    if (!shared_->pushed.load(std::memory_order_relaxed) && !shared_->pushed.exchange(true)) shared_->wake.notify();
}

std::optional<Outbox::Entry> Outbox::take_front_locked() {
    if (queue_.empty()) return std::nullopt;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    auto it = index_.find(identity_of(entry.key));
    if (it != index_.end() && it->second == base_) spare_.push_back(index_.extract(it));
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
