#pragma once

// The task of every connection the server accepts: its handshake, then the protocol it speaks.

#include <asio/awaitable.hpp>

#include "quic/connection.hpp"
#include "server/join_gate.hpp"
#include "server/server.hpp"

namespace norv_net::meet {

// Waits for the handshake within the join's time, then serves an introducer connection ("tavo-meet/1" on a server
// with an introducer) with the introducer service and every other one as a game. A failed handshake and a game
// session that ended in an error are logged; the connection's last handle goes with the task, which closes a
// connection still open with code 0.
asio::awaitable<void> serve_connection(quic::Connection connection, server::JoinPermit permit, server::Server server);

}  // namespace norv_net::meet
