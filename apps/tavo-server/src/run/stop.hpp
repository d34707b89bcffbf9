#pragma once

// The stop sequence: takes the server down in a fixed order, so that players are
// told, scripts see every player leave, what resources stored reaches the disk,
// the server list forgets the server and the router's mapping is removed.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"
#include "base/log_sink.hpp"
#include "sync/wake.hpp"

namespace tavo::main {

// What the stop takes down, one call per step. A part that has no share in a
// step keeps the answer given here.
class StopParts {
public:
    virtual ~StopParts() = default;

    virtual std::size_t players() { return 0; }
    // Who is everyone: the server list gets gone notices.
    virtual bool listed_publicly() { return false; }
    // Starts removing the router's port mapping on the blocking pool.
    virtual void start_mapping_release() {}
    // Tells the accept loop to close the endpoint with code 4, "the server stopped".
    virtual void stop_accepting() {}
    // The accept loop's task has ended; the stop's wake is notified when it does.
    virtual bool accept_loop_ended() { return true; }
    virtual void abort_accept_loop() {}
    // The copies of the connection token: the run loop's own, the accept loop's and one per connection task.
    virtual std::size_t connection_tokens() { return 0; }
    // Asks the resources thread to stop and blocks up to `limit` for its confirmation.
    virtual bool stop_resources(norv_net::Clock::duration /*limit*/) { return true; }
    virtual std::uint64_t unconfirmed_writes() { return 0; }
    // Blocks up to `limit`; false when store writes are still queued.
    virtual bool flush_store(norv_net::Clock::duration /*limit*/) { return true; }
    // A restart is coming after the stop; dropping it discards its staged build.
    virtual bool restart_pending() { return false; }
    virtual void drop_restart() {}
    // The server list's gone notice for each listing, one after another.
    virtual asio::awaitable<void> send_gone_all() { co_return; }
    virtual asio::awaitable<void> mapping_released() { co_return; }
};

// Runs the whole stop. `wake` is the one the accept loop's end notifies; the
// limits (1 s for the accept loop, 1 s for the connection tasks, 10 s for the
// resources, 2 s for the store) run on `clock`.
asio::awaitable<void> stop_server(StopParts& parts, const norv_net::LogSink& log, norv_net::sync::Wake& wake,
                                  const norv_net::Clock& clock);

}  // namespace tavo::main
