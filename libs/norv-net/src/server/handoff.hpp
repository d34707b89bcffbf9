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

// Who a held car goes to when player `leaving` on `connection_id` goes.
enum class Choice { Keep = 0, BackToHolder = 1, NewHolder = 2, Nobody = 3 };
struct Holder {
    Choice choice = Choice::Keep;
    std::uint32_t holder = 0;
};
// Held for the leaver: the car's driver, else the lowest seat (ties: the
// lowest number) among fresh candidates of the zone in that car, who then
// holds it. Held for someone else: back to that holder when the leaver owns it.
Holder choose_holder(server::HeldCar& entry, std::uint32_t leaving, std::uint64_t connection_id, std::uint32_t owner,
                     std::uint32_t zone, std::uint32_t id, std::uint64_t model,
                     const std::vector<Candidate>& candidates, server::Instant now);

// The ids held under the token for the player on that connection, ascending.
std::vector<std::uint32_t> held_by(const server::ServerState& state, const void* token, std::uint32_t player,
                                   std::uint64_t connection_id);
// Every id held under the token, with its owner's zone, ascending.
std::vector<std::pair<std::uint32_t, std::uint32_t>> held_by_token(const server::ServerState& state,
                                                                   const void* token);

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
