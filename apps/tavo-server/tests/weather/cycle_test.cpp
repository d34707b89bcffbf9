#include "weather/cycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/text.hpp"
#include "server/access.hpp"
#include "server/server_fixture.hpp"
#include "server/world.hpp"
#include "weather/hash.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using norv_net::proto::ServerMsg;
using norv_net::proto::WeatherSegment;
using norv_net::proto::World;

const std::uint32_t kSunny = weather::hash_of("sunny"), kClear = weather::hash_of("clear"),
                    kClouds = weather::hash_of("clouds"), kRain = weather::hash_of("rain"),
                    kFog = weather::hash_of("fog"), kThunder = weather::hash_of("thunder");

// What the draws give, worked out by hand from the seeds the tests hand in:
// seed 1 gives 1082269761 (start list: clear; 660 s), 3 gives 3246809283
// (clouds; 1020 s), 5 gives 5411348805, 17 gives 18398323793 (clear to clouds;
// 840 s) and 19 gives 20562863315 (clouds to sunny; 1200 s).
class WeatherTest : public norv_net::test_support::ServerFixture {
protected:
    std::vector<std::uint64_t> seeds;
    std::size_t drawn = 0;
    weather::Weather weather{[this]() -> std::uint64_t {
        if (drawn < seeds.size()) return seeds[drawn++];
        ADD_FAILURE() << "a draw more than the test expects";
        return 1;
    }};
    norv_net::test_support::FakeGame game = add_player(1, 0);

    World world() { return norv_net::server::world::world_now(handle); }

    void start_with(std::uint32_t hash) {
        World w;
        weather.start_weather(w, hash, true);
        with_lock(handle, [&](norv_net::server::ServerState& s) {
            s.world = w;
            s.world_base = clock.now();
        });
    }

    // The segments of the `world` messages the player was sent since the last look.
    std::vector<WeatherSegment> sent() {
        std::vector<WeatherSegment> out;
        for (const auto& m : queued(game))
            if (const auto* w = std::get_if<ServerMsg::World>(&m.value)) out.push_back(*w->world.weather_segment);
        return out;
    }
};

TEST(WeatherBlend, ProgressAndTheShownWeatherAtTheirThresholds) {
    struct Case {
        std::uint32_t duration_ms;
        std::uint64_t start_ms, sample_ms;
        bool blending;
        std::uint32_t shown;
    } cases[] = {
        {30000, 1000, 1000, true, kSunny},
        {30000, 1000, 15999, true, kSunny},
        {30000, 1000, 16000, true, kRain},
        {30000, 1000, 30999, true, kRain},
        {30000, 1000, 31000, false, kRain},
        {30000, 1000, 500, true, kSunny},  // a sample before the start
        {0, 1000, 1000, false, kRain},
        {1, 0, 0, true, kSunny},
        {1, 0, 1, false, kRain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.duration_ms << " ms from " << c.start_ms << " at " << c.sample_ms);
        World w;
        w.weather = kRain;
        w.weather_segment = WeatherSegment{7, 1, kSunny, kRain, c.start_ms, c.duration_ms, c.sample_ms};
        EXPECT_EQ(weather::still_blending(*w.weather_segment), c.blending);
        EXPECT_EQ(weather::shown_weather(w), c.shown);
    }
    World none;
    none.weather = kFog;
    EXPECT_EQ(weather::shown_weather(none), kFog);
}

TEST_F(WeatherTest, StartingWeatherIsTheFirstSegmentAtOnce) {
    seeds = {5};
    World w;
    weather.start_weather(w, kSunny, true);
    EXPECT_EQ(w.weather, kSunny);
    EXPECT_EQ(w.weather_segment, (WeatherSegment{5411348805u, 1, kSunny, kSunny, 0, 0, 0}));
    // The epoch is drawn once for the run.
    weather.start_weather(w, kRain, false);
    EXPECT_EQ(w.weather_segment, (WeatherSegment{5411348805u, 2, kSunny, kRain, 0, 30000, 0}));
}

