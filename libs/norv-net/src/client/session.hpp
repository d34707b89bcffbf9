#pragma once

// The joined session of the client: one loop per connection that is the only writer of the client's message
// stream and the only reader of its datagrams, from the welcome to the end of the session.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/apply.hpp"
#include "client/events.hpp"
#include "client/world.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "server/outbox.hpp"
#include "proto/frame.hpp"
#include "quic/connection.hpp"
#include "quic/message_stream.hpp"
#include "sync/wake.hpp"

namespace norv_net::client {

// What the session loop waits on, from any thread, behind one lock and one wake-up: the handle's commands and
// the server's messages (its datagrams the loop reads where the connection keeps them). Commands sent before the
// welcome wait for the session and are served in order.
class Inbox {
public:
    // Dropped once the session is over.
    void send(ClientCommand command);
    // The handle is gone: the session ends as if told to stop.
    void senders_gone();
    // The session is over: later commands are dropped and the readers stop.
    void end();
    // The commands sent and not yet taken, oldest first: for a test that runs no session and reads what the
    // handle sent in its place.
    std::vector<ClientCommand> take();

private:
    friend struct SessionInputs;

    std::mutex lock_;
    std::deque<ClientCommand> commands_;
    bool senders_gone_ = false;
    bool over_ = false;
    std::deque<std::pair<proto::FrameItem<proto::ServerMsg>, std::size_t>> messages_;  // with their costs
    std::size_t message_bytes_ = 0;
    // The loop's; the connection's datagrams wake it too.
    std::shared_ptr<sync::Wake> wake_ = std::make_shared<sync::Wake>();
    sync::Wake room_;  // the message reader's
};

// What the connection sets up for the loop at the welcome.
struct Session {
    quic::Connection connection;
    std::unique_ptr<quic::RecvHalf> recv;
    std::unique_ptr<quic::SendHalf> send;
    std::shared_ptr<outbox::Outbox> outbox;
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<SharedWorld> world;
    std::shared_ptr<EventQueue> events;
    const Clock* clock = &steady_clock();
    DatagramForms forms;
};

// Runs until the session ends: "closed" after a stop or once the handle is gone, "the server closed the stream",
// "out of turn: {}", the connection's failure text, or the failure of a read or of a write.
asio::awaitable<NetResult<std::string>> session_loop(Session session);

// Takes the streams the server opens to the client, each carrying one resource bundle, until the connection ends.
asio::awaitable<void> bundle_streams(quic::Connection connection, std::shared_ptr<EventQueue> events);

}  // namespace norv_net::client
