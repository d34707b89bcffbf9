/*
 * Sends one knock datagram after each gap in kKnockGaps; a gap of zero sends at once, without
 * suspending.
 */
#include "meet/knock.hpp"

#include "sync/wake.hpp"

namespace norv_net::meet {

asio::awaitable<void> knock(std::shared_ptr<socket::Shared> socket, UdpAddress to, const Clock& clock) {
    for (auto gap : kKnockGaps) {
        if (gap.count() > 0) co_await sync::sleep_for(clock, gap);
        socket::send_raw(*socket, socket::knock_datagram(), to);
    }
}

}  // namespace norv_net::meet
