/*
 * Finds who stands in which area without measuring every player against every area. Players with a
 * position are sorted into a sparse grid on x and y, then each area looks only at the nine cells
 * around its centre and tests scope, mode and distance in three dimensions. The registry is only
 * read here: its memberships from the previous pass decide who gets the margin.
 */
#include "resources/areas/cells.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace tavo::areas {

namespace {

using norv_net::server::PlayerPose;
using Cell = std::pair<std::int32_t, std::int32_t>;

// Has to stay above the largest reach, 100 plus the 0.5 margin, or a player inside an area could
// stand beyond the neighbouring cells.
constexpr float kCell = 128.0f;
constexpr float kMargin = 0.5f;
constexpr std::uint32_t kPerOwner = 512;
constexpr std::uint32_t kPerPass = 8192;

std::int32_t cell_of(float coordinate) {
    float cell = std::floor(coordinate / kCell);
    if (std::isnan(cell)) return 0;
    // The clamps come before the cast because converting a float outside the integer's range is
    // undefined.
    if (cell <= static_cast<float>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (cell >= static_cast<float>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(cell);
}

bool fits_mode(const std::string& mode, const PlayerPose& pose) {
    if (mode == "drive") return pose.driving;
    if (mode == "walk") return pose.on_foot;
    return true;
}

// In f32 and, with this file built without contraction, never fused: a player
// at exactly the radius is inside.
bool within(const norv_net::proto::Vec3& at, const norv_net::proto::Vec3& centre, float reach) {
    float dx = at[0] - centre[0];
    float dy = at[1] - centre[1];
    float dz = at[2] - centre[2];
    float squares = dx * dx + dy * dy + dz * dz;
    return squares <= reach * reach;
}

}  // namespace

CellsPass cells(const AreaRegistry& registry, const std::vector<PlayerPose>& samples) {
    std::map<Cell, std::vector<const PlayerPose*>> grid;
    for (const PlayerPose& pose : samples)
        if (pose.has_position) grid[{cell_of(pose.pos[0]), cell_of(pose.pos[1])}].push_back(&pose);

    CellsPass pass;
    std::map<std::uint64_t, std::uint32_t> per_owner;
    for (const auto& [handle, area] : registry.areas()) {
        // An area lies within 100000 of the origin, so its neighbours' cells never leave the range.
        const std::int32_t ax = cell_of(area.pos[0]);
        const std::int32_t ay = cell_of(area.pos[1]);
        for (std::int32_t x = ax - 1; x <= ax + 1; ++x) {
            for (std::int32_t y = ay - 1; y <= ay + 1; ++y) {
                auto found = grid.find({x, y});
                if (found == grid.end()) continue;
                for (const PlayerPose* pose : found->second) {
                    // The revision is part of the key, so a moved area grants no margin at first.
                    // With radius 10, a player at 10.3 stays in as a member but cannot enter.
                    Membership key{handle, pose->id, identity_of(*pose), area.revision};
                    float margin = registry.memberships().contains(key) ? kMargin : 0.0f;
                    if (!area.scope.holds(*pose) || !fits_mode(area.mode, *pose)) continue;
                    if (!within(pose->pos, area.pos, area.radius + margin)) continue;
                    std::uint32_t& count = per_owner[area.owner];
                    if (count > kPerOwner - 1 || pass.memberships.size() > kPerPass - 1) {
                        // The loop goes on, so that other owners still get their memberships or
                        // are marked too.
                        pass.failed.insert(area.owner);
                        continue;
                    }
                    pass.memberships.emplace(std::move(key), area.owner);
                    ++count;
                }
            }
        }
    }
    return pass;
}

}  // namespace tavo::areas
