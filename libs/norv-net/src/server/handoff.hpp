#pragma once

// What happens to the objects of a player who leaves, changes zone, or joins
// again on a new connection: held cars first, then everything else it owns.
// Everything here runs under the state lock.

#include <cstdint>
#include <vector>

#include "proto/records.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::handoff {

// A player sitting in a car, as a held car's next holder is chosen from.
struct Candidate {
    server::Instant vehicle_at{};
    std::uint32_t number = 0;
    std::uint64_t connection_id = 0;
    std::uint64_t vehicle = 0;
    std::uint32_t zone = 0;
    std::uint32_t car = 0;
    std::int8_t seat = 0;
};

std::vector<Candidate> candidates(const server::ServerState& state);

// Passes on the held cars of player `number` on connection `connection_id`,
// leaving (or in) `zone`.
void reassign(server::ServerState& state, std::uint32_t number, std::uint64_t connection_id, std::uint32_t zone,
              server::Instant now);

struct Passed {
    std::vector<proto::NetObject> handed;  // copies after the owner change
    std::vector<std::uint32_t> removed;
};
// Hands the player's other objects to the nearest player of the zone, or
// removes them when nobody near enough is left.
Passed pass_objects(server::ServerState& state, std::uint32_t number, std::uint32_t zone);

}  // namespace norv_net::handoff
