#pragma once

// Group moves: everybody ready in main Free Roam summoned to one player, a
// few at a time, each told its place in the line.

#include <cstdint>
#include <string>

#include "server/admin_moves/moves.hpp"

namespace norv_net::server {

// Plans the group move of admin `src` to player `id`; the reply says whether it was stored.
std::string start_group_move(AdminMoves& moves, const ServerHandle& handle, const AdminTest& is_admin,
                             const CommandSource& source, std::uint32_t src, std::uint32_t id, bool force);
// One step of the stored group move: true while it goes on. An ended move
// tells its admin what was sent.
bool run_summon_group(AdminMoves& moves, const ServerHandle& handle, const AdminTest& is_admin, bool moves_allowed);

// A float in the shortest decimal form that reads back as the same value, without exponent.
std::string shortest_decimal(float value);

}  // namespace norv_net::server
