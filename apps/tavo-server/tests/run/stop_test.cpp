/*
 * Runs stop_server against RecordingParts and compares the whole ordered list of calls and log
 * lines with what each scenario expects. A Behaviour sets how the parts answer; run_stop spawns
 * the stop on an io_context and moves a TestClock by hand until the coroutine ends. Calls, log
 * lines and the times in them land in one record, so a step that is missing, late or out of order
 * shows as a mismatch. The parts and the stop share the clock and the wake, so a fake can use up a
 * limit or announce the accept loop's end without real waiting.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "run/stop.hpp"
#include "test_clock.hpp"

namespace tavo::main {
namespace {

using namespace std::chrono_literals;
using norv_net::Clock;
using norv_net::test_support::TestClock;

// How the parts behave in one scenario.
struct Behaviour {
    std::size_t players = 0;
    bool listed = false;
    bool accept_loop_hangs = false;
    // Ended before the stop, its notice taken by another wait on the wake.
    bool accept_loop_ended_before = false;
    // The connection tasks end this long after the accept loop was told to stop; none: never.
    std::optional<Clock::duration> connections_end = 0s;
    // When false, stop_resources uses up its whole limit on the test clock before it answers.
    bool resources_confirm = true;
    bool store_flushes = true;
    bool restart = false;
};

// Records every call and line in order; time moves by what each blocking part would take.
class RecordingParts final : public StopParts {
public:
    RecordingParts(Behaviour b, TestClock& clock, norv_net::sync::Wake& wake) : b_(b), clock_(clock), wake_(wake) {}

    std::vector<std::string> record;

    std::size_t players() override { return b_.players; }
    bool listed_publicly() override { return b_.listed; }
    void start_mapping_release() override { record.push_back("mapping release started"); }
    // Sets the moment from which since_stop and connection_tokens measure, so it has to come
    // before both. A loop that had already ended sends no notice here: a stop that waited for the
    // wake without first asking accept_loop_ended would lose time, and the recorded 0 ms would no
    // longer match.
    void stop_accepting() override {
        record.push_back("accept loop told to stop");
        stopped_at_ = clock_.now();
        if (!b_.accept_loop_hangs && !ended_) {
            ended_ = true;
            wake_.notify();
        }
    }
    bool accept_loop_ended() override { return ended_; }
    void abort_accept_loop() override { record.push_back("accept loop aborted after " + since_stop()); }
    // The count falls from 3 to 1, not to 0, so the stop has to accept 1 as the sign that the
    // connection tasks are gone. With connections_end at 200 ms it is still 3 after 195 ms and
    // becomes 1 at 200 ms; with no value it stays 3 for good.
    std::size_t connection_tokens() override {
        bool gone = b_.connections_end && clock_.now() - stopped_at_ >= *b_.connections_end;
        return gone ? 1 : 3;
    }
    bool stop_resources(Clock::duration limit) override {
        // Written before the clock moves, so the time shown is when the step began, not when it
        // gave up. Dividing by 1s gives a plain count of whole seconds: a limit of 10 s is
        // recorded as 10.
        record.push_back("resources stop, limit " + std::to_string(limit / 1s) + " s, after " + since_stop());
        if (!b_.resources_confirm) clock_.advance(limit);
        return b_.resources_confirm;
    }
    // A fixed number that the expected drain line has to repeat, which shows that the log takes it
    // from here.
    std::uint64_t unconfirmed_writes() override { return 7; }
    bool flush_store(Clock::duration limit) override {
        record.push_back("store flush, limit " + std::to_string(limit / 1s) + " s");
        if (!b_.store_flushes) clock_.advance(limit);
        return b_.store_flushes;
    }
    bool restart_pending() override { return restart_; }
    void drop_restart() override {
        record.push_back("restart dropped");
        // Later calls to restart_pending now answer false. That is why a store failure after a
        // resource failure neither drops the restart again nor logs that the server is not
        // restarting.
        restart_ = false;
    }
    // The body of an awaitable starts only when it is awaited, so the entry marks the await and
    // not the mere call. The same holds for mapping_released.
    asio::awaitable<void> send_gone_all() override {
        record.push_back("gone notices");
        co_return;
    }
    asio::awaitable<void> mapping_released() override {
        record.push_back("mapping release awaited");
        co_return;
    }

private:
    std::string since_stop() {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - stopped_at_).count()) +
               " ms";
    }

    Behaviour b_;
    TestClock& clock_;
    norv_net::sync::Wake& wake_;
    Clock::time_point stopped_at_;
    // This initializer and the next read b_, so b_ has to stay declared above them.
    bool ended_ = b_.accept_loop_ended_before;
    bool restart_ = b_.restart;
};

// Runs the stop with the test clock moved on 5 ms at a time whenever the stop sleeps.
std::vector<std::string> run_stop(Behaviour behaviour) {
    asio::io_context io;
    TestClock clock;
    norv_net::sync::Wake wake;
    RecordingParts parts(behaviour, clock, wake);
    // Log lines go into the same record as the calls, with a prefix, so their place between the
    // steps is checked too.
    norv_net::LogSink log = [&](std::string line) { parts.record.push_back("LOG " + line); };
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await stop_server(parts, log, wake, clock);
            done = true;
        },
        asio::detached);
    // Each round runs whatever is ready without blocking, then moves the time on, so a wait of 1 s
    // takes 200 rounds. The cap of 10000 rounds, 50 s of test time, turns a stop that never ends
    // into a failed check instead of a hung test.
    for (int i = 0; !done && i < 10000; ++i) {
        io.poll();
        if (!done) clock.advance(5ms);
    }
    EXPECT_TRUE(done);
    // Returned even when the stop did not finish, so the comparison in the test shows how far it
    // came.
    return parts.record;
}

// The line about resources not hearing of every player has two causes in these cases: connection
// tasks that outlast their 1 s, even though the resources confirm, and resources that don't
// confirm. Only the second also logs the unconfirmed drain and drops the restart.
TEST(StopServer, StepsInTheirOrderWithTheirLimits) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        // Fields a case leaves out keep their defaults: nobody in, not listed, connection tasks
        // gone at once, everything confirmed and no restart.
        Behaviour behaviour;
        V record;
    } cases[] = {
        {"no players, nothing listed, everything confirms",
         {},
         {"LOG stopping; 0 players were in", "mapping release started", "accept loop told to stop",
          "resources stop, limit 10 s, after 0 ms", "store flush, limit 2 s", "mapping release awaited"}},
        {"listed publicly: gone notices after the store, before the mapping release is awaited",
         {.players = 3, .listed = true},
         {"LOG stopping; 3 players were in", "mapping release started", "accept loop told to stop",
          "resources stop, limit 10 s, after 0 ms", "store flush, limit 2 s", "gone notices",
          "mapping release awaited"}},
        {"a hanging accept loop is aborted after 1 s",
         {.accept_loop_hangs = true},
         {"LOG stopping; 0 players were in", "mapping release started", "accept loop told to stop",
          "accept loop aborted after 1000 ms", "resources stop, limit 10 s, after 1000 ms", "store flush, limit 2 s",
          "mapping release awaited"}},
        {"an accept loop that already ended is not waited for",
         {.accept_loop_ended_before = true},
         {"LOG stopping; 0 players were in", "mapping release started", "accept loop told to stop",
          "resources stop, limit 10 s, after 0 ms", "store flush, limit 2 s", "mapping release awaited"}},
        {"connection tasks that end after 200 ms are waited for",
         {.connections_end = 200ms},
         {"LOG stopping; 0 players were in", "mapping release started", "accept loop told to stop",
          "resources stop, limit 10 s, after 200 ms", "store flush, limit 2 s", "mapping release awaited"}},
        {"connection tasks that never end: 1 s, then the resources hear it",
         {.connections_end = std::nullopt},
         {"LOG stopping; 0 players were in", "mapping release started", "accept loop told to stop",
          "resources stop, limit 10 s, after 1000 ms",
          "LOG the resources didn't hear of every player leaving in time", "store flush, limit 2 s",
          "mapping release awaited"}},
        {"resources that don't confirm cancel the restart; the store is still flushed",
         {.resources_confirm = false, .restart = true},
         {"LOG stopping; 0 players were in", "mapping release started", "accept loop told to stop",
          "resources stop, limit 10 s, after 0 ms", "restart dropped",
          "LOG database drain unconfirmed: 7 unconfirmed write-capable requests, automatic restart cancelled",
          "LOG the resources didn't hear of every player leaving in time", "store flush, limit 2 s",
          "mapping release awaited"}},
        {"a store that can't write: no restart",
         {.store_flushes = false, .restart = true},
         {"LOG stopping; 0 players were in", "mapping release started", "accept loop told to stop",
          "resources stop, limit 10 s, after 0 ms", "store flush, limit 2 s",
          "LOG what resources stored last could not be written", "restart dropped",
          "LOG not restarting: check the storage, then start the server again", "mapping release awaited"}},
        {"a store that can't write with no restart coming",
         {.store_flushes = false},
         {"LOG stopping; 0 players were in", "mapping release started", "accept loop told to stop",
          "resources stop, limit 10 s, after 0 ms", "store flush, limit 2 s",
          "LOG what resources stored last could not be written", "mapping release awaited"}},
        {"resources and store both fail with a restart: cancelled once, not restarting not said",
         {.listed = true, .resources_confirm = false, .store_flushes = false, .restart = true},
         {"LOG stopping; 0 players were in", "mapping release started", "accept loop told to stop",
          "resources stop, limit 10 s, after 0 ms", "restart dropped",
          "LOG database drain unconfirmed: 7 unconfirmed write-capable requests, automatic restart cancelled",
          "LOG the resources didn't hear of every player leaving in time", "store flush, limit 2 s",
          "LOG what resources stored last could not be written", "gone notices", "mapping release awaited"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole record has to match, so an extra call or log line in stop_server fails every
        // case that reaches it, and the expected lists have to change with it.
        EXPECT_EQ(run_stop(c.behaviour), c.record);
    }
}

}  // namespace
}  // namespace tavo::main
