#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/udp_address.hpp"
#include "quic/close_info.hpp"
#include "quic/stream.hpp"
#include "sync/wake.hpp"

namespace norv_net::quic {

namespace detail {
class Conn;
struct Handle;
}

// A handle on one connection; copies share it. When the last copy goes, a connection that is still open is
// closed with code 0 and an empty reason.
class Connection {
public:
    explicit Connection(std::shared_ptr<detail::Conn> conn);

    // Waits until the handshake is done: nothing when it completed, its failure otherwise. A server
    // connection is handed over from its first packet, before that.
    asio::awaitable<NetResult<void>> handshake() const;

    // The endpoint's executor, where the connection must be used.
    asio::any_io_executor executor() const;
    // The protocol id both ends agreed on; empty before the handshake completed.
    const std::string& alpn() const;
    UdpAddress remote() const;

    asio::awaitable<NetResult<Stream>> open_bi(Priority priority = Priority::Message);
    asio::awaitable<NetResult<Stream>> open_uni(Priority priority = Priority::Message);
    // The next stream the peer opened, of either kind.
    asio::awaitable<NetResult<Stream>> accept_stream();

    // Queues one datagram. When the send buffer is full the oldest waiting ones are dropped; a datagram
    // larger than max_datagram_size() is refused.
    NetResult<void> send_datagram(ByteView datagram);
    // The same, keeping a share of the bytes instead of a copy.
    NetResult<void> send_datagram(std::shared_ptr<const Bytes> datagram);
    // Several in order, for less than one call each, written at once into as few packets and send calls as the
    // pacing lets go now (the rest wait as queued ones do); those that would be refused are dropped.
    void send_datagrams(std::span<std::shared_ptr<const Bytes>> datagrams);
    // The oldest received datagram not yet read.
    asio::awaitable<NetResult<Bytes>> read_datagram();
    // The same without waiting: nothing while none is queued and the connection is open. For a loop that waits
    // on one wake for all its inputs, handed over here: a datagram coming to an empty queue and the end notify it.
    std::optional<NetResult<Bytes>> try_read_datagram();
    void wake_on_datagram(std::shared_ptr<sync::Wake> wake);
    // The largest datagram the path and the peer take now; 0 when the peer takes none.
    std::size_t max_datagram_size() const;
    // Free bytes of the datagram send buffer.
    std::size_t datagram_send_space() const;

    PathStats stats() const;
    // TLS keying material of an open connection: the same at both ends of one connection, different on every
    // other.
    NetResult<Bytes> export_keying_material(std::string_view label, ByteView context, std::size_t length) const;

    // Sends what is waiting, then closes with an application code and a reason text the peer reads, cut to
    // 1,024 bytes so that the close fits in one packet.
    void close(std::uint64_t code, std::string_view reason);
    std::optional<CloseInfo> close_info() const;
    asio::awaitable<CloseInfo> closed() const;

    bool operator==(const Connection& other) const;

private:
    std::shared_ptr<detail::Conn> c_;
    std::shared_ptr<detail::Handle> h_;  // the copies' share: its end closes the connection
};

}  // namespace norv_net::quic
