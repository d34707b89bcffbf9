#include "server/state/lock.hpp"

#include "server/lock_order.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace norv_net::server {

namespace {

// The state this thread holds locked, for the debug check: a second lock on one
// thread would deadlock, and a guard released on another thread than the one
// that took it was carried across a wait.
thread_local const GuardedState* held_here = nullptr;

#ifndef NDEBUG
[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "server state lock: %s\n", what);
    std::abort();
}
#endif

}  // namespace

std::unique_lock<std::mutex> GuardedState::take_sleeping() const {
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (guard) return guard;
    blocked_.fetch_add(1);
    guard.lock();
    blocked_.fetch_sub(1);
    return guard;
}

// A look that took the lock tells the waiters as a Locked does: one may have
// found the lock held by it.
bool GuardedState::poisoned() const {
    bool poisoned = false;
    {
        auto guard = take_sleeping();
        poisoned = poisoned_;
    }
    tell_waiters();
    return poisoned;
}

GuardedState::Held GuardedState::held() const {
    Held held;
    {
        auto guard = take_sleeping();
        held = held_;
    }
    tell_waiters();
    held.dropped = dropped_.load(std::memory_order_relaxed);
    return held;
}

Locked::Locked(GuardedState& guarded) : g_(&guarded), unwinding_(std::uncaught_exceptions()) {
#ifndef NDEBUG
    if (held_here == g_) misuse("taken again by the thread that holds it");
#endif
    lock_order::taking(LockRank::state);
    if (g_->mutex_.try_lock()) {
        taken_at_ = std::chrono::steady_clock::now();
    } else {
        const auto waiting_since = std::chrono::steady_clock::now();
        g_->take_sleeping().release();
        taken_at_ = std::chrono::steady_clock::now();
        ++g_->held_.contended;
        g_->held_.waited += taken_at_ - waiting_since;
    }
    held_here = g_;
}

Locked::Locked(GuardedState& guarded, Taken)
    : g_(&guarded), unwinding_(std::uncaught_exceptions()), taken_at_(std::chrono::steady_clock::now()) {
    held_here = g_;
}

std::optional<Locked> Locked::try_take(GuardedState& guarded, GuardedState::Waiter& waiter) {
#ifndef NDEBUG
    if (held_here == &guarded) misuse("taken again by the thread that holds it");
#endif
    lock_order::taking(LockRank::state);
    // A taker that sleeps for the lock goes first: woken, it would otherwise
    // lose the lock to the tries again and again while the lock is busy, and a
    // join, a message or the console would wait for as long as the crowd lasts.
    if (guarded.blocked_.load() == 0 && guarded.mutex_.try_lock()) return Locked(guarded, Taken{});
    // Marked before the second look: either it finds the lock free, or the
    // holder (a sleeping taker among them), letting it go after it, finds the mark.
    waiter.waiting_.store(true);
    guarded.someone_waiting_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (guarded.blocked_.load() == 0 && guarded.mutex_.try_lock()) return Locked(guarded, Taken{});
    lock_order::released(LockRank::state);
    return std::nullopt;
}

void Locked::unlock() {
    if (!g_) return;
#ifndef NDEBUG
    if (held_here != g_) misuse("released on another thread than the one that took it (held across a wait?)");
#endif
    held_here = nullptr;
    if (std::uncaught_exceptions() > unwinding_) g_->poisoned_ = true;
    ++g_->held_.times;
    g_->held_.total += std::chrono::steady_clock::now() - taken_at_;
    g_->mutex_.unlock();
    lock_order::released(LockRank::state);
    std::exchange(g_, nullptr)->tell_waiters();
}

void GuardedState::tell_waiters() const {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!someone_waiting_.load(std::memory_order_relaxed) || !someone_waiting_.exchange(false)) return;
    std::vector<std::shared_ptr<Waiter>> told;
    {
        std::lock_guard guard(waiters_mutex_);
        for (const auto& w : waiters_)
            if (auto waiter = w.lock(); waiter && waiter->waiting_.exchange(false)) told.push_back(std::move(waiter));
    }
    for (const auto& waiter : told) waiter->lock_let_go();
}

std::shared_ptr<GuardedState::Waiter> GuardedState::waiter(const std::function<bool(Waiter&)>& matches,
                                                           const std::function<std::shared_ptr<Waiter>()>& make) {
    std::lock_guard guard(waiters_mutex_);
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    for (const auto& w : waiters_)
        if (auto waiter = w.lock(); waiter && matches(*waiter)) return waiter;
    auto made = make();
    waiters_.push_back(made);
    return made;
}

}  // namespace norv_net::server
