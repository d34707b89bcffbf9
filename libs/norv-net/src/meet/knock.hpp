#pragma once

// The knock sequence: eight knock datagrams from the game socket, so that the sender's router opens a way toward
// the receiver.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "base/clock.hpp"
#include "net/socket.hpp"

namespace norv_net::meet {

// The gaps before each knock: they leave 0, 60, 180, 380, 680, 1,080, 1,680 and 2,480 ms after the start.
inline constexpr std::chrono::milliseconds kKnockGaps[] = {
    std::chrono::milliseconds(0),   std::chrono::milliseconds(60),  std::chrono::milliseconds(120),
    std::chrono::milliseconds(200), std::chrono::milliseconds(300), std::chrono::milliseconds(400),
    std::chrono::milliseconds(600), std::chrono::milliseconds(800),
};

// A failed send is passed over.
asio::awaitable<void> knock(std::shared_ptr<socket::Shared> socket, UdpAddress to, const Clock& clock = steady_clock());

}  // namespace norv_net::meet
