#include "sync/wake.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace norv_net::sync {

namespace {
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
}

// A channel of one slot: its send is safe from any thread and is kept when it
// comes before the receive has started.
struct Wake::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

void Wake::notify() {
    std::lock_guard guard(lock_);
    if (waiters_.empty()) {
        kept_ = true;
        return;
    }
    for (Waiter* waiter : waiters_)
        waiter->channel.try_send(asio::error_code{}, true);
    waiters_.clear();
}

// False when a kept notice answers the wait at once.
bool Wake::enter(Waiter& waiter) {
    std::lock_guard guard(lock_);
    if (kept_) {
        kept_ = false;
        return false;
    }
    waiters_.push_back(&waiter);
    return true;
}

void Wake::leave(Waiter& waiter) {
    std::lock_guard guard(lock_);
    std::erase(waiters_, &waiter);
}

// Leaves the list however the wait ends, also when its coroutine is destroyed
// while it waits.
struct Wake::Registered {
    Wake& wake;
    Waiter waiter;
    bool waiting;

    Registered(Wake& wake, const asio::any_io_executor& executor) : wake(wake), waiter(executor) {
        waiting = wake.enter(waiter);
    }
    ~Registered() {
        if (waiting) wake.leave(waiter);
    }
};

asio::awaitable<void> Wake::wait() {
    Registered registered(*this, co_await asio::this_coro::executor);
    if (registered.waiting) co_await registered.waiter.channel.async_receive(nothrow);
}

asio::awaitable<bool> wait_until(Wake& wake, const Clock& clock, Clock::time_point deadline) {
    if (clock.now() >= deadline) co_return false;
    auto timer = clock.timer(co_await asio::this_coro::executor);
    timer->set(deadline, [&wake] { wake.notify(); });
    co_await wake.wait();
    co_return clock.now() < deadline;
}

asio::awaitable<void> sleep_for(const Clock& clock, Clock::duration time) {
    Wake never;
    co_await wait_until(never, clock, clock.now() + time);
}

}  // namespace norv_net::sync
