/*
 * Checks the text side of the world settings: typed times and weathers become values, and a World
 * becomes a one-line status. The parsers give back either success or an error text, which is
 * compared word for word. The time parser also writes into the World it is handed, so its cases
 * check that World after a refusal as well as after a success.
 */
#include <gtest/gtest.h>

#include "config/world_text.hpp"

namespace tavo {
namespace {

using norv_net::proto::World;

TEST(ParseHhMm, SetsHourMinuteAndClearsSecondOrLeavesTheWorld) {
    // The text is cut at its first colon, so "12:30:15" fails on the minute "30:15". A part must
    // first read as a number up to 255 and then fit the clock: 255:00 is no time of day, while
    // 256:00 already fails as an hour.
    struct Case {
        const char* text;
        int hour, minute;  // -1: refused with `error`
        const char* error;
    } cases[] = {
        {"12:30", 12, 30, ""},
        {" 7 : 05 ", 7, 5, ""},
        {"+7:05", 7, 5, ""},
        {"007:05", 7, 5, ""},
        {"00:00", 0, 0, ""},
        {"23:59", 23, 59, ""},
        {"1230", -1, -1, "`1230` is not HH:MM"},
        {":30", -1, -1, "`:30`: hour"},
        {"12:", -1, -1, "`12:`: minute"},
        {"24:00", -1, -1, "`24:00` is no time of day"},
        {"12:60", -1, -1, "`12:60` is no time of day"},
        {"255:00", -1, -1, "`255:00` is no time of day"},
        {"256:00", -1, -1, "`256:00`: hour"},
        {"12:30:15", -1, -1, "`12:30:15`: minute"},
        {"++7:05", -1, -1, "`++7:05`: hour"},
        {"-1:05", -1, -1, "`-1:05`: hour"},
        {"7:+", -1, -1, "`7:+`: minute"},
        {"7 7:05", -1, -1, "`7 7:05`: hour"},
        {" 25:00 ", -1, -1, "` 25:00 ` is no time of day"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        World world;
        // No accepted case gives hour 3 or minute 4, so a field that was wrongly left alone shows
        // up. The second starts at 9 because a success has to set it to 0.
        world.hour = 3;
        world.minute = 4;
        world.second = 9;
        auto parsed = main::parse_hh_mm(c.text, world);
        if (c.hour < 0) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
            // "12:60" has a good hour, yet that hour must not reach the world: nothing may be
            // stored until both parts have passed.
            EXPECT_EQ(world.hour, 3);
            EXPECT_EQ(world.minute, 4);
            EXPECT_EQ(world.second, 9);
        } else {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(world.hour, c.hour);
            EXPECT_EQ(world.minute, c.minute);
            EXPECT_EQ(world.second, 0);
        }
    }
}

// Names are trimmed and hashed without regard to letter case, and unknown ones such as "nones" are
// accepted too. Only a small "0x" starts a hex number, so "0X1A" is hashed as a name. The hex
// limit is on the value, not the digits: 0x00000000ffffffff passes and 0x100000000 does not.
TEST(ParseWeather, NamesHexAndNone) {
    struct Case {
        const char* text;
        // In the refused cases the 0 is filler and is not compared; in the accepted ones it is the
        // value of "none".
        std::uint32_t value;
        const char* error;  // empty: accepted
    } cases[] = {
        {"", 0, "give a weather"},
        {"   ", 0, "give a weather"},
        {"none", 0, ""},
        {"NONE", 0, ""},
        {" None ", 0, ""},
        {"nones", 0xbea5120b, ""},
        {"clear", 0x36a83d84, ""},
        {"Clear", 0x36a83d84, ""},
        {" rain\t", 0x54a69840, ""},
        {"sunny", 0x614a1f91, ""},
        {"0x1A", 0x1a, ""},
        {"0x+ff", 0xff, ""},
        {"0xffffffff", 0xffffffff, ""},
        {"0x00000000ffffffff", 0xffffffff, ""},
        {"0x", 0, "0x: cannot parse integer from empty string"},
        {" 0x ", 0, "0x: cannot parse integer from empty string"},
        {"0x-1", 0, "0x-1: invalid digit found in string"},
        {"0x+", 0, "0x+: invalid digit found in string"},
        {"0xZZ", 0, "0xZZ: invalid digit found in string"},
        {"0x100000000", 0, "0x100000000: number too large to fit in target type"},
        {"0X1A", 0x6964f0a9, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = main::parse_weather(c.text);
        if (*c.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
        } else {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, c.value);
        }
    }
}

TEST(WorldStatus, Line) {
    // Apart from the hour this World keeps its defaults, which must read as a stopped clock, each
    // game's own weather and full traffic and people.
    World stopped;
    stopped.hour = 12;
    World running;
    running.hour = 7;
    running.minute = 5;
    running.ms_per_minute = 2000;
    running.weather = 0x36a83d84;
    running.ambient = true;
    running.traffic = 0.6;
    World small = running;
    // Weathers are padded to eight hex digits, so 0x1a prints as 0000001a.
    small.weather = 0x1a;
    // Small fractions must print without an exponent, and 0.1 + 0.2 with all the digits needed to
    // read back as the same double.
    small.traffic = 1e-7;
    small.people = 0.1 + 0.2;
    World ends = running;
    // Whole numbers print without a decimal point, as 0 and 1.
    ends.traffic = 0;
    ends.people = 1;
    struct Case {
        World world;
        const char* line;
    } cases[] = {
        {stopped, "12:00 (stopped), weather each game's own, ambient off, traffic 1, people 1"},
        {running, "07:05 (2000 ms a minute), weather 36a83d84, ambient on, traffic 0.6, people 1"},
        {small,
         "07:05 (2000 ms a minute), weather 0000001a, ambient on, traffic 0.0000001, people 0.30000000000000004"},
        {ends, "07:05 (2000 ms a minute), weather 36a83d84, ambient on, traffic 0, people 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(console::world_status(c.world), c.line);
    }
}

}  // namespace
}  // namespace tavo
