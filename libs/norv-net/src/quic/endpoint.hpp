#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "bytes.hpp"
#include "clock.hpp"
#include "error.hpp"
#include "quic/connection.hpp"
#include "tls.hpp"

namespace norv_net::quic {

namespace detail {
class EndpointCore;
}

// Where an endpoint's packets leave: the UDP socket it shares with other traffic.
using SendPacket = std::function<void(const UdpAddress& to, ByteView packet)>;

// The QUIC side of one UDP socket: accepts connections when it has a server configuration and connects
// out with client configurations. The endpoint and its connections and streams belong to one executor
// (a strand, or an io_context run by one thread): call them only from there (debug builds check). Their timers
// run on `clock`.
class Endpoint {
public:
    Endpoint(asio::any_io_executor executor, const Clock& clock, UdpAddress local, SendPacket send,
             std::optional<tls::ServerConfig> server = std::nullopt);
    // Ends every connection at once, without a word to the peers.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Hands the endpoint one packet that the socket received.
    void receive(const UdpAddress& from, ByteView packet);

    // The next connection a peer started, from its first packet on (Connection::handshake waits for the rest,
    // or gives its failure); an error once the endpoint is closed.
    asio::awaitable<NetResult<Connection>> accept();
    // Completes the handshake or gives its failure.
    asio::awaitable<NetResult<Connection>> connect(const tls::ClientConfig& config, UdpAddress remote);

    // Closes every connection with the code and reason and takes no new ones.
    void close(std::uint64_t code, std::string_view reason);
    std::size_t connection_count() const;
    // Waits until no connection is left.
    asio::awaitable<void> idle() const;

private:
    std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace norv_net::quic
