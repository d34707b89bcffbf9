#pragma once

// The object operations of sessions, scripts and the console. Each takes the
// state lock itself; log lines are written after it is released.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "proto/client_msg.hpp"
#include "proto/records.hpp"
#include "server/handle.hpp"

namespace norv_net::server {

// A game's spawn, share, take or remove, answered to its zone. The caller logs
// the text when it is not empty.
ObjectOpResult object_op(const ServerHandle& handle, std::uint32_t player, const proto::ClientMsg& msg);

// The identity of a script handle; the cars it holds go when it ends.
using ScriptToken = std::shared_ptr<const void>;

// A car `distance` metres ahead of the player, placed by its game.
std::optional<std::uint32_t> spawn_car_near(const ServerHandle& handle, std::uint32_t player, std::uint64_t model,
                                            float distance);

struct Placement {
    float x = 0, y = 0, z = 0;
    float heading = 0;  // degrees
};
// A car held for the player under the token, at the placement (at most 150 m
// from the player) or 5 m ahead of the player. The token's earlier empty cars
// for the player go.
std::optional<std::uint32_t> spawn_car_at(const ServerHandle& handle, const ScriptToken& token, std::uint32_t player,
                                          std::uint64_t model, const std::optional<Placement>& placement);
// Removes the held car the player sits in, else the newest held for it.
bool remove_held_car(const ServerHandle& handle, const ScriptToken& token, std::uint32_t player);
// Removes any object, telling its owner's zone.
bool remove_object(const ServerHandle& handle, std::uint32_t id);
// Removes every car held under the token; runs when a script handle ends.
void release_held_cars(const ServerHandle& handle, const ScriptToken& token);
// Every object, in id order.
std::vector<proto::NetObject> objects(const ServerHandle& handle);

namespace console {
// remove_object, logged as "object {} removed".
bool remove_object(const ServerHandle& handle, std::uint32_t id);
}  // namespace console

}  // namespace norv_net::server
