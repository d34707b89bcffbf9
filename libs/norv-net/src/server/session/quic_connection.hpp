#pragma once

// The connection seam over QUIC: what a game's session uses of its accepted connection.

#include "quic/connection.hpp"
#include "server/state/connection.hpp"

namespace norv_net::server {

// The game connection of an accepted QUIC connection. When the last handle is
// gone, a connection still open is closed with code 0 and no reason.
ConnectionHandle over_quic(quic::Connection connection);

}  // namespace norv_net::server
