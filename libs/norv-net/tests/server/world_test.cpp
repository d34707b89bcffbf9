/*
 * Checks the game clock and the world settings that players share. The first half calls world_at
 * on a bare state, which works out the time from a stored base, a rate and a carry without
 * changing them. The second half goes through the change functions on a fixture server, where a
 * real change stores the time reached so far and is sent to the players, while an unchanged value
 * leaves both the store and the queues alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "server/access.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;

const Instant kBase = Instant(std::chrono::hours(1000));

// The values are only narrowed, not checked, so a test can build an hour such as 25.
proto::World at_time(int h, int m, int s, std::uint32_t ms_per_minute) {
    proto::World w;
    w.hour = static_cast<std::uint8_t>(h);
    w.minute = static_cast<std::uint8_t>(m);
    w.second = static_cast<std::uint8_t>(s);
    w.ms_per_minute = ms_per_minute;
    return w;
}

// The carry is the part of a game second not yet used, in real microseconds times 60. A game
// second costs ms_per_minute times 1000 of these: at 2000 ms that is 2000000, and 110 ms give
// 6600000, so three seconds and 600000 left over. A carry of 1999950 plus 60 for one microsecond
// makes one second and leaves 10.
TEST(WorldAt, TimeOfDayAndCarry) {
    struct Case {
        const char* name;
        proto::World world;
        std::uint64_t carry;
        Instant::duration elapsed;
        int h, m, s;
        std::uint64_t carry_after;
    };
    // A rate of 0 must not be divided by, and an instant before the base counts as no time passed.
    // The 48 minutes make exactly 86400 game seconds, which brings the clock back to where it
    // began.
    const Case cases[] = {
        {"rate 0 stands still", at_time(12, 30, 15, 0), 0, 60s, 12, 30, 15, 0},
        {"one game second before midnight", at_time(23, 59, 59, 60000), 0, 1s, 0, 0, 0, 0},
        // 2000 ms a game minute: a game second lasts 33 ms and a third; 110 ms make three and a carry.
        {"2000 ms per minute", at_time(6, 0, 0, 2000), 0, 110ms, 6, 0, 3, 600000},
        {"a day of 48 real minutes", at_time(6, 0, 0, 2000), 0, 48min, 6, 0, 0, 0},
        {"the carry is kept", at_time(6, 0, 0, 2000), 1999900, 1us, 6, 0, 0, 1999960},
        {"the carry makes a second", at_time(6, 0, 0, 2000), 1999950, 1us, 6, 0, 1, 10},
        {"an instant before the base", at_time(1, 2, 3, 1000), 0, -5s, 1, 2, 3, 0},
        {"a base past midnight wraps", at_time(25, 0, 0, 0), 0, 0s, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerState state;
        state.world = c.world;
        state.world_base = kBase;
        state.world_carry = c.carry;
        auto at = state.world_at(kBase + c.elapsed);
        EXPECT_EQ(at.world.hour, c.h);
        EXPECT_EQ(at.world.minute, c.m);
        EXPECT_EQ(at.world.second, c.s);
        EXPECT_EQ(at.carry, c.carry_after);
    }
}

// The segment's sample time advances in real milliseconds whatever the rate: 1000 plus 61 s gives
// 62000, and the 999 µs over are dropped.
TEST(WorldAt, SegmentClockRunsWhileTheGameClockStands) {
    ServerState state;
    state.world = at_time(8, 0, 0, 0);
    state.world.weather_segment = proto::WeatherSegment{1, 2, 3, 4, 5, 6, 1000};
    state.world_base = kBase;
    auto a = state.world_at(kBase + 1s);
    auto b = state.world_at(kBase + 61s + 999us);
    EXPECT_EQ(a.world.hour, b.world.hour);
    EXPECT_EQ(a.world.second, b.world.second);
    EXPECT_EQ(a.world.weather_segment->sample_ms, 2000u);
    EXPECT_EQ(b.world.weather_segment->sample_ms, 62000u);
}

// A year added to a carry or a sample time this close to the top would pass 64 bits; both must
// stop at the largest value, as a wrapped one would throw the clock back.
TEST(WorldAt, SaturatesInsteadOfWrapping) {
    ServerState state;
    state.world = at_time(0, 0, 0, 100);
    state.world.weather_segment = proto::WeatherSegment{};
    state.world.weather_segment->sample_ms = std::numeric_limits<std::uint64_t>::max() - 5;
    state.world_base = kBase;
    state.world_carry = std::numeric_limits<std::uint64_t>::max() - 1;
    auto at = state.world_at(kBase + std::chrono::hours(24 * 365));
    EXPECT_EQ(at.world.weather_segment->sample_ms, std::numeric_limits<std::uint64_t>::max());
    // The expected time comes from the saturated total itself. At 100 ms a minute a game second
    // costs 100000, and since the clock starts at midnight the seconds modulo a day are the time
    // of day.
    std::uint64_t run = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(at.carry, run % 100000);
    std::uint64_t s = run / 100000 % 86400;
    EXPECT_EQ(at.world.hour, s / 3600);
}

}  // namespace
}  // namespace norv_net::server

#include "server/server_fixture.hpp"
#include "server/world.hpp"

namespace norv_net::server {
namespace {

class WorldChange : public test_support::ServerFixture {
protected:
    // The base is the fixture's present instant, so the time a test advances is exactly the time
    // the game clock has run.
    void SetUp() override {
        with_lock(handle, [&](ServerState& s) {
            s.world = at_time(10, 0, 0, 2000);
            s.world.traffic = 0.5;
            s.world_base = clock.now();
        });
    }
    // Counts all messages waiting and empties the queue, so a second call tells only of what came
    // after the first.
    std::size_t worlds_sent(test_support::FakeGame& game) { return queued(game).size(); }
    // Reads the raw stored fields and not world_at, which shows whether a change moved the base
    // forward.
    ServerState::WorldAt stored() {
        return with_lock(handle, [](ServerState& s) { return ServerState::WorldAt{s.world, s.world_carry}; });
    }
};

// 50 ms make 3000000 carry units, one game second and half of the next. The answer shows that
// second, but the stored clock still reads 0 because nothing was written.
TEST_F(WorldChange, AnUnchangedValueSendsNothing) {
    auto a = add_player(1, 0);
    clock.advance(50ms);
    auto w = world::set_traffic_console(handle, "traffic", 0.5);
    EXPECT_EQ(worlds_sent(a), 0u);
    EXPECT_EQ(w.second, 1);  // the World now, 50 ms on
    EXPECT_EQ(stored().world.second, 0);
}

// Player 2 is in another zone and hasn't joined yet, and is still sent the new world. The half
// second left over stays in the carry, so the clock loses no time through the change.
TEST_F(WorldChange, AChangeIsSentToEveryPlayerAndKeepsTheClocksPlace) {
    auto a = add_player(1, 0);
    auto b = add_player(2, 3, /*joined=*/false);
    clock.advance(50ms);  // one game second and 16 666 µs of the next
    auto w = world::set_traffic_console(handle, "people", 0.25);
    EXPECT_EQ(w.people, 0.25);
    auto to_a = queued(a);
    ASSERT_EQ(to_a.size(), 1u);
    EXPECT_EQ(std::get<proto::ServerMsg::World>(to_a[0].value).world, w);
    EXPECT_EQ(worlds_sent(b), 1u);
    EXPECT_EQ(stored().carry, 50000u * 60 - 2000000);
    EXPECT_EQ(stored().world.second, 1);
}

