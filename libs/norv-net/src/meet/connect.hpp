#pragma once

// The connection to an introducer that a host and a game both make: its own socket and client endpoint, the
// introducer's certificate pinned, "tavo-meet/1" alone offered.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "security/tls.hpp"
#include "meet/config.hpp"
#include "net/socket.hpp"
#include "proto/listing.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"

namespace norv_net::meet {

// The server list, fetched off the runtime's workers (the program's list site). Empty: no list can be asked.
using ListFetch = std::function<asio::awaitable<NetResult<proto::ServerList>>()>;

// The introducer connection with the endpoint and socket under it; they go together.
struct IntroducerLink {
    std::shared_ptr<socket::Shared> socket;
    std::shared_ptr<quic::Endpoint> endpoint;
    std::optional<quic::Connection> connection;

    IntroducerLink() = default;
    IntroducerLink(IntroducerLink&&) noexcept = default;
    IntroducerLink& operator=(IntroducerLink&&) noexcept;
    ~IntroducerLink();
};

// Waits for the connection's handshake until the deadline: "the introducer didn't answer" when it passes first,
// "the introducer: {}" with the transport's text when the connection fails.
asio::awaitable<NetResult<quic::Connection>> connect(quic::Endpoint& endpoint, const tls::ClientConfig& config,
                                                     const UdpAddress& remote, Clock::time_point deadline);

// Resolves the introducer (given directly, or the server list's entry under introducer_key()) and connects
// within 5 s. Failures: the list's own text, "the introducer is not on the server list", the resolver's texts,
// the socket's (NetError Socket), "the introducer didn't answer", "the introducer: {}".
asio::awaitable<NetResult<IntroducerLink>> connect_introducer(const MeetConfig& config, const ListFetch& fetch_list);

}  // namespace norv_net::meet
