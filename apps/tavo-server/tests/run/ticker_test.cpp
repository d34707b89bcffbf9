#include <gtest/gtest.h>

#include <vector>

#include "run/ticker.hpp"

namespace tavo::main {
namespace {

using namespace std::chrono_literals;
using norv_net::Clock;

const Clock::time_point t0{std::chrono::hours(1000)};

// The moments, as offsets from t0, at which a loop that looks every `step` takes ticks; the loop is busy from
// `busy_from` to `busy_until` and looks once more right after.
std::vector<Clock::duration> taken(Ticker ticker, Clock::duration step, Clock::duration until,
                                   Clock::duration busy_from = 0s, Clock::duration busy_until = 0s) {
    std::vector<Clock::duration> at;
    for (Clock::duration now = 0s; now <= until; now += step) {
        if (now > busy_from && now < busy_until) continue;
        while (ticker.due(t0 + now)) {
            ticker.take(t0 + now);
            at.push_back(now);
        }
    }
    return at;
}

TEST(Ticker, MissedTicksAreDeliveredBackToBackOrSkipped) {
    using D = std::vector<Clock::duration>;
    struct Case {
        const char* name;
        Ticker ticker;
        Clock::duration busy_from, busy_until, until;
        D expected;
    } cases[] = {
        {"on time: one tick a period from the start",
         Ticker(3s, Ticker::Missed::deliver, t0), 0s, 0s, 9s, D{0s, 3s, 6s, 9s}},
        {"busy ten seconds: three ticks in a row, then the old schedule",
         Ticker(3s, Ticker::Missed::deliver, t0), 0s, 10s, 12s, D{0s, 10s, 10s, 10s, 12s}},
        {"busy ten seconds with a skipping timer: one tick, then the next whole second",
         Ticker(1s, Ticker::Missed::skip, t0), 0s, 3500ms, 5s, D{0s, 3500ms, 4s, 5s}},
        {"the thirty-second timer catches up on two missed heartbeats",
         Ticker(30s, Ticker::Missed::deliver, t0), 0s, 65s, 90s, D{0s, 65s, 65s, 90s}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(taken(c.ticker, 500ms, c.until, c.busy_from, c.busy_until), c.expected);
    }
}

TEST(Ticker, SkippingTimerKeepsItsScheduleWhenTakenWithinFiveMilliseconds) {
    Ticker ticker(1s, Ticker::Missed::skip, t0);
    ticker.take(t0 + 5ms);
    EXPECT_EQ(ticker.next(), t0 + 1s);
    ticker.take(t0 + 1s + 6ms);  // late: the schedule moves to the next whole period
    EXPECT_EQ(ticker.next(), t0 + 2s);
    ticker.take(t0 + 4s);  // exactly on a later deadline: that deadline is not after now
    EXPECT_EQ(ticker.next(), t0 + 5s);
}

TEST(Ticker, FireNowIsDueAtOnceAndTheNextTickAPeriodLater) {
    for (auto missed : {Ticker::Missed::deliver, Ticker::Missed::skip}) {
        SCOPED_TRACE(missed == Ticker::Missed::deliver ? "deliver" : "skip");
        Ticker ticker(30s, missed, t0);
        ticker.take(t0);
        EXPECT_FALSE(ticker.due(t0 + 7s));
        ticker.fire_now(t0 + 7s);
        EXPECT_TRUE(ticker.due(t0 + 7s));
        ticker.take(t0 + 7s);
        EXPECT_EQ(ticker.next(), t0 + 37s);
    }
}

}  // namespace
}  // namespace tavo::main
