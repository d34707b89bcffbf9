#pragma once

// The two inputs of a joined session's message loop: the reader task's queue
// of messages and the connection's datagrams.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "proto/client_msg.hpp"
#include "proto/reader.hpp"
#include "server/state/connection.hpp"

namespace norv_net::server::session {

// The datagrams the connection received, read where they wait in the
// connection's own receive buffer, which drops the oldest while the loop
// falls behind. Once the connection failed, that error is the last item.
class DatagramQueue {
public:
    explicit DatagramQueue(ConnectionHandle connection) : connection_(std::move(connection)) {}

    std::optional<NetResult<Bytes>> try_next() { return connection_->try_read_datagram(); }
    // From the first call on, a datagram coming in wakes the reader's waits.
    void wake_with(const proto::MessageQueue<proto::ClientMsg>& reader);

private:
    ConnectionHandle connection_;
    bool waking_reader_ = false;
};

using Input = std::variant<proto::FrameItem<proto::ClientMsg>, NetResult<Bytes>>;

// The next message item (a message, the reader's end or its error) or the next
// datagram (or the connection's error). Which input is looked at first is drawn
// at random each time, so that neither starves the other. `before_wait` runs
// each time neither has anything and the call is about to wait.
asio::awaitable<Input> next_input(proto::MessageQueue<proto::ClientMsg>& reader, DatagramQueue& datagrams,
                                  std::minstd_rand& random, std::function<void()> before_wait = {});

}  // namespace norv_net::server::session
