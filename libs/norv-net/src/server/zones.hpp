#pragma once

// Zones: separate copies of the world on one server. Only set_zone moves a
// player; each operation takes the lock once and logs after releasing it.

#include <cstdint>
#include <optional>
#include <vector>

#include "proto/records.hpp"
#include "server/handle.hpp"

namespace norv_net::server {

// True when the player is now in the zone (also when it already was); false
// when it is not present, still joining, or its zone epoch is used up.
bool set_zone(const ServerHandle& handle, std::uint32_t player, std::uint32_t zone);
// Whether the games' own people and cars are shared in the zone; turning it
// off takes away those already shared there.
void set_zone_ambient(const ServerHandle& handle, std::uint32_t zone, bool on);
// The player's zone, joined or not; none when no player has the number.
std::optional<std::uint32_t> player_zone(const ServerHandle& handle, std::uint32_t player);

}  // namespace norv_net::server
