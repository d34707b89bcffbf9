#pragma once

// What the game server needs of a player's connection. The QUIC connection is
// one form (session/quic_connection.hpp); tests use a fake of their own.
// Copies of the handle share one connection, and the record, the session and
// the outbound task each hold one.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/udp_address.hpp"
#include "proto/stream.hpp"
#include "quic/close_info.hpp"
#include "sync/wake.hpp"

namespace norv_net::server {

// The write side of a stream the server sends on.
class StreamWriter : public proto::SendStream {
public:
    // Marks the end of what is written, then waits until the game has taken all of it.
    virtual asio::awaitable<NetResult<void>> finish_and_wait() = 0;
};

// The bidirectional stream a game opens to exchange messages.
struct MessageStream {
    std::unique_ptr<proto::RecvStream> recv;
    std::unique_ptr<StreamWriter> send;
};

class GameConnection {
public:
    virtual ~GameConnection() = default;

    // Where the streams and datagrams of the connection must be used.
    virtual asio::any_io_executor executor() const = 0;
    virtual UdpAddress remote() const = 0;

    // The next bidirectional stream the game opens.
    virtual asio::awaitable<NetResult<MessageStream>> accept_stream() = 0;
    // A new stream toward the game, for a large bundle.
    virtual asio::awaitable<NetResult<std::unique_ptr<StreamWriter>>> open_uni() = 0;

    // Safe from any thread: from another one than executor() (another
    // player's session) the datagram crosses to it and its refusal is not
    // reported.
    virtual NetResult<void> send_datagram(ByteView datagram) = 0;
    // The oldest datagram the game sent that is not read yet, the connection's
    // failure once it ended with none left, or nothing. For one reader on
    // executor(), a loop that waits on one wake for all its inputs and hands
    // it over: a datagram coming in and the end notify it.
    virtual std::optional<NetResult<Bytes>> try_read_datagram() = 0;
    virtual void wake_on_datagram(std::shared_ptr<sync::Wake> wake) = 0;

    // Both safe from any thread, and close never waits: a holder of the state
    // lock may close a connection or ask whether it is open.
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
    virtual std::optional<quic::CloseInfo> close_info() const = 0;

    virtual quic::PathStats stats() const = 0;
    virtual NetResult<Bytes> export_keying_material(std::string_view label, ByteView context,
                                                    std::size_t length) const = 0;
};

using ConnectionHandle = std::shared_ptr<GameConnection>;

}  // namespace norv_net::server
