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
// 250 ms old or more (or never happened). Lock held.
void refresh_schedules(ServerState& state, Instant now);

// Whether the player's table is to be rebuilt now.
inline bool schedule_due(const Player& p, Instant now) {
    return p.pos && (!p.relay_at || elapsed(*p.relay_at, now) >= kRebuildEvery);
}
// Rebuilds one player's table. A rebuild reads only positions, zones and
// objects, never another table, so a pass over the players that rebuilds each
// due one right before it reads that one's table gives what a full refresh
// first would.
void rebuild_schedule(ServerState& state, std::uint32_t number, Player& p, Instant now);

}  // namespace norv_net::server::relay
