/*
 * Follows a planned restart from the typed delay to the outcome that the server acts on. A command
 * starts the countdown and an update check on another thread; ticks then give the announcements,
 * and once the time is up and the check has finished, a tick hands over its outcome. The tests
 * move a fake clock by hand, so countdown times are exact, but the check's thread is real and has
 * to be polled with short sleeps.
 */
#include "restart/plan.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "restart/fakes.hpp"
#include "test_clock.hpp"

namespace tavo::restart {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// Nothing typed means 30 seconds, and longer delays are cut to 3600. Spaces around the text are
// dropped, but not inside it, and case matters. 18446744073709551615 is the largest 64-bit number:
// it is cut to the limit even with "m", where multiplying by 60 would overflow, while one more is
// no number at all.
TEST(RestartDelay, ParseDelay) {
    struct Case {
        std::string text;
        std::optional<RestartDelay> delay;
    } cases[] = {
        {"", RestartDelay{false, 30}},
        {"  ", RestartDelay{false, 30}},
        {"90", RestartDelay{false, 90}},
        {"0", RestartDelay{false, 0}},
        {"now", RestartDelay{false, 0}},
        {" 5m ", RestartDelay{false, 300}},
        {"7200", RestartDelay{false, 3600}},
        {"120m", RestartDelay{false, 3600}},
        {"18446744073709551615", RestartDelay{false, 3600}},
        {"18446744073709551615m", RestartDelay{false, 3600}},
        {"18446744073709551616", std::nullopt},
        {"18446744073709551616m", std::nullopt},
        {"cancel", RestartDelay{true, 0}},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"5 m", std::nullopt},
        {"5M", std::nullopt},
        {"m", std::nullopt},
        {"5s", std::nullopt},
        {"Now", std::nullopt},
        {"cancel now", std::nullopt},
        {"chat", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_delay(c.text), c.delay);
    }
}

