#pragma once

// The one lock of the server state. Nothing waits while it is held (no network
// write, timer, channel wait, log line or hook call), and it is not
// re-entrant. The state is reached only through a Locked guard; what runs
// under it returns what is to be done afterwards. It is taken after the admin
// set's lock, never before (server/lock_order.hpp).

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/log_sink.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::server {

// The mutex and the value it guards; only ServerHandle makes one.
class GuardedState {
public:
    explicit GuardedState(ServerState state) : state_(std::move(state)) {}
    GuardedState(const GuardedState&) = delete;
    GuardedState& operator=(const GuardedState&) = delete;

    // Whether a locked section ever ended in an exception. The state is used as
    // it was left all the same.
    bool poisoned() const;

    // How often and how long the lock was held, and how long its takers waited for it, for the load figures.
    struct Held {
        std::uint64_t times = 0;
        std::chrono::nanoseconds total{};
        std::uint64_t contended = 0;  // times it was taken only after a wait
        std::chrono::nanoseconds waited{};
    };
    Held held() const;

private:
    friend class Locked;
    mutable std::mutex mutex_;
    bool poisoned_ = false;  // under mutex_
    Held held_;              // under mutex_
    ServerState state_;
};

// The held lock. Move-only; releasing it (at the end of its scope, or by
// unlock) lets the next holder in.
class Locked {
public:
    explicit Locked(GuardedState& guarded);
    Locked(Locked&& other) noexcept
        : g_(std::exchange(other.g_, nullptr)), unwinding_(other.unwinding_), taken_at_(other.taken_at_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked& operator=(Locked&&) = delete;
    ~Locked() { unlock(); }

    ServerState& operator*() const { return g_->state_; }
    ServerState* operator->() const { return &g_->state_; }

    // Releases the lock early; the guard is empty afterwards.
    void unlock();
    // Marks the state as left by a failed section.
    void poison() const { g_->poisoned_ = true; }

private:
    GuardedState* g_;
    int unwinding_;  // exceptions in flight when the lock was taken
    std::chrono::steady_clock::time_point taken_at_;
};

// Runs `f` on the locked state and returns its result. An exception from `f`
// never leaves the locked section: the state is marked, the lock released,
// the failure logged, and the result is a default value (nothing to do).
template <class F>
auto run_locked(GuardedState& guarded, const LogSink& log, F&& f) noexcept -> std::invoke_result_t<F&, ServerState&> {
    using R = std::invoke_result_t<F&, ServerState&>;
    std::string failure;
    try {
        Locked held(guarded);
        try {
            return f(*held);
        } catch (const std::exception& e) {
            held.poison();
            failure = e.what();
        } catch (...) {
            held.poison();
            failure = "an unknown exception";
        }
    } catch (...) {
        failure = "an exception while the lock was released";
    }
    try {
        log("a change of the server state failed and was left as it stood: " + failure);
    } catch (...) {
    }
    if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace norv_net::server
