#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace norv_net::proto {

// Wakes one waiting coroutine, from any thread. A notice given while nobody
// waits is kept (one at most), so a waiter that checked its condition under
// a lock and then waits never misses the change that came in between.
class Wake {
public:
    explicit Wake(const asio::any_io_executor& ex) : channel_(ex, 1) {}

    void notify() { channel_.try_send(asio::error_code{}, true); }
    asio::awaitable<void> wait() { co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }

private:
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace norv_net::proto
