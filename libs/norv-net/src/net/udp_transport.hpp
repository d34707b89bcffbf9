#pragma once

// The one operating-system UDP socket under a QUIC endpoint: sends and
// receives through the kernel's batched calls (UDP GSO, GRO, recvmmsg, ECN)
// when they can be set up, through plain one-datagram calls otherwise.
//
// What the QUIC side uses:
//   - try_send: one transmit; would-block means co_await wait_writable and
//     try again; every other send failure is reported as done (QUIC's loss
//     recovery resends), so the only outcomes are done and would-block.
//   - recv: waits for a batch; each filled buffer has its RecvMeta. A buffer
//     of a tuned receive may hold several datagrams of `stride` bytes (the last
//     one shorter); give buffers of 64 KiB so that coalesced ones fit. A meta
//     with length 0 is no datagram and is skipped.
//   - send_segments, recv_segments, may_fragment, local_address.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/log_sink.hpp"
#include "base/result.hpp"
#include "net/udp_address.hpp"

namespace norv_net::udp_transport {

using Clock = std::chrono::steady_clock;

// The two ECN bits of the IP header, with the values QUIC stacks use for them.
enum class Ecn : std::uint8_t { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };

struct Transmit {
    UdpAddress destination;
    ByteView contents;
    // The contents are several datagrams of this size, the last possibly shorter.
    std::optional<std::size_t> segment_size{};
    Ecn ecn = Ecn::NotEct;
    std::optional<asio::ip::address> source{};
};

struct RecvMeta {
    UdpAddress source;
    std::size_t length = 0;
    std::size_t stride = 0;
    std::optional<Ecn> ecn;
    // The local address the datagram arrived on.
    std::optional<asio::ip::address> destination;

    bool operator==(const RecvMeta&) const = default;
};

using RecvBuffers = std::span<const std::span<std::byte>>;
using RecvCount = Result<std::size_t, std::error_code>;

// The kernel's batched UDP calls for one socket. Each call is a single
// non-blocking attempt; would-block is returned as an error.
class TunedLayer {
public:
    virtual ~TunedLayer() = default;
    virtual std::error_code send(int fd, const Transmit& transmit) = 0;
    virtual RecvCount recv(int fd, RecvBuffers buffers, std::span<RecvMeta> metas) = 0;
    virtual std::size_t max_segments() const = 0;
};

using TunedSetup = std::function<Result<std::unique_ptr<TunedLayer>, std::error_code>(int fd)>;

// Sets up GSO, GRO, ECN marks, the local address of each datagram and
// don't-fragment on a bound UDP socket; refuses when the socket won't take them.
Result<std::unique_ptr<TunedLayer>, std::error_code> setup_tuned(int fd);

// An owned descriptor, closed with its holder.
using RawHandle = files::Fd;

struct Transport {
    asio::ip::udp::socket io;
    std::unique_ptr<TunedLayer> tuned;
    std::atomic<bool> plain;
    std::mutex last_error_lock;
    std::optional<Clock::time_point> last_error;
    // Receives the lines that begin "Tavo: "; the program writes them to standard error.
    LogSink log;
    bool v6_socket = false;
};

std::ostream& operator<<(std::ostream& out, const Transport& transport);

struct Made {
    std::unique_ptr<Transport> transport;
    RawHandle duplicate;
};

Result<Made, std::error_code> make(asio::ip::udp::socket socket, bool plain, LogSink log,
                                   const TunedSetup& setup = setup_tuned);

std::error_code try_send(Transport& transport, const Transmit& transmit);
// A single non-blocking receive attempt; would-block when nothing is waiting.
RecvCount try_recv(Transport& transport, RecvBuffers buffers, std::span<RecvMeta> metas);
// Waits until at least one buffer is filled, or an error.
asio::awaitable<RecvCount> recv(Transport& transport, RecvBuffers buffers, std::span<RecvMeta> metas);
asio::awaitable<std::error_code> wait_writable(Transport& transport);

// Asks the kernel for a receive buffer of `bytes` and gives what it granted,
// which its limit (net.core.rmem_max on Linux) may cap.
std::size_t size_receive_buffer(Transport& transport, std::size_t bytes);

std::size_t send_segments(const Transport& transport);
std::size_t recv_segments(const Transport& transport);
bool may_fragment(const Transport& transport);
Result<UdpAddress, std::error_code> local_address(Transport& transport);

// Would-block passes on; any other failure is logged at most once a minute
// and reported as done.
std::error_code note_send_error(Transport& transport, std::error_code outcome, Clock::time_point now = Clock::now());

struct Bound {
    asio::ip::udp::socket socket;
    asio::ip::address_v4 address;
};
std::optional<Bound> bind_nonblocking(const asio::any_io_executor& executor, asio::ip::address_v4 address);

// One datagram by sendto on a non-blocking socket; an IPv4 destination is
// mapped when the socket is IPv6.
std::error_code send_to(int fd, bool v6_socket, ByteView bytes, const UdpAddress& to);

// The text of a socket error as the lines show it.
std::string error_text(std::error_code ec);

// An IPv4 peer seen through a dual-stack socket arrives as ::ffff:a.b.c.d;
// every address this transport hands out is in its plain IPv4 form.
UdpAddress unmapped(const UdpAddress& endpoint);

}  // namespace norv_net::udp_transport