// Seconds are used up to 119 and minutes from 120 on, with a rest if there is one: 125 is 2
// minutes 5 seconds. An hour stays "60 minutes", and 1 takes the singular.
TEST(RestartDelay, DelayText) {
    struct Case {
        std::uint64_t seconds;
        std::string text;
    } cases[] = {
        {0, "now"},           {1, "in 1 second"},          {2, "in 2 seconds"},
        {90, "in 90 seconds"}, {119, "in 119 seconds"},     {120, "in 2 minutes"},
        {300, "in 5 minutes"}, {125, "in 2 minutes 5 seconds"}, {3600, "in 60 minutes"},
        {3599, "in 59 minutes 59 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(delay_text(c.seconds), c.text);
    }
}

// An update check the test finishes when it likes.
struct FakeCheck {
    // Has to come before future, which is made from it. If a test ends without setting a value,
    // destroying the promise makes the waiting get() throw, so the check's thread is not left
    // blocked.
    std::promise<UpdateOutcome> result;
    std::shared_future<UpdateOutcome> future = result.get_future().share();
    int started = 0;

    Countdown::StartCheck starter() {
        // The starter keeps a pointer to this FakeCheck, so the check is declared before the
        // Countdown that uses it. The job takes its own copy of the shared future and doesn't need
        // the FakeCheck itself.
        return [this] {
            ++started;
            return UpdateJob::start([f = future] { return f.get(); });
        };
    }
};

bool wait_finished(const std::shared_ptr<UpdateJob>& job) {
    // Gives the thread 2000 sleeps of at least 1 ms before giving up; the caller asserts on the
    // result.
    for (int i = 0; i < 2000 && !job->finished(); ++i)
        std::this_thread::sleep_for(1ms);
    return job->finished();
}

// Ticks once a second on the test clock and notes what was announced, by the seconds left.
std::vector<std::string> count_down(Countdown& countdown, norv_net::test_support::TestClock& clock, int seconds,
                                    std::optional<UpdateOutcome>* outcome = nullptr) {
    std::vector<std::string> announced;
    // Runs seconds + 1 ticks, so both the start and the moment the time is up get one. The clock
    // moves after the tick, which puts the first one at the full delay.
    for (int i = 0; i <= seconds; ++i) {
        auto tick = countdown.tick();
        if (tick.announce) announced.push_back(*tick.announce);
        if (tick.outcome && outcome) *outcome = std::move(tick.outcome);
        clock.advance(1s);
    }
    // The check runs on a thread of its own: its end is waited for as the run loop does, a tick at a time.
    for (int i = 0; outcome && !*outcome && i < 2000; ++i) {
        // The fake clock stands still here; real time passes for the check's thread. Without an
        // outcome pointer this wait is skipped.
        std::this_thread::sleep_for(1ms);
        *outcome = countdown.tick().outcome;
    }
    return announced;
}

std::string restarts(const std::string& when) {
    return "The server restarts " + when + ". Your game reconnects by itself.";
}

// The first tick announces the full delay, whatever it is; later ones speak at 120, 60, 30, 10, 5,
// 3 and 1 seconds left. Hence 45 seconds gives "in 45 seconds" and then starts with the 30 mark.
TEST(Countdown, AnnouncesAtTheStartAndAtTheMarks) {
    norv_net::test_support::TestClock clock;
    FakeCheck check;
    // The result is set before the countdown starts, so the check has no reason to hold up the
    // end.
    check.result.set_value({std::nullopt, "build 192 is the latest"});
    Countdown countdown(clock, check.starter());
    auto reply = countdown.command({false, 300});
    EXPECT_EQ(reply.text,
              "restarting in 5 minutes, on the latest release if it is newer than build 192 (restart cancel: not at all)");
    EXPECT_TRUE(reply.fire_1s);
    EXPECT_TRUE(reply.fire_30s);
    EXPECT_EQ(check.started, 1);
    std::optional<UpdateOutcome> outcome;
    EXPECT_EQ(count_down(countdown, clock, 300, &outcome),
              (std::vector<std::string>{restarts("in 5 minutes"), restarts("in 2 minutes"), restarts("in 60 seconds"),
                                        restarts("in 30 seconds"), restarts("in 10 seconds"),
                                        restarts("in 5 seconds"), restarts("in 3 seconds"), restarts("in 1 second")}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->reason, "build 192 is the latest");
    // Handing over the outcome ends the countdown, so the restart is not started twice.
    EXPECT_FALSE(countdown.scheduled());

    FakeCheck other;
    other.result.set_value({std::nullopt, "x"});
    Countdown short_one(clock, other.starter());
    short_one.command({false, 45});
    EXPECT_EQ(count_down(short_one, clock, 45),
              (std::vector<std::string>{restarts("in 45 seconds"), restarts("in 30 seconds"), restarts("in 10 seconds"),
                                        restarts("in 5 seconds"), restarts("in 3 seconds"), restarts("in 1 second")}));
}

// A mark counts when a tick falls on that very second, and a missed one is not made up for. From
// 125 the clock goes to 121, then 119, past the 120 mark, and then to 60, which is announced.
TEST(Countdown, ASkippedTickMissesItsMark) {
    norv_net::test_support::TestClock clock;
    FakeCheck check;
    Countdown countdown(clock, check.starter());
    countdown.command({false, 125});
    EXPECT_EQ(countdown.tick().announce, restarts("in 2 minutes 5 seconds"));
    clock.advance(4s);
    EXPECT_FALSE(countdown.tick().announce);  // 121
    clock.advance(2s);
    EXPECT_FALSE(countdown.tick().announce) << "119: the tick at 120 was skipped";
    clock.advance(59s);
    EXPECT_EQ(countdown.tick().announce, restarts("in 60 seconds"));
    countdown.drop();
}

// The check is left open until near the end, to show what the commands and ticks do while it is
// pending.
TEST(Countdown, TheCommandsWhileOneIsComing) {
    norv_net::test_support::TestClock clock;
    FakeCheck check;
    Countdown countdown(clock, check.starter());
    EXPECT_EQ(countdown.command({true, 0}).text, "no restart is coming (restart: in 30 seconds; restart now; restart 5m)");
    EXPECT_FALSE(countdown.scheduled());
    countdown.command({false, 90});
    countdown.tick();
    clock.advance(10500ms);
    // After 10.5 of 90 seconds, 79.5 are left, which is shown rounded up as 80. The 5 seconds
    // asked for don't replace the running countdown.
    auto again = countdown.command({false, 5});
    EXPECT_EQ(again.text, "a restart is coming in 80 seconds (restart now: at once; restart cancel: not at all)");
    EXPECT_EQ(check.started, 1) << "the deadline does not move";
    // Unlike another delay, "now" does change a running countdown. The reply is empty because the
    // next tick makes the announcement.
    auto now = countdown.command({false, 0});
    EXPECT_EQ(now.text, "");
    auto tick = countdown.tick();
    EXPECT_EQ(tick.announce, restarts("now"));
    EXPECT_EQ(tick.log, "waiting for the update check to finish");
    EXPECT_FALSE(tick.outcome);
    clock.advance(1s);
    tick = countdown.tick();
    EXPECT_FALSE(tick.announce);
    EXPECT_FALSE(tick.log) << "said once";
    EXPECT_FALSE(tick.outcome);
    check.result.set_value({std::nullopt, "no update: update.json: HTTP 404"});
    // With the time already up, the restart waits for the check alone, so the clock needn't move
    // and ticking on is enough.
    for (int i = 0; i < 2000 && !tick.outcome; ++i) {
        std::this_thread::sleep_for(1ms);
        tick = countdown.tick();
    }
    ASSERT_TRUE(tick.outcome);
    EXPECT_EQ(tick.outcome->reason, "no update: update.json: HTTP 404");
}

// The restart is called off while the check is still running. The check can't be stopped halfway,
// so whatever it downloads has to be deleted when it ends, or staged files would pile up.
TEST(Countdown, CancelCallsItOffAndDiscardsTheStagedBuild) {
    TempDir dir;
    const fs::path staged = dir.path() / "tavo-server.new1";
    write_text(staged, "x");
    norv_net::test_support::TestClock clock;
    FakeCheck check;
    Countdown countdown(clock, check.starter());
    countdown.command({false, 30});
    auto cancel = countdown.command({true, 0});
    EXPECT_EQ(cancel.text, "");
    EXPECT_EQ(cancel.announce, "The restart is called off.");
    EXPECT_TRUE(cancel.fire_30s);
    EXPECT_FALSE(countdown.scheduled());
    StagedBuild build{UpdatePaths::beside(dir.path() / "tavo-server"), {}, 193};
    // The default staged name is tavo-server.new, so it is pointed at the file this test wrote.
    build.paths.staged = staged;
    check.result.set_value({build, ""});
    for (int i = 0; i < 2000 && fs::exists(staged); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(fs::exists(staged)) << "the called-off check's download is deleted when it finishes";
}

// A restart must not hang on its check. An exception thrown on the check's thread becomes the
// reason in the outcome, and the restart goes on without a new build.
TEST(Countdown, ACheckThatFailsOrNeverStarted) {
    norv_net::test_support::TestClock clock;
    Countdown failing(clock, [] { return UpdateJob::start([]() -> UpdateOutcome { throw std::runtime_error("disk"); }); });
    failing.command({false, 0});
    std::optional<UpdateOutcome> outcome;
    for (int i = 0; i < 2000 && !outcome; ++i) {
        outcome = failing.tick().outcome;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->reason, "the update check failed: disk");

    // A starter that gives back no job leaves nothing to wait for, so the first tick both
    // announces and delivers the outcome.
    Countdown none(clock, [] { return std::shared_ptr<UpdateJob>(); });
    none.command({false, 0});
    auto tick = none.tick();
    EXPECT_EQ(tick.announce, restarts("now"));
    ASSERT_TRUE(tick.outcome);
    EXPECT_EQ(tick.outcome->reason, "no update check");
}

// The outcome is taken after finished() is true, the order a caller that must not block has to
// keep.
TEST(UpdateJob, TakesTheOutcomeOnceFinished) {
    auto job = UpdateJob::start([] { return UpdateOutcome{std::nullopt, "done"}; });
    ASSERT_TRUE(wait_finished(job));
    EXPECT_EQ(job->take().reason, "done");
}

}  // namespace
}  // namespace tavo::restart
