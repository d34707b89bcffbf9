#include "server/state/lock.hpp"

#include "server/lock_order.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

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

bool GuardedState::poisoned() const {
    std::lock_guard guard(mutex_);
    return poisoned_;
}

GuardedState::Held GuardedState::held() const {
    std::lock_guard guard(mutex_);
    return held_;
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
        g_->mutex_.lock();
        taken_at_ = std::chrono::steady_clock::now();
        ++g_->held_.contended;
        g_->held_.waited += taken_at_ - waiting_since;
    }
    held_here = g_;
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
    g_ = nullptr;
}

}  // namespace norv_net::server
