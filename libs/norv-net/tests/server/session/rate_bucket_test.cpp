/*
 * Checks the limits on what one game may send, with a clock moved by hand. A bucket starts full,
 * gives up a token per take and earns one back per period up to its burst; the notice throttle and
 * the death gate build on elapsed time in the same way. Callers pass the current time into each
 * call, so two calls without an advance between them happen at the same instant. The death gate
 * works in two steps: first it admits an event by its rate, then it tells whether the event is
 * news.
 */
#include <gtest/gtest.h>

#include "server/session/loop.hpp"
#include "server/session/rate_bucket.hpp"
#include "test_clock.hpp"

namespace norv_net::server::session {
namespace {

using namespace std::chrono_literals;
using test_support::TestClock;

// The numbers are written out again beside each spec, so a changed constant fails here. For
// "things", three takes pass at once and the fourth is refused; a fresh bucket is still empty
// after 499 ms, while another gives exactly one token after 500 ms.
TEST(RateBucket, EachBucketLetsItsBurstThroughThenOnePerPeriod) {
    struct Case {
        const char* name;
        BucketSpec spec;
        int burst;
        std::chrono::milliseconds period;
    };
    const Case cases[] = {
        {"events", events_bucket(EventRate{}), 60, 50ms},
        {"impacts", buckets::impacts, 30, 33ms},
        {"pings", buckets::pings, 600, 5ms},
        {"street", buckets::street, 4, 350ms},
        {"paint", buckets::paint, 8, 250ms},
        {"vehicle looks", buckets::vehicle_looks, 24, 150ms},
        {"things", buckets::things, 3, 500ms},
        {"thing motion", buckets::thing_motion, 2, 200ms},
        {"looks", buckets::looks, 8, 250ms},
        {"deaths", buckets::deaths, 4, 500ms},
        {"objects", buckets::objects, 60, 50ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto later : {c.period - 1ms, c.period}) {
            TestClock clock;
            RateBucket bucket(c.spec, clock.now());
            for (int i = 0; i < c.burst; ++i)
                ASSERT_TRUE(bucket.take(clock.now())) << i;
            EXPECT_FALSE(bucket.take(clock.now()));
            clock.advance(later);
            EXPECT_EQ(bucket.take(clock.now()), later == c.period);
            EXPECT_FALSE(bucket.take(clock.now()));
        }
    }
}

TEST(RateBucket, RefillsUpToItsBurstAndAFailedTakeCountsAsATake) {
    TestClock clock;
    RateBucket bucket(buckets::things, clock.now());  // 500 ms, 3
    for (int i = 0; i < 3; ++i)
        bucket.take(clock.now());
    // An hour would be 7200 periods of 500 ms, yet the bucket holds just its burst of 3
    // afterwards.
    clock.advance(1h);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(bucket.take(clock.now()));
    EXPECT_FALSE(bucket.take(clock.now()));
    // Half a period twice over earns a token: time is never lost at a refusal.
    clock.advance(250ms);
    EXPECT_FALSE(bucket.take(clock.now()));
    clock.advance(250ms);
    EXPECT_TRUE(bucket.take(clock.now()));
}

// An absent rate means no limit, not a rate of zero: 10,000 takes pass while the clock stands
// still.
TEST(RateBucket, WithoutAPeriodThereIsNoLimit) {
    TestClock clock;
    RateBucket bucket(events_bucket(std::nullopt), clock.now());
    for (int i = 0; i < 10'000; ++i)
        ASSERT_TRUE(bucket.take(clock.now()));
}

// A period of 1 ns is raised to 1 ms, so the second token comes after 1000 µs and not after 999.
TEST(RateBucket, APeriodBelowAMillisecondCountsAsOne) {
    TestClock clock;
    RateBucket bucket(BucketSpec{std::chrono::nanoseconds(1), 1}, clock.now());
    EXPECT_TRUE(bucket.take(clock.now()));
    clock.advance(999us);
    EXPECT_FALSE(bucket.take(clock.now()));
    clock.advance(1us);
    EXPECT_TRUE(bucket.take(clock.now()));
}

// The quiet time runs from the last notice that was due. A refused call does not restart it, or
// the call 1 ns after the refusal at 5 s would fail too.
TEST(NoticeThrottle, OneNoticeInFiveSeconds) {
    TestClock clock;
    NoticeThrottle throttle;
    EXPECT_TRUE(throttle.due(clock.now()));
    EXPECT_FALSE(throttle.due(clock.now()));
    clock.advance(5s);
    EXPECT_FALSE(throttle.due(clock.now()));  // 5 s itself is still quiet
    clock.advance(1ns);
    EXPECT_TRUE(throttle.due(clock.now()));
    clock.advance(4s);
    EXPECT_FALSE(throttle.due(clock.now()));
}

// admitted is the answer of the rate limit, told whether the event changes anything: a death
// counts once until the next respawn, and a respawn counts if a death came before it. Deaths and
// respawns have separate buckets of four, so using up one leaves the other full.
TEST(DeathGate, OneDeathPerRespawnEachWithinItsBucket) {
    struct Step {
        char what;  // 'd' died, 'r' respawned
        bool admitted;
        bool told;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"two deaths without a respawn", {{'d', true, true}, {'d', true, false}}},
        {"death, respawn, death", {{'d', true, true}, {'r', true, true}, {'d', true, true}}},
        {"a respawn without a death", {{'r', true, false}, {'d', true, true}}},
        {"a burst of deaths never costs the respawns",
         {{'d', true, true}, {'d', true, false}, {'r', true, true}, {'d', true, true}, {'r', true, true}}},
        {"the fifth death at once is dropped, the respawn after it is not",
         {{'d', true, true}, {'d', true, false}, {'d', true, false}, {'d', true, false}, {'d', false, false},
          {'r', true, true}}},
        {"the fifth respawn at once is dropped",
         {{'r', true, false}, {'r', true, false}, {'r', true, false}, {'r', true, false}, {'r', false, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        DeathGate gate(clock.now());
        for (const Step& s : c.steps) {
            bool admitted = s.what == 'd' ? gate.admit_death(clock.now()) : gate.admit_respawn(clock.now());
            EXPECT_EQ(admitted, s.admitted);
            // An event that was not admitted must not reach died() or respawned(), so its told
            // value is not checked.
            if (!admitted) continue;
            EXPECT_EQ(s.what == 'd' ? gate.died() : gate.respawned(), s.told);
        }
    }
}

TEST(DeathGate, OverTimeTwoASecond) {
    TestClock clock;
    DeathGate gate(clock.now());
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(gate.admit_death(clock.now()));
    int admitted = 0;
    // The burst of four is spent first. Then 40 tries come 250 ms apart, and with one token per
    // 500 ms every second try passes: 20 in 10 s.
    for (int ms = 0; ms < 10'000; ms += 250) {
        clock.advance(250ms);
        admitted += gate.admit_death(clock.now());
    }
    EXPECT_EQ(admitted, 20);
}

}  // namespace
}  // namespace norv_net::server::session
