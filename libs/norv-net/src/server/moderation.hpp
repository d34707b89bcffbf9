#pragma once

// Moderation's own steps after it changed what the state holds.

#include <cstdint>
#include <string>

#include "server/handle.hpp"
#include "server/state/player.hpp"

namespace norv_net::server::moderation {

// The last step after a change of the ban list: copies the list under the held
// lock, releases it, writes the copy, and clears the unsaved mark only when no
// other change came in meanwhile. Logs "#{player}: {reply}" and gives the
// reply, with the sentence that says so when the write failed.
std::string save_bans(const ServerHandle& handle, Locked held, std::uint32_t player, std::string reply);

}  // namespace norv_net::server::moderation

namespace norv_net::server {

// Who acted: "#7 Ann" for a player, "console" without one.
std::string actor_label(const Player* player, std::uint32_t number);

}  // namespace norv_net::server
