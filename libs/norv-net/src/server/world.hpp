#pragma once

// The world setters of the console and the script API. Each takes the lock,
// changes a copy of the World now and commits it: a change is stored and sent
// to every player, a value that is already in force sends nothing. Each gives
// the World in force afterwards.

#include <functional>
#include <string_view>

#include "proto/records.hpp"
#include "base/result.hpp"
#include "server/handle.hpp"

namespace norv_net::server::world {

// The one road of every setter. A change that fails leaves the world as it is
// and gives its message (the console's `time` with a text that is no HH:MM).
Result<proto::World> change(const ServerHandle& handle, const std::function<Result<void>(proto::World&)>& change);

// The World as it is now: the time of day as the clock has run since it was set.
proto::World world_now(const ServerHandle& handle);

// Console `traffic` and `people` (the number already checked): "traffic" sets
// traffic, any other word people.
proto::World set_traffic_console(const ServerHandle& handle, std::string_view word, double value);
// Console `ambient on|off`.
proto::World set_ambient(const ServerHandle& handle, std::string_view word);
// Script `world.set_minute_ms`: the value saturated into 0 to 4294967295, its fraction dropped.
proto::World set_minute_ms(const ServerHandle& handle, double value);
// Script `world.set_traffic` and `world.set_people`.
proto::World set_density(const ServerHandle& handle, const std::function<void(proto::World&, double)>& change,
                         double value);

}  // namespace norv_net::server::world
