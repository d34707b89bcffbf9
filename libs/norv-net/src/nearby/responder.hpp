#pragma once

// The LAN responder: answers probes on the LAN port with the replies the LAN
// names hold at that moment. Only senders on the network of the interface a
// probe came in on, or on loopback, are answered, and only so often: a forged
// source must not turn the server into a reflector.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "server/nearby_names.hpp"

namespace norv_net::nearby {

// At most kPerSender replies a second to one sender and kInAll to all of them.
class ReplyBudget {
public:
    static constexpr std::size_t kPerSender = 4;
    static constexpr std::size_t kInAll = 64;

    explicit ReplyBudget(const Clock& clock) : clock_(clock) {}
    // Whether one more reply may go to the sender now; taking it counts it.
    bool take(const asio::ip::address& sender);

private:
    const Clock& clock_;
    std::optional<Clock::time_point> since_;
    std::size_t all_ = 0;
    std::map<asio::ip::address, std::size_t> senders_;  // at most kInAll: only those answered
};

// The LAN socket of a game server listening on `game`: the first of the LAN
// ports that binds, on the wildcard address with the arriving interface of
// each datagram reported, or on the game's own address when that is loopback
// (a server for tests answers no one else). Nothing when every port is taken.
std::optional<asio::ip::udp::socket> bind_lan(const asio::any_io_executor& executor, const asio::ip::address& game);

// Runs for as long as the socket is open; the names are read afresh for each probe.
asio::awaitable<void> responder(asio::ip::udp::socket socket, std::shared_ptr<const server::NearbyNames> names,
                                const Clock& clock = steady_clock());

}  // namespace norv_net::nearby
