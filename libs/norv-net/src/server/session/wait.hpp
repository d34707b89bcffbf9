#pragma once

#include <asio/awaitable.hpp>

#include "clock.hpp"
#include "sync/wake.hpp"

namespace norv_net::server::session {

// Waits until the wake is notified or the clock reaches the deadline; false
// when the deadline has passed. Waiters loop on their own condition.
asio::awaitable<bool> wait_until(sync::Wake& wake, const Clock& clock, Clock::time_point deadline);

}  // namespace norv_net::server::session
