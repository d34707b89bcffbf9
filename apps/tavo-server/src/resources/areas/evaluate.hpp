#pragma once

// The place pass: the games that show a map get the places their player
// should see. Areas are logical and never listed, so each page is empty, and
// each connection of a map-capable player gets one.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "proto/records.hpp"
#include "resources/areas/registry.hpp"
#include "server/handle.hpp"
#include "server/players.hpp"

namespace tavo::areas {

struct PlacePass {
    std::optional<norv_net::Clock::time_point> last_run;
    std::map<std::pair<std::uint32_t, Identity>, std::vector<norv_net::proto::Place>> last_page;
};

// Runs at most every 500 ms of `now`; at most 64 pages go out a pass.
void evaluate(PlacePass& pass, const norv_net::server::ServerHandle& handle, AreaRegistry& registry,
              norv_net::Clock::time_point now);

// Drops the player-scoped areas whose player is gone, reconnected or in another zone.
void drop_gone_players(AreaRegistry& registry, const std::vector<norv_net::server::PlayerPose>& samples);

}  // namespace tavo::areas
