#pragma once

// The process's stop signals as the run loop's two stop arms. SIGINT is ctrl-c.
// SIGTERM and SIGHUP are the console's close event, so a service manager's stop
// runs the stop sequence as ctrl-c does. Once a stop was asked for, another
// SIGINT or SIGTERM ends the process at once with status 1: the host who asks
// twice does not want to wait. SIGQUIT keeps its default.

#include <asio/any_io_executor.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <memory>

#include "sync/wake.hpp"

namespace tavo::main {

// What the signals leave for the wait; read from any thread.
struct StopRequests {
    std::atomic<bool> ctrl_c{false};
    std::atomic<bool> closed{false};
};

// Listens from construction until it is dropped, on `executor`, which must run
// while the run loop is busy (the stop blocks the run loop's thread for seconds).
// Drop it on that executor's thread or after the executor has stopped.
class StopSignals {
public:
    StopSignals(const asio::any_io_executor& executor, std::shared_ptr<StopRequests> requests,
                std::shared_ptr<norv_net::sync::Wake> wake);
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void listen();
    void take(int number);

    asio::signal_set signals_;
    std::shared_ptr<StopRequests> requests_;
    std::shared_ptr<norv_net::sync::Wake> wake_;
};

}  // namespace tavo::main
