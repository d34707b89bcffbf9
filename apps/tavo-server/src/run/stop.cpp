/*
 * Walks the stop's steps one after another, each a call on `parts`. A step that fails or runs out
 * of time is logged or cut short, never a reason to end the sequence early, so the later steps
 * still run. A failed resources stop or store flush also drops a pending restart.
 */
#include "run/stop.hpp"

#include <chrono>
#include <string>

namespace tavo::main {

using namespace std::chrono_literals;
using norv_net::Clock;
using norv_net::sync::wait_until;

asio::awaitable<void> stop_server(StopParts& parts, const norv_net::LogSink& log, norv_net::sync::Wake& wake,
                                  const Clock& clock) {
    log("stopping; " + std::to_string(parts.players()) + " players were in");
    // Asked before anything is taken down, though the answer is used only near the end.
    const bool send_gone = parts.listed_publicly();
    parts.start_mapping_release();
    parts.stop_accepting();

    auto deadline = clock.now() + 1s;
    while (!parts.accept_loop_ended()) {
        // The deadline is fixed before the loop, so repeated wakes can't stretch the second.
        if (!co_await wait_until(wake, clock, deadline)) break;
    }
    if (!parts.accept_loop_ended()) parts.abort_accept_loop();

    deadline = clock.now() + 1s;
    norv_net::sync::Wake pause;  // nobody notifies it: a plain sleep on the clock
    std::size_t tokens = parts.connection_tokens();
    // One token is the run loop's own, so 2 or more mean that the accept loop or a connection task
    // still holds one.
    while (tokens >= 2 && clock.now() < deadline) {
        co_await wait_until(pause, clock, clock.now() + 5ms);
        tokens = parts.connection_tokens();
    }

    const std::string missed_leaving = "the resources didn't hear of every player leaving in time";
    if (!parts.stop_resources(10s)) {
        if (parts.restart_pending()) parts.drop_restart();
        log("database drain unconfirmed: " + std::to_string(parts.unconfirmed_writes()) +
            " unconfirmed write-capable requests, automatic restart cancelled");
        log(missed_leaving);
    } else if (tokens >= 2) {
        log(missed_leaving);
    }

    // Comes after the resources' stop, because they may store something until then.
    if (!parts.flush_store(2s)) {
        log("what resources stored last could not be written");
        if (parts.restart_pending()) {
            parts.drop_restart();
            log("not restarting: check the storage, then start the server again");
        }
    }

    if (send_gone) co_await parts.send_gone_all();
    co_await parts.mapping_released();
}

}  // namespace tavo::main
