#pragma once

// The task of every connection the server accepts: its handshake, then the protocol it speaks.

#include <asio/awaitable.hpp>

#include "quic/connection.hpp"
#include "server/join_gate.hpp"
#include "server/server.hpp"

namespace norv_net::meet {

// Waits for the handshake within the join's time and serves the connection as a game. A failed handshake and a
// session that ended in an error are logged; the connection's last handle goes with the task, which closes a
// connection still open with code 0. (The introducer protocol is refused in the handshake: no introducer
// service runs here yet.)
asio::awaitable<void> serve_connection(quic::Connection connection, server::JoinPermit permit, server::Server server);

}  // namespace norv_net::meet
