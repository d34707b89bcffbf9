#pragma once

// The shared UDP socket: one operating-system socket under a QUIC endpoint
// that also carries knock datagrams and STUN. A router maps one local port to
// one public port, so knocks and STUN requests must leave from the QUIC port.
//
// The QUIC endpoint sends with socket::send and receives with
// socket::recv_demux, which hides knock and STUN datagrams (length 0 in their
// RecvMeta) and announces them as Heard events. Writability, segment limits,
// may-fragment and the local address are the transport's (`shared.quic`).

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/log_sink.hpp"
#include "sync/broadcast.hpp"
#include "net/udp_address.hpp"
#include "net/udp_transport.hpp"

namespace norv_net::socket {

using Transaction = std::array<std::byte, 12>;

struct Heard {
    // A STUN Binding Success Response with an IPv4 XOR-MAPPED-ADDRESS.
    struct Mapped {
        UdpAddress address;
        Transaction transaction{};
        bool operator==(const Mapped&) const = default;
    };
    struct Knock {
        UdpAddress from;
        bool operator==(const Knock&) const = default;
    };

    std::variant<Mapped, Knock> what;
    bool operator==(const Heard&) const = default;
};

// The 11 bytes a peer sends to open its router toward us.
ByteView knock_datagram();

// What the demultiplexer makes of one received datagram: an event (the
// datagram is then hidden from QUIC) or nothing (QUIC gets it).
std::optional<Heard> heard_in(ByteView datagram, const UdpAddress& from);

// The Heard broadcast keeps the last 64 events; it closes with the socket.
using HeardChannel = sync::Broadcast<Heard>;
using Subscription = HeardChannel::Subscription;
inline constexpr std::size_t kHeardCapacity = 64;

// Present when the router filter is on: every address this socket has sent to.
// It only grows.
struct Router {
    mutable std::mutex lock;
    std::unordered_set<UdpAddress> peers;
};

struct Shared {
    std::unique_ptr<udp_transport::Transport> quic;
    udp_transport::RawHandle raw;
    HeardChannel heard{kHeardCapacity};
    std::optional<Router> router;
};

std::ostream& operator<<(std::ostream& out, const Shared& shared);

// A UDP socket of the operating system bound to the address, close-on-exec so that no program this one starts
// holds it.
NetResult<asio::ip::udp::socket> bind_udp(const asio::any_io_executor& executor, const UdpAddress& address);

// Takes a bound socket. "TAVO_PLAIN_UDP" set to exactly "1" forces the plain
// path. The receive buffer is sized to kReceiveBuffer, or to the bytes that
// "TAVO_UDP_RECEIVE_BUFFER" names; a size named there that the kernel caps is
// told with the size granted. `transport_log` gets the transport's lines
// (standard error).
inline constexpr std::size_t kReceiveBuffer = 4 << 20;
NetResult<std::shared_ptr<Shared>> make(asio::ip::udp::socket socket, bool router, LogSink transport_log);

std::error_code send(Shared& shared, const udp_transport::Transmit& transmit);
asio::awaitable<udp_transport::RecvCount> recv_demux(Shared& shared, udp_transport::RecvBuffers buffers,
                                                     std::span<udp_transport::RecvMeta> metas);

// One datagram outside QUIC; never blocks, and a failed send is dropped.
void send_raw(Shared& shared, ByteView bytes, const UdpAddress& to);

Subscription subscribe(Shared& shared);

// The STUN servers this build was made with (a build setting; none in ours).
std::vector<std::string> built_in_stun_servers();

// Asks each STUN server ("host:port") which public IPv4 address it sees for
// this socket: 2 s per lookup, then up to three rounds of 200, 400 and 800 ms.
// The addresses come in the order the answers arrived; never fails.
asio::awaitable<std::vector<UdpAddress>> learn_public_address(std::shared_ptr<Shared> shared,
                                                            std::vector<std::string> servers);

}  // namespace norv_net::socket
