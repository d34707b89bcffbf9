#pragma once

// The two inputs of a joined session's message loop: the reader task's queue
// of messages and the connection's datagrams.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <random>
#include <variant>

#include "bytes.hpp"
#include "error.hpp"
#include "proto/client_msg.hpp"
#include "proto/reader.hpp"
#include "server/state/connection.hpp"
#include "sync/channel.hpp"
#include "sync/wake.hpp"

namespace norv_net::server::session {

// The datagrams the connection received, read by a task of their own. The
// queue holds a few; while it is full the task stops reading and the
// connection's own receive buffer drops the oldest.
class DatagramQueue {
public:
    static constexpr std::size_t kQueued = 64;

    // Starts the task on the connection's executor. It ends once the
    // connection fails (that error is the last item) or the queue is dropped.
    explicit DatagramQueue(ConnectionHandle connection);
    DatagramQueue(const DatagramQueue&) = delete;
    DatagramQueue& operator=(const DatagramQueue&) = delete;
    ~DatagramQueue();

    std::optional<NetResult<Bytes>> try_next();
    // Returns when a datagram may have come in.
    asio::awaitable<void> arrival();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

using Input = std::variant<proto::FrameItem<proto::ClientMsg>, NetResult<Bytes>>;

// The next message item (a message, the reader's end or its error) or the next
// datagram (or the connection's error). Which input is looked at first is drawn
// at random each time, so that neither starves the other.
asio::awaitable<Input> next_input(proto::MessageQueue<proto::ClientMsg>& reader, DatagramQueue& datagrams,
                                  std::minstd_rand& random);

}  // namespace norv_net::server::session