TEST_F(WeatherTest, BlendsQueueOneRequestAndInstantOrNoneComeAtOnce) {
    seeds = {5};
    start_with(kSunny);

    // Sunny to rain: one message, shown as sunny for the first 15 s of the segment clock.
    clock.advance(2s);
    EXPECT_FALSE(weather.set(handle, kRain, false).queued);
    auto blend = sent();
    ASSERT_EQ(blend.size(), 1u);
    EXPECT_EQ(blend[0], (WeatherSegment{5411348805u, 2, kSunny, kRain, 2000, 30000, 2000}));
    clock.advance(14999ms);
    EXPECT_EQ(weather::shown_weather(world()), kSunny);
    clock.advance(1ms);
    EXPECT_EQ(weather::shown_weather(world()), kRain);

    // Fog waits for the blend to end and starts at the first step after it.
    EXPECT_TRUE(weather.set(handle, kFog, false).queued);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(world().weather, kRain);
    clock.advance(14999ms);  // 29,999 ms into the blend
    EXPECT_EQ(weather.step_cycle(handle), std::nullopt);
    EXPECT_TRUE(sent().empty());
    clock.advance(15001ms);
    EXPECT_EQ(weather.step_cycle(handle), std::nullopt);  // the cycle is off; the waiting fog goes
    EXPECT_EQ(sent(), (std::vector<WeatherSegment>{{5411348805u, 3, kRain, kFog, 47000, 30000, 47000}}));

    // Thunder waits, then a request for the blend's own target cancels it.
    EXPECT_TRUE(weather.set(handle, kThunder, false).queued);
    EXPECT_FALSE(weather.set(handle, kFog, false).queued);
    clock.advance(31s);
    weather.step_cycle(handle);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(world().weather, kFog);

    // The same weather while it is the target and no blend runs sends nothing.
    EXPECT_FALSE(weather.set(handle, kFog, false).queued);
    EXPECT_TRUE(sent().empty());

    // Instant fog during a blend: fog at once, and the waiting request cleared.
    weather.set(handle, kRain, false);
    EXPECT_TRUE(weather.set(handle, kThunder, false).queued);
    auto instant = weather.set(handle, kFog, true);
    EXPECT_FALSE(instant.queued);
    auto segments = sent();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1], (WeatherSegment{5411348805u, segments[0].revision + 1, kFog, kFog, 78000, 0, 78000}));
    EXPECT_EQ(instant.world.weather_segment, segments[1]);
    clock.advance(31s);
    weather.step_cycle(handle);
    EXPECT_TRUE(sent().empty());

    // None goes at once, also during a blend.
    weather.set(handle, kRain, false);
    EXPECT_FALSE(weather.set(handle, 0, false).queued);
    segments = sent();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].from, 0u);
    EXPECT_EQ(segments[1].to, 0u);
    EXPECT_EQ(segments[1].duration_ms, 0u);
    EXPECT_EQ(world().weather, 0u);
    // From none, a weather comes at once too.
    weather.set(handle, kRain, false);
    EXPECT_EQ(sent().at(0).duration_ms, 0u);
}

