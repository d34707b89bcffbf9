#include "run/stop_signals.hpp"

#include <csignal>
#include <cstdlib>

namespace tavo::main {

StopSignals::StopSignals(const asio::any_io_executor& executor, std::shared_ptr<StopRequests> requests,
                         std::shared_ptr<norv_net::sync::Wake> wake)
    : signals_(executor), requests_(std::move(requests)), wake_(std::move(wake)) {
    std::error_code ec;
    // Without a ctrl-c listener the server could not be stopped in order: it stops at once instead.
    signals_.add(SIGINT, ec);
    if (ec) requests_->ctrl_c = true;
    // Without a close listener only ctrl-c stops the server.
    signals_.add(SIGTERM, ec);
    signals_.add(SIGHUP, ec);
    listen();
}

void StopSignals::listen() {
    // A handler left when the set is dropped is cancelled and never sees `this` again.
    signals_.async_wait([this](const std::error_code& ec, int number) {
        if (ec) return;
        take(number);
        listen();
    });
}

void StopSignals::take(int number) {
    bool asked = requests_->ctrl_c || requests_->closed;
    if (asked && number != SIGHUP) std::_Exit(1);
    (number == SIGINT ? requests_->ctrl_c : requests_->closed) = true;
    wake_->notify();
}

}  // namespace tavo::main
