#pragma once

// Who a joined session acts for, as its message loop and its datagram side know it.

#include <cstdint>

#include "proto/records.hpp"
#include "server/state/connection.hpp"

namespace norv_net::server::session {

struct JoinedPlayer {
    proto::PlayerInfo info;
    ConnectionHandle connection;
    std::uint64_t connection_id = 0;  // tells this connection's record from a later one's
    bool held_items = false;          // the game and the server agreed on small things
};

}  // namespace norv_net::server::session
