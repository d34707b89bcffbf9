#pragma once

// The areas functions of a native resource's `world` table. Every one answers
// a result and nil, or nil and a code ("invalid", "missing", "stale",
// "forbidden", "not_running", "limit", "busy", "unavailable"), and never
// raises for what a script passes.

#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "resources/areas/registry.hpp"
#include "script/host.hpp"
#include "server/handle.hpp"

namespace tavo::areas {

// Registers world.area, move, remove, watch, inside, inspect, supports,
// marker, place and route, bound to the instance's generation.
Result<void> register_api(script::ScriptHost& host, std::shared_ptr<AreaRegistry> registry, std::uint64_t generation,
                          const norv_net::server::ServerHandle& handle);

}  // namespace tavo::areas
