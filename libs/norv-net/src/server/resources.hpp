#pragma once

// What the resources thread keeps in the game server: the client bundles the
// games fetch, and the area pages it sends to single players.

#include <cstdint>
#include <string>
#include <vector>

#include "proto/records.hpp"
#include "server/handle.hpp"
#include "server/players.hpp"

namespace norv_net::server {

// Stores the bundle under its name; every player is told of a new name or a
// changed hash, nobody of the same hash again.
void set_bundle(const ServerHandle& handle, proto::Bundle bundle);
// Forgets the resource's bundle; every player is told when there was one.
void broadcast_resource(const ServerHandle& handle, const std::string& name);

// Queues the next area page for the player the pose described; false when it
// reconnected, changed zone, takes no pages, or the page does not pass the checks.
bool set_places(const ServerHandle& handle, const PlayerPose& target, std::vector<proto::Place> places);

}  // namespace norv_net::server
