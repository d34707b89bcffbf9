#pragma once

// The one wake-up of the library: what a task waits on when what it waits for
// lives under a lock or on another task.

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.hpp"

namespace norv_net::sync {

// Wakes the coroutines that wait on it, from any thread. A notice given while
// nobody waits is kept (one at most) for the next wait, so a single consumer
// that looked at its condition under a lock and then waits never misses the
// change that came in between. A wake-up says only "look again": waiters loop
// on their own condition. Several waiters are safe on one executor; across
// threads give each consumer a Wake of its own.
class Wake {
public:
    Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void notify();
    asio::awaitable<void> wait();

private:
    struct Waiter;
    template <class Handler>
    struct Parking;
    class Parked;
    struct Park;
    struct Cancel;
    bool take_kept();
    void park(Waiter& waiter);
    bool withdraw(Waiter& waiter);
    void cancel(const void* key);

    std::mutex lock_;
    std::atomic<bool> kept_ = false;  // written under the lock
    std::vector<Waiter*> waiters_;
};

// Whether the coroutine was told to stop, as the losers of a race are. A wait that loops on its condition ends
// when it is: its next co_await would throw, and a join's races lose two waits each.
inline bool stopped(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Waits until the wake is notified or the clock reaches the deadline; false
// once the deadline has passed. The clock's timer drives the deadline, so a
// test clock can move it. Never in a loop's condition beside && or ||: g++ 12
// runs the co_await there before the other side, so the loop waits even when
// that side already ends it.
asio::awaitable<bool> wait_until(Wake& wake, const Clock& clock, Clock::time_point deadline);
// Waits for the time on the clock.
asio::awaitable<void> sleep_for(const Clock& clock, Clock::duration time);

}  // namespace norv_net::sync
