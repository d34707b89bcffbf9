#pragma once

// Each receiving player's relay table: how often the poses and states of every
// source near it are forwarded to it. Rebuilt from scratch at most every 250 ms.

#include <chrono>

#include "server/state/server_state.hpp"

namespace norv_net::server::relay {

inline constexpr std::chrono::milliseconds kRebuildEvery{250};
// A source not in the table yet: every state, poses every 115 ms.
RelayEntry default_entry();

// Rebuilds the table of every player with a position whose last rebuild is
// 250 ms old or more (or never happened), oldest first: the others are not
// looked at. Lock held.
void refresh_schedules(ServerState& state, Instant now);

}  // namespace norv_net::server::relay