// Carry units are worth a different share of a second at each rate, so the leftover 1000000 is
// dropped when the rate changes.
TEST_F(WorldChange, ANewRateStartsOnAWholeSecond) {
    auto a = add_player(1, 0);
    clock.advance(50ms);
    auto w = world::set_minute_ms(handle, 60000);
    EXPECT_EQ(w.ms_per_minute, 60000u);
    EXPECT_EQ(w.second, 1);
    EXPECT_EQ(stored().carry, 0u);
    EXPECT_EQ(worlds_sent(a), 1u);
    // The fraction is cut off before comparing, so this is the rate already set and nothing is
    // sent.
    EXPECT_EQ(world::set_minute_ms(handle, 60000.7).ms_per_minute, 60000u);
    EXPECT_EQ(worlds_sent(a), 0u);
}

// Converting a double outside the target's range is undefined in C++, so the value has to be
// limited first: 2 to the 32nd, one too many, becomes the largest rate, and negative numbers and
// NaN become 0.
TEST_F(WorldChange, MinuteLengthSaturates) {
    struct Case {
        double given;
        std::uint32_t stored;
    };
    const Case cases[] = {{4294967296.0, 4294967295u}, {1e300, 4294967295u}, {-5, 0}, {std::nan(""), 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(world::set_minute_ms(handle, c.given).ms_per_minute, c.stored);
    }
}

// The function edits the hour before it fails, which shows that its edits reach the stored world
// only on success.
TEST_F(WorldChange, AFailedChangeLeavesTheWorld) {
    auto a = add_player(1, 0);
    auto changed = world::change(handle, [](proto::World& w) -> Result<void> {
        w.hour = 3;
        return Err{std::string("`25:00` is no time of day")};
    });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "`25:00` is no time of day");
    EXPECT_EQ(stored().world.hour, 10);
    EXPECT_EQ(worlds_sent(a), 0u);
}

// After 100 ms the clock reads 10:00:03 while the stored time is still 10:00:00. The new value
// must be compared with the running time; against the stored one it would look unchanged and the
// players would never be told.
TEST_F(WorldChange, TheSameTimeOfDayWithSecondsRunIsAChange) {
    auto a = add_player(1, 0);
    clock.advance(100ms);
    auto w = world::change(handle, [](proto::World& w) {
        w.hour = 10;
        w.minute = 0;
        w.second = 0;
        return Result<void>{};
    });
    EXPECT_EQ(w->second, 0);
    EXPECT_EQ(worlds_sent(a), 1u);
    EXPECT_EQ(stored().carry, 0u);
}

}  // namespace
}  // namespace norv_net::server
