#pragma once

// The one way a player record leaves the server state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log_sink.hpp"
#include "proto/records.hpp"
#include "server/state/connection.hpp"
#include "server/state/outbound.hpp"
#include "server/handle.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::server {

// What a departure leaves to do once the lock is released.
struct Departure {
    Player record;                        // dropped after the lock
    std::shared_ptr<ResourcesHook> hook;  // told player_left when the player had joined
    std::vector<std::string> lines;
};

// The locked part: takes the record of `player` out, hands its objects on and
// tells its zone, whose pumps `wakes` wakes after the lock. Nothing when no
// record has the number or the record belongs to another connection (a newer
// connection of the same player owns it).
std::optional<Departure> take_player(ServerState& state, const proto::PlayerInfo& player,
                                     const ConnectionHandle& connection, Instant now, session::PendingWakes& wakes);

// Removes the player as take_player does, then tells the resources thread and
// writes the log lines. True when it removed the record.
bool remove_player(const ServerHandle& handle, const proto::PlayerInfo& player, const ConnectionHandle& connection,
                   const LogSink& log);

}  // namespace norv_net::server
