/*
 * Checks how the server's main wait picks its next event, first through select_next as a plain
 * function and then through a whole Wait on a simulated clock. The select_next table feeds fixed
 * bit sets for disabled, ready and gone arms and records which arms were polled. The Wait tests
 * share WaitRig, which joins a console channel, a stop flag and a wake-up object to one Wait and
 * runs it as a coroutine. Time stands still unless a test advances the clock, so the moment a tick
 * arrives can be compared exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <set>

#include "run/wait.hpp"
#include "test_clock.hpp"

namespace tavo::main {
namespace {

using namespace std::chrono_literals;
using norv_net::test_support::TestClock;

// Turns a list of arms into a bit set, with each arm's enum value as its bit index; select_next's
// start argument uses the same numbering, so start 5 with all arms ready gives tick_15s.
ArmSet arms(std::initializer_list<Arm> list) {
    ArmSet set;
    for (Arm arm : list)
        set.set(static_cast<std::size_t>(arm));
    return set;
}

TEST(SelectNext, FirstReadyArmFromTheStartSkippingDisabledAndGone) {
    struct Case {
        const char* name;
        ArmSet disabled;
        ArmSet ready;
        ArmSet gone;
        std::size_t start;
        std::optional<Arm> expected;
    } cases[] = {
        {"nothing ready", {}, {}, {}, 0, std::nullopt},
        {"the start arm itself", {}, arms({Arm::tick_3s, Arm::console_line}), {}, 3, Arm::tick_3s},
        {"on from the start", {}, arms({Arm::ctrl_c, Arm::tick_30s}), {}, 2, Arm::tick_30s},
        {"wraps from the last arm to the first", {}, arms({Arm::ctrl_c, Arm::tick_1s}), {}, 7, Arm::ctrl_c},
        {"a disabled ready arm is passed over", arms({Arm::tick_1s}), arms({Arm::tick_1s, Arm::tick_15s}), {}, 1,
         Arm::tick_15s},
        {"only disabled arms ready", arms({Arm::tick_1s, Arm::tick_30s}), arms({Arm::tick_1s, Arm::tick_30s}), {}, 0,
         std::nullopt},
        {"a gone mapping channel counts as disabled", {}, arms({Arm::console_line}), arms({Arm::port_mapping}), 4,
         Arm::console_line},
        {"every arm ready: the start arm", {}, ArmSet().set(), {}, 5, Arm::tick_15s},
        {"console line ready, ctrl-c ready later in the order", {}, arms({Arm::console_line, Arm::ctrl_c}), {}, 6,
         Arm::console_line},
    };
    // Each row is checked for the chosen arm and also for the way it was found: a disabled arm
    // must not even be polled, and one pass may ask an arm at most once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Arm> polled;
        // The poll callback stands in for the real event sources. Gone is tested before ready, so
        // an arm set in both would report gone.
        auto result = select_next(c.disabled, c.start, [&](Arm arm) {
            polled.push_back(arm);
            auto i = static_cast<std::size_t>(arm);
            return c.gone[i] ? Poll::gone : c.ready[i] ? Poll::ready : Poll::pending;
        });
        EXPECT_EQ(result, c.expected);
        for (Arm arm : polled)
            EXPECT_FALSE(c.disabled[static_cast<std::size_t>(arm)]) << "a disabled arm was polled";
        std::set<Arm> distinct(polled.begin(), polled.end());
        EXPECT_EQ(distinct.size(), polled.size()) << "an arm was polled twice in one pass";
    }
}

// The wait on a test clock: each event's handling takes `cost` of simulated time.
struct WaitRig {
    asio::io_context io;
    TestClock clock;
    // Shared by the console channel and the wait, so a sent line can wake a wait that sleeps.
    std::shared_ptr<norv_net::sync::Wake> wake = std::make_shared<norv_net::sync::Wake>();
    std::shared_ptr<StopRequests> stops = std::make_shared<StopRequests>();
    // Optional so that a test can destroy the sender, which is how the wait learns that console
    // input has ended.
    std::optional<ConsoleSender> console;
    // Optional because it can be built only in the constructor body, once console_channel has
    // given the receiver. Being declared last, it is destroyed before the members it was built
    // from.
    std::optional<Wait> wait;

    explicit WaitRig(std::uint32_t seed = 1) {
        auto [sender, receiver] = console_channel(wake);
        console.emplace(std::move(sender));
        wait.emplace(clock, wake, stops, std::move(receiver), seed);
    }

    // Runs the wait until `until` returns true for an event; returns the events.
    std::vector<Event> run(ArmSet disabled, norv_net::Clock::duration cost, const std::function<bool(const Event&)>& until) {
        std::vector<Event> events;
        // The coroutine holds references to this function's locals, so io.run() has to bring it to
        // its end before run returns.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    Event event = co_await wait->next(disabled);
                    // Stored before `until` is asked, so the event that ends the run is among
                    // those returned; the clock is not advanced for that last one.
                    events.push_back(event);
                    if (until(event)) co_return;
                    clock.advance(cost);
                }
            },
            asio::detached);
        io.run();
        // An io_context that has run out of work stays stopped, and without the restart a second
        // run on the same rig would return at once.
        io.restart();
        return events;
    }
};

std::size_t count(const std::vector<Event>& events, Arm arm) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.arm == arm; }));
}

TEST(Wait, FirstPassesFindTheThreeFifteenAndThirtySecondTicksReady) {
    WaitRig rig;
    auto disabled = arms({Arm::tick_1s, Arm::console_line});
    // The counter lives inside the lambda, so the run ends at the third event whichever arms they
    // were. The set below then proves that three different ticks came, in an order the random
    // start may change.
    auto events = rig.run(disabled, 0s, [n = 0](const Event&) mutable { return ++n == 3; });
    std::set<Arm> got;
    for (const auto& e : events)
        got.insert(e.arm);
    EXPECT_EQ(got, (std::set<Arm>{Arm::tick_3s, Arm::tick_15s, Arm::tick_30s}));
    // A fresh TestClock gives the starting time; with a cost of 0s, only a sleep in the wait could
    // have made a difference.
    EXPECT_EQ(rig.clock.now(), TestClock().now()) << "none of them waited";
}

TEST(Wait, SleepsUntilTheNextTickOfAnEnabledTimer) {
    WaitRig rig;
    auto disabled = arms({Arm::tick_1s, Arm::console_line, Arm::tick_15s, Arm::tick_30s});
    const auto start = rig.clock.now();
    std::vector<norv_net::Clock::duration> at;
    asio::co_spawn(
        rig.io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                Event event = co_await rig.wait->next(disabled);
                EXPECT_EQ(event.arm, Arm::tick_3s);
                at.push_back(rig.clock.now() - start);
            }
        },
        asio::detached);
    // Time moves only when the wait sleeps; the disabled one-second timer must not wake it.
    while (at.size() < 3) {
        // Polling first lets the coroutine go as far as its next sleep before time moves. The 500
        // ms step divides 3 s evenly, so the recorded times are exact multiples of 3 s.
        rig.io.poll();
        rig.clock.advance(500ms);
    }
    EXPECT_EQ(at, (std::vector<norv_net::Clock::duration>{0s, 3s, 6s}));
}

TEST(Wait, ConsoleLinesInOrderThenTheEnd) {
    WaitRig rig;
    rig.console->send("a");
    // An empty line is still a line: it must arrive as "" and not be taken for the end, which is
    // an event without a line.
    rig.console->send("");
    rig.console.reset();  // the reader ended
    auto disabled = arms({Arm::tick_1s, Arm::tick_3s, Arm::tick_15s, Arm::tick_30s});
    auto events = rig.run(disabled, 0s, [](const Event& e) { return e.arm == Arm::console_line && !e.line; });
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].line, "a");
    EXPECT_EQ(events[1].line, "");
    EXPECT_EQ(events[2].line, std::nullopt);
}

TEST(Wait, StopRequestWakesASleepingWait) {
    WaitRig rig;
    auto disabled = arms({Arm::tick_1s, Arm::tick_3s, Arm::tick_15s, Arm::tick_30s});
    std::optional<Event> got;
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { got = co_await rig.wait->next(disabled); }, asio::detached);
    rig.io.poll();
    EXPECT_FALSE(got);
    // The flag is set before the notify, so that the woken pass finds it; the notify itself
    // carries no reason.
    rig.stops->closed = true;
    rig.wake->notify();
    rig.io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->arm, Arm::console_close);
}

// A console flooded with lines, each taking 50 ms to handle, while every timer runs: over ten simulated minutes
// every tick still comes, and none waits long behind the flood.
TEST(Wait, AConsoleFloodCannotStarveTheTicks) {
    WaitRig rig(12345);
    // The run handles about 12000 events (600 s at 50 ms each), so 20000 lines keep the console
    // ready to the end.
    for (int i = 0; i < 20000; ++i)
        rig.console->send("say flood");
    const auto start = rig.clock.now();
    auto events = rig.run({}, 50ms, [&](const Event&) { return rig.clock.now() - start >= 600s; });
    // The four timers take about 201 + 41 + 21 + 601 = 864 of the roughly 12000 events, which
    // leaves some 11100 for the console. The first tick comes at time zero, hence 600 / 3 + 1 =
    // 201.
    EXPECT_GT(count(events, Arm::console_line), 9000u);
    // Ticks taken: as many as fell due, give or take the one due at the end.
    EXPECT_NEAR(double(count(events, Arm::tick_3s)), 201, 1);
    EXPECT_NEAR(double(count(events, Arm::tick_15s)), 41, 1);
    EXPECT_NEAR(double(count(events, Arm::tick_30s)), 21, 1);
    EXPECT_NEAR(double(count(events, Arm::tick_1s)), 601, 2);

    // No tick is held back by more than a few passes: with the console and a tick ready, the random start picks
    // the tick about half the time.
    int since_due = 0, longest = 0;
    // A second ticker replays the run from the recorded events, 50 ms apart, to learn in which
    // passes the three-second tick was due but not yet taken.
    Ticker tick(3s, Ticker::Missed::deliver, start);
    auto now = start;
    for (const auto& e : events) {
        if (tick.due(now)) ++since_due;
        if (e.arm == Arm::tick_3s) {
            tick.take(now);
            longest = std::max(longest, since_due);
            since_due = 0;
        }
        now += 50ms;
    }
    // Thirty passes are 1.5 s of simulated time, half the period of the tick measured.
    EXPECT_LT(longest, 30);
}

}  // namespace
}  // namespace tavo::main
