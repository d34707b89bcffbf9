#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "quic/connection.hpp"
#include "security/tls.hpp"

namespace norv_net::quic {

namespace detail {
class EndpointCore;
}

// Where an endpoint's packets leave: the UDP socket it shares with other traffic. `packets` are one or more
// packets to `to` of `segment` bytes each, the last possibly shorter, for one send call of the socket (one
// segmentation-offload send where it has that). Called from every worker at once; it never waits.
using SendPacket = std::function<void(const UdpAddress& to, ByteView packets, std::size_t segment)>;

// One datagram the socket received.
struct Received {
    UdpAddress from;
    ByteView packet;
};

// The workers an endpoint spreads its connections over: TAVO_QUIC_WORKERS when it holds a number from 1 to 64,
// one per core otherwise.
std::size_t worker_count();

// What one worker may have been handed and not yet run; packets beyond it are dropped, as the kernel drops
// those that overflow its buffer, and QUIC sends their data again. The packets wait behind the worker's sessions
// and outbox tasks, so a worker that falls behind turns a longer queue into age alone: at 4,096 packets its
// queue was half a second old, its outboxes flushed once a second and it sent a tenth of what it sends at 512.
inline constexpr std::size_t kWorkerQueuePackets = 512;
inline constexpr std::size_t kWorkerQueueBytes = 512 << 10;
// A count does not follow the worker's speed: 512 packets were a few milliseconds on a quiet machine and half a
// second on a busy one. So a worker whose parcels of packets have waited longer than kWorkerQueueWait before they
// ran, for as long again, is behind, and may then hold no more than kWorkerQueueBehindPackets. One late parcel is
// not enough: on a busy machine a thread is descheduled for tens of milliseconds, and it catches up within a few
// parcels. Never fewer: while nothing is posted the next parcel gets through and tells whether the worker has
// caught up. A stalled worker runs no parcel at all and has the bounds above.
inline constexpr std::chrono::milliseconds kWorkerQueueWait{20};
inline constexpr std::size_t kWorkerQueueBehindPackets = 32;
// Except for the packets of a connection in its first seconds, which carry its join: a lost hello, proof or
// acknowledgement of the welcome waits for a retransmission timer of a second or more, doubling with each loss,
// where a playing game's lost state is followed by the next within 33 ms. Shed with the others, they made 2,048
// joins take 14-30 s, and at times over a minute, with the server and the games idle on those timers at the end.
// Such packets have the bounds above.
inline constexpr std::chrono::seconds kYoungConnection{12};

// The QUIC side of one UDP socket: accepts connections when it has a server configuration and connects
// out with client configurations. The endpoint itself belongs to `executor` (a strand, or an io_context run by
// one thread): call it only from there (debug builds check). Each connection a peer starts lives on one of
// `workers` for its whole life, chosen when it starts, and its ids tell the endpoint which; the connection and
// its streams are used only from its executor(). On a strand the first worker is the endpoint's executor and
// each other one a thread of the endpoint's own with an io_context of its own, and the connections peers start
// live on those threads alone; on an io_context's own executor they all share its one thread. Client connections
// live on the endpoint's executor. Timers run on `clock`.
class Endpoint {
public:
    Endpoint(asio::any_io_executor executor, const Clock& clock, UdpAddress local, SendPacket send,
             std::optional<tls::ServerConfig> server = std::nullopt, std::size_t workers = worker_count());
    // Ends every connection without a word to the peers: at once where it may touch them, otherwise on their
    // workers, whose threads it then lets run (for a few seconds at most) until the tasks that held those
    // connections have ended, and stops. Call it where the endpoint belongs, never from a worker.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Hands the endpoint what one receive call of the socket gave; each packet goes to its worker.
    void receive(std::span<const Received> packets);

    // The next connection a peer started, from its first packet on (Connection::handshake waits for the rest,
    // or gives its failure); an error once the endpoint is closed.
    asio::awaitable<NetResult<Connection>> accept();
    // Completes the handshake or gives its failure.
    asio::awaitable<NetResult<Connection>> connect(const tls::ClientConfig& config, UdpAddress remote);

    // Closes every connection with the code and reason and takes no new ones.
    void close(std::uint64_t code, std::string_view reason);
    std::size_t connection_count() const;
    // The packets dropped so far because their worker held what it may be handed (kWorkerQueuePackets,
    // kWorkerQueueBytes, or kWorkerQueueBehindPackets while behind). Any thread may read it.
    std::uint64_t worker_queue_drops() const;
    // Waits until no connection is left.
    asio::awaitable<void> idle() const;

private:
    std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace norv_net::quic
