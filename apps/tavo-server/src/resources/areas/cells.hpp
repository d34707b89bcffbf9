#pragma once

// The membership pass: which sampled players are inside which area, found
// through the 128-unit cells around each area.

#include <cstdint>
#include <set>
#include <vector>

#include "resources/areas/registry.hpp"
#include "server/players.hpp"

namespace tavo::areas {

struct CellsPass {
    Memberships memberships;
    // The generations whose areas held more than a pass may keep.
    std::set<std::uint64_t> failed;
};

// The memberships the samples give, kept to 512 per owner and 8192 in all; a
// current member keeps its place until it is half a unit past the radius.
CellsPass cells(const AreaRegistry& registry, const std::vector<norv_net::server::PlayerPose>& samples);

}  // namespace tavo::areas
