// The arithmetic of the bot's actions, movement and population on the run time.

#include <gtest/gtest.h>

#include <cmath>

#include "bot/actions.hpp"
#include "bot/engine.hpp"
#include "bot/population.hpp"

namespace tavo::bot {
namespace {

using norv_net::proto::StateFields;

// The position is not zero, so an aim point worked out without it would fail the test.
StateFields at_origin(std::uint16_t flags, float heading = 0) {
    StateFields s;
    s.flags = flags;
    s.heading = heading;
    s.pos = {1, 2, 3};
    return s;
}

// The times lie past the first period where that matters: with a jump every 3 s, 3.5 s is 0.5 s
// into the second period and jumps, while 3.9 s is 0.9 s into it and does not. Crouching and
// aiming alternate over twice their period: crouching takes the second half, aiming the first.
TEST(BotActions, TimedActionsGiveFlagsAndTheAimPoint) {
    struct Case {
        const char* what;
        TimedOptions options;
        std::uint16_t flags;
        float t;
        std::uint16_t want_flags;
        bool aims;
    } cases[] = {
        {"jump in the first 0.8 s of 3", {.jump_every = 3}, kWalking, 3.5f, kWalking | kJumping, false},
        {"no jump after 0.8 s", {.jump_every = 3}, kWalking, 3.9f, kWalking, false},
        {"no jump in a vehicle", {.jump_every = 3}, kInVehicle, 0.1f, kInVehicle, false},
        {"crouched from 2 s to 4 s", {.crouch_every = 2}, 0, 2.0f, kCrouching, false},
        {"standing from 4 s", {.crouch_every = 2}, 0, 4.5f, 0, false},
        {"aiming the first half", {.aim_every = 2}, 0, 1.0f, kAiming, true},
        {"not aiming the second half", {.aim_every = 2}, 0, 3.0f, 0, false},
        {"firing the first second of 5", {.shoot_every = 5}, 0, 5.5f, kFiring, true},
        {"not firing later", {.shoot_every = 5}, 0, 6.5f, 0, false},
        {"seat 0 clears the driver", {.seat = 0}, kInVehicle | kDriver, 1, kInVehicle, false},
        {"seat -1 keeps the driver", {.seat = -1}, kInVehicle | kDriver, 1, kInVehicle | kDriver, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StateFields s = at_origin(c.flags, 90);
        apply_timed_actions(s, c.t, c.options);
        EXPECT_EQ(s.flags, c.want_flags);
        if (c.aims) {
            // 20 m ahead along a heading of 90 degrees is -x; half a metre up.
            EXPECT_NEAR(s.vector_b[0], 1 - 20, 1e-3);
            EXPECT_NEAR(s.vector_b[1], 2, 1e-3);
            EXPECT_FLOAT_EQ(s.vector_b[2], 3.5f);
        } else {
            // Without aiming or firing the aim point has to stay untouched.
            EXPECT_EQ(s.vector_b, (std::array<float, 3>{}));
        }
    }
    StateFields seated = at_origin(kInVehicle | kDriver);
    apply_timed_actions(seated, 0, {.seat = 2});
    EXPECT_EQ(seated.seat, 2);
    // Doors alternate as crouching does: with a period of 2 s they are open at 3 s and closed at 1
    // s. The weapon goes into long_a, which must keep its old value when no weapon is given.
    StateFields driving = at_origin(kInVehicle | kDriver);
    apply_timed_actions(driving, 3, {.doors_every = 2, .weapon = 0xabc});
    EXPECT_EQ(driving.byte_a, 3);
    EXPECT_EQ(driving.long_a, 0xabcu);
    StateFields closed = at_origin(kInVehicle | kDriver);
    closed.long_a = 7;
    apply_timed_actions(closed, 1, {.doors_every = 2});
    EXPECT_EQ(closed.byte_a, 0);
    EXPECT_EQ(closed.long_a, 7u) << "weapon 0 keeps the state's";
}

// The ten seconds count from the last respawn, not from the last death: death at 10, respawn at
// 15, next death at 15 + 10 = 25. The one after that would come at 40, past the end of the loop.
TEST(BotActions, DeathEveryTenSecondsRespawnsFiveLater) {
    DeathCycle cycle(10);
    std::vector<std::pair<int, DeathCycle::Step>> steps;
    // Counting tenths as integers keeps rounding errors from adding up over the 321 calls. Steps
    // are recorded by whole second, and the exact list below also proves that each one is reported
    // once and not on every call that follows.
    for (int tenth = 0; tenth <= 320; ++tenth) {
        auto step = cycle.at(float(tenth) / 10);
        if (step != DeathCycle::Step::None) steps.emplace_back(tenth / 10, step);
    }
    using S = DeathCycle::Step;
    EXPECT_EQ(steps, (std::vector<std::pair<int, S>>{{10, S::Die}, {15, S::Respawn}, {25, S::Die}, {30, S::Respawn}}));
    DeathCycle never(0);
    EXPECT_EQ(never.at(100), S::None);
}

// On a circle of radius 6 at speed 1.2 the angle grows by 1.2 / 6 = 0.2 radians a second, so a
// quarter turn of 1.5708 radians takes 7.854 s. The walker starts at +x heading 0, which is along
// +y, and ends at +y heading 90, which is along -x.
TEST(BotMovement, WalkingCircleQuarterTurn) {
    StateFields start = walking_state({0, 0, 0}, 0);
    EXPECT_NEAR(start.pos[0], 6, 1e-4);
    EXPECT_NEAR(start.pos[1], 0, 1e-4);
    EXPECT_NEAR(start.heading, 0, 1e-3);
    StateFields quarter = walking_state({0, 0, 0}, 7.854f);
    EXPECT_NEAR(quarter.pos[0], 0, 1e-3);
    EXPECT_NEAR(quarter.pos[1], 6, 1e-3);
    EXPECT_NEAR(quarter.heading, 90, 1e-2);
    EXPECT_EQ(quarter.flags, kWalking);
    EXPECT_FLOAT_EQ(quarter.scalar_a, 1.2f);
}

// The last argument is the steering text. Its results lie 254 to either side of 257, and "2" gives
// the same as "1", so values past the end are clamped.
TEST(BotPopulation, CarAimFromDamageAndSteering) {
    EXPECT_EQ(car_aim(1, std::nullopt, "2"), (std::array<float, 3>{1, 511, 65536}));
    EXPECT_EQ(car_aim(1, std::nullopt, "-1"), (std::array<float, 3>{1, 3, 65536}));
    EXPECT_EQ(car_aim(1, std::nullopt, "0"), (std::array<float, 3>{1, 257, 65536}));
    // With a damage period of 10 the result changes just after 10 and again just after 20; the
    // exact multiples still belong to the step before.
    EXPECT_EQ(car_aim(10, "10", std::nullopt), (std::array<float, 3>{1, 0, 65536}));
    EXPECT_EQ(car_aim(10.5f, "10", std::nullopt), (std::array<float, 3>{0.6f, 0, 65795}));
    EXPECT_EQ(car_aim(20, "10", std::nullopt), (std::array<float, 3>{0.6f, 0, 65795}));
    EXPECT_EQ(car_aim(20.5f, "10", std::nullopt), (std::array<float, 3>{0.6f, 0, 82179}));
    EXPECT_EQ(car_aim(5, "10", "1"), (std::array<float, 3>{1, 511, 65536})) << "steering overrides";
    // Texts that are not numbers count as not given, so neither input is left and there is no aim.
    EXPECT_EQ(car_aim(5, "soon", "left"), std::nullopt);
    EXPECT_EQ(car_aim(5, std::nullopt, std::nullopt), std::nullopt);
}

// The text is read as hexadecimal and wins over the model; the default is used only when the text
// is unset and the model is 0. Repeated prefixes are all dropped, so "0x0Xff" is 0xff and "0x"
// leaves an empty string. Seventeen digits are one more than 64 bits can hold.
TEST(BotPopulation, PeopleModelTexts) {
    struct Case {
        std::optional<std::string_view> env;
        std::uint64_t model;
        std::optional<std::uint64_t> want;
        std::string error;
    } cases[] = {
        {"0x0Xff", 0, 0xff, ""},
        {"+1f", 5, 0x1f, ""},
        {std::nullopt, 5, 5, ""},
        {std::nullopt, 0, kDefaultPeopleModel, ""},
        {"0x", 0, std::nullopt, "cannot parse integer from empty string"},
        {"0xzz", 0, std::nullopt, "invalid digit found in string"},
        {"11111111111111111", 0, std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env.value_or("(unset)")));
        auto got = people_model(c.env, c.model);
        if (c.want) {
            // ASSERT leaves the test here, so *got is never read from a failed result.
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(BotPopulation, PedestrianCircles) {
    // The radius follows from the id: 25 % 20 + 4 = 9. With the centre at x = y = 0, the distance
    // from the origin is the radius itself.
    StateFields walker = pedestrian_state(25, 0x77, {0, 0, 1}, 0, false);
    EXPECT_NEAR(std::hypot(walker.pos[0], walker.pos[1]), 9, 1e-4) << "id 25 walks a circle of 9 m";
    EXPECT_EQ(walker.flags, 0x0001);
    EXPECT_EQ(walker.long_b, 0x77u);
    EXPECT_EQ(walker.seat, -128);
    // The same id as a driver: seat -1 in place of the -128 used on foot, and the car's model as
    // the vehicle key.
    StateFields driver = pedestrian_state(25, 0x77, {0, 0, 1}, 0, true);
    EXPECT_EQ(driver.flags, 0x1018);
    EXPECT_EQ(driver.vehicle_key, kCarModel);
    EXPECT_EQ(driver.seat, -1);
    EXPECT_FLOAT_EQ(driver.scalar_a, 1.8f);
}

// 0.1f widened to a double would print as 0.10000000149, so the text has to be made from the float
// itself. A whole number gets no decimal point.
TEST(BotReports, DoneTextIsTheShortestFloat) {
    EXPECT_EQ(done_text(5), "done after 5 s");
    EXPECT_EQ(done_text(0.1f), "done after 0.1 s");
    EXPECT_EQ(done_text(2.5f), "done after 2.5 s");
}

}  // namespace
}  // namespace tavo::bot
