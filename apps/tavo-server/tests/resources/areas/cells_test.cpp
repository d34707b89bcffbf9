// The membership pass over synthetic samples: the boundary in f32, the margin
// of current members, the modes, coordinates out of range, and the caps.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "resources/areas/cells.hpp"

namespace tavo::areas {
namespace {

using norv_net::server::PlayerPose;

// Feeds hand-made player samples to cells() and checks who ends up inside which area. The fixture
// creates areas in a registry, pass() computes a membership map and swaps it in, and inside()
// looks a player up there. The next pass starts from those members, so order matters: a player
// just beyond the radius stays in or out depending on the pass before.
PlayerPose sample(std::uint32_t id, norv_net::proto::Vec3 pos, bool driving = false, bool on_foot = true) {
    PlayerPose p;
    p.has_position = true;
    p.pos = pos;
    p.id = id;
    p.connection_id = 100 + id;
    p.connection_serial = id;
    p.driving = driving;
    p.on_foot = on_foot;
    return p;
}

class Cells : public ::testing::Test {
protected:
    AreaRegistry registry;
    std::uint64_t generation = *registry.add_instance("r");

    std::string area(norv_net::proto::Vec3 at, float radius, std::string mode = "any") {
        return *registry.create(generation, AreaScope{AreaScope::All{}}, at, radius, std::move(mode));
    }
    // The key ends in revision 1, so this finds members only of areas that were never moved, and
    // only under the connection the sample carries.
    bool inside(const std::string& handle, const PlayerPose& p) {
        return registry.memberships().contains({handle, p.id, identity_of(p), 1});
    }
    // One pass, its map put in place as the resources thread does.
    CellsPass pass(const std::vector<PlayerPose>& samples) {
        CellsPass done = cells(registry, samples);
        registry.swap_memberships(done.memberships);
        return done;
    }
};

TEST_F(Cells, TheBoundaryAndTheMarginOfMembers) {
    const float r = 7.3f;
    // Offsets along x from 0 are exact in f32, so the case at the radius is the boundary itself.
    const norv_net::proto::Vec3 centre{0.0f, -300.5f, 20.0f};
    const std::string a = area(centre, r);
    // With r = 7.3 a member stays at 7.7 and leaves at 7.9, while a player from outside is still
    // out at 7.7. The margin lies between 0.4 and 0.6 and helps only those already in.
    struct Case {
        const char* what;
        float first;   // distance along x in the first pass
        float second;  // then in the second
        bool in_first;
        bool in_second;
    } cases[] = {
        {"at exactly the radius: inside", r, r, true, true},
        {"a member at r + 0.4 stays", r - 1, r + 0.4f, true, true},
        {"a member at r + 0.6 leaves", r - 1, r + 0.6f, true, false},
        {"a non-member at r + 0.4 stays out", r + 2, r + 0.4f, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse player 1 and one area, so a member left over from the previous case
        // would get the margin in this one's first pass.
        registry.swap_memberships({});
        PlayerPose p = sample(1, {centre[0] + c.first, centre[1], centre[2]});
        pass({p});
        EXPECT_EQ(inside(a, p), c.in_first);
        p.pos[0] = centre[0] + c.second;
        pass({p});
        EXPECT_EQ(inside(a, p), c.in_second);
    }
}

TEST_F(Cells, ModesAndCoordinatesOutOfRange) {
    const std::string drive = area({0, 0, 0}, 10, "drive");
    const std::string walk = area({0, 0, 0}, 10, "walk");
    const std::string any = area({0, 0, 0}, 10, "any");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    PlayerPose driver = sample(1, {1, 1, 0}, true, false);
    PlayerPose walker = sample(2, {1, 1, 0}, false, true);
    PlayerPose lost = sample(3, {nan, nan, 0});
    // 1e30 is finite, but its square is beyond the largest f32, about 3.4e38.
    PlayerPose far = sample(4, {1e30f, -1e30f, 0});
    PlayerPose stale = sample(5, {1, 1, 0});
    stale.has_position = false;
    // Beside the origin's cells, where NaN lands; its distance is never within reach.
    const std::string origin = area({5, 5, 0}, 100);
    pass({driver, walker, lost, far, stale});
    EXPECT_TRUE(inside(drive, driver));
    EXPECT_FALSE(inside(walk, driver));
    EXPECT_TRUE(inside(walk, walker));
    EXPECT_FALSE(inside(drive, walker));
    EXPECT_TRUE(inside(any, driver) && inside(any, walker));
    EXPECT_FALSE(inside(origin, lost));
    EXPECT_FALSE(inside(origin, far));
    EXPECT_FALSE(inside(any, stale));
    // Three for the driver (drive, any, origin) and three for the walker (walk, any, origin); the
    // other samples add none.
    EXPECT_EQ(registry.memberships().size(), 6u);
}

TEST_F(Cells, AnOwnerPastItsCapFailsAndOthersKeepTheirs) {
    AreaRegistry big;
    std::uint64_t crowded = *big.add_instance("crowded");
    std::uint64_t small = *big.add_instance("small");
    std::vector<PlayerPose> samples;
    // Positions stay within 9 by 6 of the centre, well inside the radius of 50. Two areas of
    // crowded thus want 600 members, above the cap of 512 per owner, and small wants 300.
    for (std::uint32_t id = 1; id <= 300; ++id)
        samples.push_back(sample(id, {float(id % 10), float(id % 7), 0}));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(big.create(crowded, AreaScope{AreaScope::All{}}, {0, 0, 0}, 50, "any"));
    ASSERT_TRUE(big.create(small, AreaScope{AreaScope::All{}}, {0, 0, 0}, 50, "any"));
    CellsPass done = cells(big, samples);
    EXPECT_EQ(done.failed, (std::set<std::uint64_t>{crowded}));
    std::size_t small_members = 0;
    for (const auto& [m, owner] : done.memberships)
        small_members += owner == small;
    EXPECT_EQ(small_members, 300u);
    // The failed owner's entries up to the cap remain in the map, so its part is incomplete and
    // only the failed set tells so.
    EXPECT_EQ(done.memberships.size(), 512u + 300u);
}

}  // namespace
}  // namespace tavo::areas
