// Recorded paths: the loader's texts, its columns and smoothing, and sampling a looping path.

#include <gtest/gtest.h>

#include <fstream>

#include "bot/path.hpp"
#include "temp_dir.hpp"

namespace tavo::bot_path {
namespace {

// Checks how recorded path text becomes a list of points and how one point is read back for a
// given time. Rows enter as literal text through parse, or from disk through load, and come out
// with positions and velocities that may already be adjusted from neighbouring rows, so an
// expected value can differ from the number in its row. The sampling checks then take such a list
// and a time in milliseconds. Each test builds its own input and shares no state with the others.
TEST(BotPath, LoaderRefusesWithTheFileLineAndFirstFailingColumn) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"only comments and empty lines", "# recorded\n\n   \r\n# end\n", "p.csv: no points"},
        {"six fields fail on field 6, even with a bad time", "x,1,2,3,4,5\n", "p.csv:1: field 6"},
        {"columns in the order 6, 1..5, 0", "# head\nx,y,2,3,4,5,z\n", "p.csv:2: field 6"},
        {"then column 1", "\n0,y,2,3,4,5,0\n", "p.csv:2: field 1"},
        {"then column 5", "0,1,2,3,4,fast,0\n", "p.csv:1: field 5"},
        {"the time last", "soon,1,2,3,4,5,0\n", "p.csv:1: field 0"},
        {"a later line", "0,1,2,3,4,5,0\n100,1,2,3,,5,0\n", "p.csv:2: field 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto loaded = parse("p.csv", c.text);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.error);
    }
    auto missing = load("/nonexistent/p.csv");
    ASSERT_FALSE(missing);
    // Only the path prefix is fixed; the reason after it is left open.
    EXPECT_TRUE(missing.error().starts_with("/nonexistent/p.csv: ")) << missing.error();
}

