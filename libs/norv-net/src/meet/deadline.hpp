#pragma once

// An operation raced against a deadline on a clock, as every wait of the introducer protocol is.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <utility>

#include "base/clock.hpp"
#include "sync/wake.hpp"

namespace norv_net::meet {

// What the operation gave, or nothing once the deadline passed first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> op, const Clock& clock, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    sync::Wake never;
    // Built outside the co_await: g++ 12 mishandles temporaries made from temporaries inside one.
    auto timer = sync::wait_until(never, clock, deadline);
    auto race = std::move(op) || std::move(timer);
    auto first = co_await std::move(race);
    if (first.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

}  // namespace norv_net::meet