TEST_F(WeatherTest, TheCycleDrawsFromItsTableAndRunsForItsPeriod) {
    seeds = {5, 1, 17, 19, 1};
    start_with(0);
    EXPECT_EQ(weather.describe_cycle(clock), "weather cycle off");
    auto started = weather.restart_cycle(handle);
    EXPECT_EQ(started.world.weather, kClear);
    EXPECT_TRUE(weather.cycle_on());
    EXPECT_EQ(weather.describe_cycle(clock), "weather cycle: clear for 11 more min");
    clock.advance(659s);
    EXPECT_EQ(weather.step_cycle(handle), std::nullopt);
    EXPECT_EQ(weather.describe_cycle(clock), "weather cycle: clear for 0 more min");
    sent();

    clock.advance(1s);
    auto clouds = weather.step_cycle(handle);
    ASSERT_TRUE(clouds.has_value());
    EXPECT_EQ(clouds->name, "clouds");
    EXPECT_EQ(clouds->world.weather, kClouds);
    auto blend = sent();
    ASSERT_EQ(blend.size(), 1u);
    EXPECT_EQ(blend[0].from, kClear);
    EXPECT_EQ(blend[0].duration_ms, 30000u);
    EXPECT_EQ(weather.describe_cycle(clock), "weather cycle: clouds for 14 more min");

    clock.advance(840s);
    auto sunny = weather.step_cycle(handle);
    ASSERT_TRUE(sunny.has_value());
    EXPECT_EQ(sunny->name, "sunny");
    EXPECT_EQ(weather.describe_cycle(clock), "weather cycle: sunny for 20 more min");
    sent();

    // A draw of the same weather sends nothing and runs it for another period.
    clock.advance(1200s);
    EXPECT_EQ(weather.step_cycle(handle), std::nullopt);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(weather.describe_cycle(clock), "weather cycle: sunny for 11 more min");
    EXPECT_EQ(drawn, seeds.size());

    // A fixed weather ends the cycle; its steps then draw nothing.
    weather.set(handle, kRain, false);
    EXPECT_FALSE(weather.cycle_on());
    EXPECT_EQ(weather.describe_cycle(clock), "weather cycle off");
    clock.advance(3600s);
    EXPECT_EQ(weather.step_cycle(handle), std::nullopt);
}

TEST_F(WeatherTest, StartUpDrawsTheCyclesFirstWeather) {
    seeds = {3, 5};
    EXPECT_EQ(weather.start_cycle(clock), "clouds");
    EXPECT_EQ(weather.describe_cycle(clock), "weather cycle: clouds for 17 more min");
    World w;
    weather.start_weather(w, kClouds, true);
    EXPECT_EQ(w.weather_segment, (WeatherSegment{5411348805u, 1, kClouds, kClouds, 0, 0, 0}));
}

TEST_F(WeatherTest, AScriptNamesAWeatherNoneOrTheCycle) {
    seeds = {5, 1};
    start_with(kRain);
    struct Case {
        const char* text;
        std::uint32_t weather;
    } named[] = {{" Sunny ", kSunny}, {"RAIN", kRain}, {"none", 0}, {"\tfog\n", kFog}};
    for (const Case& c : named) {
        SCOPED_TRACE(c.text);
        auto queued = weather.parse_argument(handle, c.text, true);
        ASSERT_TRUE(queued.ok());
        EXPECT_FALSE(*queued);
        EXPECT_EQ(world().weather, c.weather);
    }
    sent();
    for (const char* text : {"0x1234", "", "cycles"}) {
        SCOPED_TRACE(text);
        auto refused = weather.parse_argument(handle, text, false);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "no weather `" + norv_net::text::lower_ascii(text) +
                                       "`: sunny clear clouds overcast fog drizzle rain thunder hurricane none cycle");
    }
    EXPECT_TRUE(sent().empty());

    // "cycle" starts the cycle once; while it runs, asking again changes nothing.
    auto cycle = weather.parse_argument(handle, " Cycle", false);
    ASSERT_TRUE(cycle.ok());
    EXPECT_FALSE(*cycle);
    EXPECT_EQ(world().weather, kClear);
    EXPECT_EQ(sent().size(), 1u);
    auto again = weather.parse_argument(handle, "cycle", true);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(weather.describe_cycle(clock), "weather cycle: clear for 11 more min");
}

TEST(WeatherNames, EveryHashOfTheNineAndNone) {
    EXPECT_EQ(weather::name_of(0), "none");
    for (std::string_view name : weather::kNames)
        EXPECT_EQ(weather::name_of(weather::hash_of(name)), name);
    EXPECT_EQ(weather::name_of(weather::hash_of("cycle")), std::nullopt);
    EXPECT_EQ(weather::name_of(1), std::nullopt);
}

}  // namespace
}  // namespace tavo