TEST(BotPath, ColumnsAndTheirDefaults) {
    // The seat is field 10. Without it the default follows the flags: 8 gives -1, while 0 and 1
    // give -128. Out-of-range numbers are limited instead of refused, and 2.9 loses its fraction.
    // A model holds at most 16 hex digits, the width of 64 bits, so 17 give 0.
    struct Case {
        const char* what;
        std::string row;
        std::uint64_t time;
        std::uint16_t flags;
        std::uint64_t vehicle;
        std::int8_t seat;
    } cases[] = {
        {"vehicle model with 0x", " 5 , 1,2,3,4,5, 8 ,0x1F", 5, 8, 0x1f, -1},
        {"vehicle model without 0x", "5,1,2,3,4,5,8,1f", 5, 8, 0x1f, -1},
        {"a minus sign gives model 0", "5,1,2,3,4,5,8,-1f", 5, 8, 0, -1},
        {"a lone sign gives model 0", "5,1,2,3,4,5,8,+", 5, 8, 0, -1},
        {"17 digits give model 0", "5,1,2,3,4,5,8,11111111111111111", 5, 8, 0, -1},
        {"on foot without a seat", "5,1,2,3,4,5,1", 5, 1, 0, -128},
        {"a seat given", "5,1,2,3,4,5,8,0,0,0,2.9", 5, 8, 0, 2},
        {"seat and flags limited", "5,1,2,3,4,5,1e9,0,0,0,-300", 5, 65535, 0, -128},
        {"negative flags are 0", "5,1,2,3,4,5,-4", 5, 0, 0, -128},
        {"negative time is 0", "-20,1,2,3,4,5,0", 0, 0, 0, -128},
        {"time past 64 bits is the largest", "1e30,1,2,3,4,5,0", UINT64_MAX, 0, 0, -128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto loaded = parse("p.csv", c.row + "\n");
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_EQ(loaded->size(), 1u);
        const PathPoint& p = loaded->front();
        EXPECT_EQ(p.time_ms, c.time);
        EXPECT_EQ(p.state.flags, c.flags);
        EXPECT_EQ(p.state.vehicle_key, c.vehicle);
        EXPECT_EQ(p.state.seat, c.seat);
        EXPECT_EQ(p.state.vital, 200);
        EXPECT_EQ(p.state.pos, (std::array<float, 3>{1, 2, 3}));
    }
}

TEST(BotPath, VehiclePointsAreSmoothedAndVelocitiesFollowTheSpeed) {
    // In a vehicle, 100 ms apart: each position averages its neighbours within 100 ms.
    auto car = parse("p.csv", "0,0,0,0,0,10,8\n100,3,0,0,0,10,8\n200,6,0,3,0,10,8\n1000,20,0,0,0,10,1\n");
    ASSERT_TRUE(car);
    // The ends have one neighbour each: (0 + 3) / 2 is 1.5 here, and (3 + 6) / 2 is 4.5 for point
    // 2.
    EXPECT_FLOAT_EQ((*car)[0].state.pos[0], 1.5f);
    EXPECT_FLOAT_EQ((*car)[1].state.pos[0], 3.0f);
    EXPECT_FLOAT_EQ((*car)[2].state.pos[0], 4.5f);
    EXPECT_FLOAT_EQ((*car)[2].state.pos[2], 1.5f);
    EXPECT_FLOAT_EQ((*car)[3].state.pos[0], 20.0f) << "on foot keeps its place";
    // Point 1: from point 0 to point 2 (±150 ms), 3 m in 0.2 s is 15 m/s, scaled to the row's 10.
    EXPECT_FLOAT_EQ((*car)[1].state.vector_a[0], 10.0f);
    // The vertical part is not scaled to the row's speed: smoothed z rises from 0 to 1.5 in 0.2 s,
    // which stays 7.5.
    EXPECT_FLOAT_EQ((*car)[1].state.vector_a[2], 1.5f / 0.2f);
    // Alone in its window: no velocity.
    EXPECT_EQ((*car)[3].state.vector_a, (std::array<float, 3>{}));

    // Slow movement keeps its own velocity; rows with 14 fields bring theirs.
    auto slow = parse("p.csv", "0,0,0,0,0,9,1\n100,0.01,0,0,0,9,1\n");
    ASSERT_TRUE(slow);
    // 0.01 m in 0.1 s is 0.1 m/s; scaling that to the recorded 9 would turn near stillness into
    // fast movement.
    EXPECT_FLOAT_EQ(slow->front().state.vector_a[0], 0.1f);
    auto given = parse("p.csv", "0,0,0,0,0,9,1,0,0,0,-128,7,8,9\n100,5,0,0,0,9,1,0,0,0,-128,7,8,9\n");
    ASSERT_TRUE(given);
    // The positions alone would imply 50 m/s along x, so this shows that fields 11 to 13 take
    // precedence.
    EXPECT_EQ(given->front().state.vector_a, (std::array<float, 3>{7, 8, 9}));
}

TEST(BotPath, SamplingLoopsAndTurnsTheShorterWay) {
    auto path = parse("p.csv", "0,0,0,0,350,2,1\n10000,10,0,0,10,4,1\n");
    ASSERT_TRUE(path);
    PathPoint at = sample(*path, 25000);
    EXPECT_FLOAT_EQ(at.state.pos[0], 5.0f) << "25,000 ms on a 10,000 ms path is 5,000";
    // The tolerance is absolute because a relative comparison with 0 allows almost no rounding. A
    // result of 360 fails as well, so the heading must wrap.
    EXPECT_NEAR(at.state.heading, 0.0f, 1e-3) << "350 to 10 halfway is 0, not 180";
    EXPECT_FLOAT_EQ(at.state.scalar_a, 3.0f);
    EXPECT_FLOAT_EQ(sample(*path, 10000).state.pos[0], 0.0f) << "the end is the start again";

    auto one = parse("p.csv", "40,7,8,9,30,1,1\n");
    ASSERT_TRUE(one);
    // Times before, at and after the only point. Such a path has no duration, so wrapping by its
    // length would divide by zero.
    for (std::uint64_t t : {0u, 40u, 12345u}) {
        PathPoint p = sample(*one, t);
        EXPECT_EQ(p.state.pos, (std::array<float, 3>{7, 8, 9}));
        EXPECT_FLOAT_EQ(p.state.heading, 30.0f);
    }
}

TEST(BotPath, LoadsAFileWithCarriageReturns) {
    TempDir dir;
    auto file = (dir.path() / "walk.csv").string();
    // Binary mode keeps the \r\n pairs exactly as written on each platform. The unnamed stream
    // closes at the end of this statement, so the text is on disk before load opens it.
    std::ofstream(file, std::ios::binary) << "# t,x,y,z,h,s,f\r\n0,1,2,3,4,5,1\r\n500,2,2,3,4,5,1\r\n";
    auto loaded = load(file);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->size(), 2u);
    EXPECT_EQ(loaded->back().time_ms, 500u);
}

}  // namespace
}  // namespace tavo::bot_path
