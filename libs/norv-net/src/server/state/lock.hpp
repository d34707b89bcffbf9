#pragma once

// The one lock of the server state. Nothing waits while it is held (no network
// write, timer, channel wait, log line or hook call), and it is not
// re-entrant. The state is reached only through a Locked guard; what runs
// under it returns what is to be done afterwards. It is taken after the admin
// set's lock, never before (server/lock_order.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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
        std::uint64_t dropped = 0;  // datagrams dropped oldest first while they waited for it
    };
    Held held() const;
    // Takers asleep for the lock now, which the tries give way to.
    int asleep() const { return blocked_.load(); }
    void count_dropped(std::uint64_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }

    // One who found the lock held and goes on with other work meanwhile: told,
    // once, after the lock is next let go. It is told on the thread that let it
    // go, with no lock held, and must not wait.
    class Waiter {
    public:
        virtual ~Waiter() = default;
        virtual void lock_let_go() = 0;

    private:
        friend class GuardedState;
        friend class Locked;
        std::atomic<bool> waiting_ = false;
    };
    // The registered waiter `matches` picks, or the one `make` makes, registered from now on.
    std::shared_ptr<Waiter> waiter(const std::function<bool(Waiter&)>& matches,
                                   const std::function<std::shared_ptr<Waiter>()>& make);

private:
    friend class Locked;
    void tell_waiters() const;
    // The mutex, sleeping for it when it is held; the tries of Locked::try_take give way meanwhile.
    std::unique_lock<std::mutex> take_sleeping() const;

    mutable std::mutex mutex_;
    bool poisoned_ = false;  // under mutex_
    Held held_;              // under mutex_
    std::atomic<std::uint64_t> dropped_ = 0;
    mutable std::mutex waiters_mutex_;  // never taken with mutex_ held
    std::vector<std::weak_ptr<Waiter>> waiters_;
    mutable std::atomic<bool> someone_waiting_ = false;
    mutable std::atomic<int> blocked_ = 0;  // takers asleep until the lock is free
    ServerState state_;
};

// The held lock. Move-only; releasing it (at the end of its scope, or by
// unlock) lets the next holder in.
class Locked {
public:
    explicit Locked(GuardedState& guarded);
    // The lock when it is free at once and no taker sleeps for it; otherwise
    // nothing, and `waiter` (one GuardedState::waiter gave) is told once it is
    // let go.
    static std::optional<Locked> try_take(GuardedState& guarded, GuardedState::Waiter& waiter);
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
    struct Taken {};
    Locked(GuardedState& guarded, Taken);

    GuardedState* g_;
    int unwinding_;  // exceptions in flight when the lock was taken
    std::chrono::steady_clock::time_point taken_at_;
};

namespace detail {

// The section of run_locked and run_if_free: `take` gives the held lock, or
// nothing to leave `f` out. An exception from `f` never leaves it: the state
// is marked, the lock released and the failure logged.
template <class Take, class F>
void locked_section(Take&& take, const LogSink& log, F&& f) noexcept {
    std::string failure;
    try {
        std::optional<Locked> held = take();
        if (!held) return;
        try {
            f(**held);
            return;
        } catch (const std::exception& e) {
            held->poison();
            failure = e.what();
        } catch (...) {
            held->poison();
            failure = "an unknown exception";
        }
    } catch (...) {
        failure = "an exception while the lock was released";
    }
    try {
        log("a change of the server state failed and was left as it stood: " + failure);
    } catch (...) {
    }
}

}  // namespace detail

// Runs `f` on the locked state and returns its result. An exception from `f`
// never leaves the locked section: the state is marked, the lock released,
// the failure logged, and the result is a default value (nothing to do).
template <class F>
auto run_locked(GuardedState& guarded, const LogSink& log, F&& f) noexcept -> std::invoke_result_t<F&, ServerState&> {
    using R = std::invoke_result_t<F&, ServerState&>;
    auto take = [&] { return std::optional<Locked>(std::in_place, guarded); };
    if constexpr (std::is_void_v<R>) {
        detail::locked_section(take, log, f);
    } else {
        R result{};
        detail::locked_section(take, log, [&](ServerState& s) { result = f(s); });
        return result;
    }
}

// As run_locked when the lock is free at once, and true; otherwise false, and
// `waiter` is told once the lock is let go.
template <class F>
bool run_if_free(GuardedState& guarded, GuardedState::Waiter& waiter, const LogSink& log, F&& f) noexcept {
    bool taken = false;
    detail::locked_section(
        [&] {
            std::optional<Locked> held = Locked::try_take(guarded, waiter);
            taken = held.has_value();
            return held;
        },
        log, f);
    return taken;
}

}  // namespace norv_net::server
