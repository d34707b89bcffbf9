/*
 * Holds datagrams in a ring until the state lock can be had, then decides them oldest first under
 * the lock and delivers the results after letting it go. take adds an entry and tries drain at
 * once; if the lock is held, the flag waiting_for_lock_ keeps later arrivals queued until
 * lock_let_go posts another drain. decide_waiting empties the queue by sleeping for the lock
 * instead. Each entry keeps its session alive and is counted in that session's waiting figure, so
 * both must change together.
 */
#include "server/session/lock_queue.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

#include "server/access.hpp"

namespace norv_net::server::session {

// Looks among the waiters the lock already knows for a queue on this executor and makes one only
// if there is none, so sessions on the same executor share one order.
std::shared_ptr<LockQueue> LockQueue::of(const ServerHandle& handle, const asio::any_io_executor& executor) {
    auto found = HandleAccess::state(handle).waiter(
        [&](GuardedState::Waiter& w) {
            auto* queue = dynamic_cast<LockQueue*>(&w);
            return queue && queue->executor_ == executor;
        },
        [&] { return std::make_shared<LockQueue>(handle, executor); });
    return std::static_pointer_cast<LockQueue>(found);
}

LockQueue::LockQueue(ServerHandle handle, asio::any_io_executor executor)
    : handle_(std::move(handle)), executor_(std::move(executor)) {}

LockQueue::Entry& LockQueue::next_free() {
    // Full at 4096: the oldest entry gives up its place, so the newest datagram still gets in.
    if (count_ == kMost) {
        Entry& oldest = at(0);
        oldest.pending.deliver(oldest.from->who);  // undecided: only cleared
        --oldest.from->waiting;
        oldest.from.reset();
        head_ = (head_ + 1) % ring_.size();
        --count_;
        HandleAccess::state(handle_).count_dropped(1);
    }
    // Sizes go from 0 to 16, 32 and so on up to 4096. The entries are moved out in queue order, so
    // the oldest lands at 0. Growing an empty ring here also keeps at from dividing by zero.
    if (count_ == ring_.size()) {
        std::vector<Entry> grown(std::clamp<std::size_t>(ring_.size() * 2, 16, kMost));
        for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(at(i));
        ring_ = std::move(grown);
        head_ = 0;
    }
    return at(count_);
}

void LockQueue::take(const std::shared_ptr<Session>& session, ByteView datagram) {
    Entry& e = next_free();
    // The slot counts only once count_ is raised, so a datagram that is not accepted leaves it
    // free for the next one.
    if (!e.pending.read(session->who, session->side, datagram, handle_.clock().now())) return;
    e.from = session;
    ++session->waiting;
    ++count_;
    if (!waiting_for_lock_) drain();
}

void LockQueue::drain() {
    // Cleared even if nothing waits any more, since decide_waiting may have emptied the queue
    // between the release of the lock and this call.
    waiting_for_lock_ = false;
    if (count_ == 0) return;
    const Instant now = handle_.clock().now();
    std::size_t decided = 0;
    if (!run_if_free(HandleAccess::state(handle_), *this, handle_.log(),
                     [&](ServerState& s) { decided = decide_some(s, now); })) {
        waiting_for_lock_ = true;
        return;
    }
    deliver_first(decided);
    // The rest in a later hold, so that whoever sleeps for the lock meanwhile has it, and the worker's own
    // packets are not held up either.
    if (count_ > 0)
        asio::post(executor_, [queue = weak_from_this()] {
            if (auto q = queue.lock(); q && !q->waiting_for_lock_) q->drain();
        });
}

void LockQueue::decide_waiting() {
    while (count_ > 0) {
        const Instant now = handle_.clock().now();
        std::size_t decided = 0;
        // Each hold decides at least one entry, so the loop comes to an end; the lock is let go
        // between holds and during delivery.
        with_lock(handle_, [&](ServerState& s) { decided = decide_some(s, now); });
        deliver_first(decided);
    }
}

std::size_t LockQueue::decide_some(ServerState& s, Instant now) {
    const auto until = std::chrono::steady_clock::now() + kHoldAtMost;
    std::size_t i = 0;
    while (i < count_) {
        Entry& e = at(i++);
        // The time is checked after the decision, so even a slow one makes progress.
        e.pending.decide(s, e.from->who, e.from->side, now);
        if (std::chrono::steady_clock::now() >= until) break;
    }
    return i;
}

void LockQueue::deliver_first(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        Entry& e = at(i);
        e.pending.deliver(e.from->who);
        --e.from->waiting;
        e.from.reset();
    }
    // In a ring of 16 with the head at 14 and 8 waiting, delivering 5 moves the head to 3 and
    // leaves 3.
    head_ = count_ == n ? 0 : (head_ + n) % ring_.size();
    count_ -= n;
}

void LockQueue::drop(const Session& session) {
    if (session.waiting == 0) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& e = at(i);
        if (e.from.get() != &session) {
            // Closes the gaps while keeping the order: dropping A from A B A C leaves B C, with
            // the cleared entries swapped behind them for reuse.
            if (kept != i) std::swap(at(kept), e);
            ++kept;
            continue;
        }
        e.pending.deliver(e.from->who);  // undecided: only cleared
        --e.from->waiting;
        e.from.reset();
    }
    count_ = kept;
}

void LockQueue::lock_let_go() {
    // Posted so that the queue is touched only on its own executor. Until drain runs there the
    // flag stays set, and new datagrams line up behind the older ones.
    asio::post(executor_, [queue = weak_from_this()] {
        if (auto q = queue.lock()) q->drain();
    });
}

}  // namespace norv_net::server::session
