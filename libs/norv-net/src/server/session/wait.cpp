/*
 * Sleeps on a single wake that the deadline timer notifies too, so the clock read afterwards, not
 * the waking itself, gives the answer.
 */
#include "server/session/wait.hpp"

#include <asio/this_coro.hpp>

namespace norv_net::server::session {

asio::awaitable<bool> wait_until(sync::Wake& wake, const Clock& clock, Clock::time_point deadline) {
    if (clock.now() >= deadline) co_return false;
    auto timer = clock.timer(co_await asio::this_coro::executor);
    timer->set(deadline, [&wake] { wake.notify(); });
    co_await wake.wait();
    co_return clock.now() < deadline;
}

}  // namespace norv_net::server::session
