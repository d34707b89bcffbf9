/*
 * Checks what a script's database call does up to the moment its request is queued: which calls
 * are refused, how the refusal reaches the script, and which counts a request holds. The workers
 * are bare queues that nothing runs, so a test takes the requests out itself, answers them through
 * their reply promise and lets go of them when it chooses. Two sets of counts are watched: those
 * of the whole service (queued, writes, pending) and the resource's own in_flight. A refused call
 * must leave all of them as they were.
 */
#include "database/script/call.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "db_script.hpp"

namespace tavo::db {
namespace {

using testing::DbScript;
using testing::FakeService;
using testing::Lines;
using testing::started;

constexpr const char* kPrinter = "function cb(r, e) print(tostring(r), e) end";

// A refusal has to give back whatever the call had counted before it failed, or the leak would use
// up the limits over time. take() empties the queues, so nothing sent can be looked at after this.
void expect_no_trace(FakeService& service, DbScript& script) {
    EXPECT_EQ(*service.queued, 0u);
    EXPECT_EQ(*service.writes, 0u);
    EXPECT_EQ(*service.pending, 0u);
    EXPECT_EQ(*script.state().in_flight, 0u);
    EXPECT_TRUE(script.state().answers.empty());
    EXPECT_TRUE(service.take().empty());
}

// No case calls deliver(), so a line in the output can only have been printed by a callback that
// ran inside the call itself.
TEST(DbCall, RefusalsReachTheCallbackBeforeTheCallReturns) {
    struct Case {
        const char* name;
        std::function<void(FakeService&)> setup;
        const char* code;
        std::string raised;  // a prefix of the raised error, or empty
        Lines lines;         // what the callback printed
        std::string error_output;
    };
    const auto none = [](FakeService&) {};
    const Case cases[] = {
        {"bad params", none, "db.run('SELECT 1', 5, cb)", "", {"[race] nil expected parameter table"}, ""},
        {"bad params of a mysql function", none, "db.mysql_run('SELECT 1', 5, cb)", "",
         {"[race] nil expected parameter table"}, "\tdatabase race: expected parameter table\n"},
        {"bad params of a transaction", none, "db.transaction({'SELECT 1'}, 5, cb)", "",
         {"[race] false expected parameter table"}, ""},
        {"missing callback", none, "raw_run('SELECT 1', 5)", "database callback required", {}, ""},
        {"missing callback, no params", none, "raw_run('SELECT 1')", "database callback required", {}, ""},
        {"a function as params beside a callback", none, "raw_run('SELECT 1', cb, cb)", "",
         {"[race] nil expected parameter table"}, ""},
        {"a third argument that is no function", none, "db.run('SELECT 1', {}, 5)",
         "bad argument #3 (function expected, got number)", {}, ""},
        {"the service closing", [](FakeService& s) { *s.closing = true; }, "db.mysql_scalar('SELECT 1', cb)", "",
         {"[race] nil database requires a started resource"},
         "\tdatabase race: database requires a started resource\n"},
        {"open 0", [](FakeService& s) { s.settings->open = 0; }, "db.run('SELECT 1', cb)", "",
         {"[race] nil database busy"}, ""},
        {"a transaction with parameters", none, "db.transaction({'SELECT 1'}, {1}, cb)", "",
         {"[race] false put parameters in each statement"}, ""},
        {"SQL that is a table", none, "db.run({}, cb)", "", {"[race] nil expected SQL string"}, ""},
        {"SQL that is not UTF-8", none, "db.run('\\xff', cb)", "", {"[race] nil invalid SQL"}, ""},
        {"parameters refused", none, "db.one('SELECT ?', {[0] = 1}, cb)", "", {"[race] nil bad parameter key"}, ""},
        {"a transaction list refused", none, "db.mysql_transaction({}, cb)", "",
         {"[race] false invalid or oversized transaction"}, "\tdatabase race: invalid or oversized transaction\n"},
        {"no database for the resource", [](FakeService& s) { s.settings->enabled = false; },
         "db.run('SELECT 1', cb)", "", {"[race] nil database disabled"}, ""},
        {"the worker stopped",
         [](FakeService& s) {
             // Closes all four queues, so the case holds whichever worker serves the resource's
             // database.
             for (auto& worker : s.workers) worker->close();
         },
         "db.mysql_insert('SELECT 1', cb)", "", {"[race] nil database worker stopped"},
         "\tdatabase race: database worker stopped\n"},
        {"a refusal callback that fails", none, "db.run({}, function() error('boom', 0) end)", "boom", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        // Has to run before the resource starts. The settings and the closing flag are shared
        // pointers, so links() passes on the changed values.
        c.setup(service);
        auto holder = started(service.links(), kPrinter);
        DbScript& script = *holder;
        // raw_run is the function without what the db table adds around it. A missing callback
        // gets through to it, while db.run stops a wrong third argument earlier with its own "bad
        // argument #3".
        script.expose_raw("raw_run", CallKind{DbKind::run, false, false});
        ::testing::internal::CaptureStderr();
        std::string error = script.load(c.code);
        // In these cases the mysql_ functions also write the refusal to standard error, after a
        // tab; the others tell the callback alone.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_output);
        if (c.raised.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_EQ(error.substr(0, c.raised.size()), c.raised) << error;
        // A refused transaction hands its callback false, where the other kinds hand it nil.
        EXPECT_EQ(script.lines(), c.lines);
        expect_no_trace(service, script);
    }
}

TEST(DbCall, AResourceHasAtMost64RequestsWhateverOpenSays) {
    for (std::uint64_t open : {64, 100}) {
        SCOPED_TRACE(open);
        FakeService service;
        // With 64 the setting and the fixed limit agree; with 100 the fixed limit has to win, so
        // both rounds expect the same result.
        service.settings->open = open;
        auto holder = started(service.links(), kPrinter);
        DbScript& script = *holder;
        ASSERT_EQ(script.load("for i = 1, 64 do db.scalar('SELECT 1', cb) end"), "");
        EXPECT_EQ(script.lines(), Lines{});
        ASSERT_EQ(script.load("db.scalar('SELECT 1', cb)"), "");
        // The 65th call is refused within load() and counted nowhere: the three counts below stay
        // at 64, and no 65th answer is awaited.
        EXPECT_EQ(script.lines(), Lines{"[race] nil database busy"});
        EXPECT_EQ(*script.state().in_flight, 64u);
        EXPECT_EQ(*service.queued, 64u);
        EXPECT_EQ(*service.pending, 64u);
        // Reads take no write token.
        EXPECT_EQ(*service.writes, 0u);
        EXPECT_EQ(script.state().answers.size(), 64u);
    }
}

TEST(DbCall, ARequestCountsUntilItsAnswerIsTakenAndTheWorkerLetsGo) {
    FakeService service;
    // With one request allowed, a second call tells whether the first still counts: "database
    // busy" means that it does.
    service.settings->open = 1;
    DbScript script(service.links());
    ASSERT_EQ(script.load(kPrinter), "");
    // Held until the resource has started.
    ASSERT_EQ(script.load("db.run('UPDATE t SET x = 1', cb)"), "");
    EXPECT_TRUE(service.take().empty());
    EXPECT_EQ(*service.pending, 1u);
    // The UPDATE takes its write token and its place in pending when the call is made, not when it
    // is sent.
    EXPECT_EQ(*service.writes, 1u);
    // drain() marks the start: it sends what was held, and later calls go straight to the queue.
    script.db().drain();
    auto sent = service.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.statements, (std::vector<DbStatement>{{DbKind::run, "UPDATE t SET x = 1", {}, false}}));
    EXPECT_EQ(sent[0].request.resource, "race");
    EXPECT_EQ(sent[0].request.database, "race.db");

    sent[0].reply.set_value(DbAnswer{DbCount{3}});
    EXPECT_EQ(script.deliver(), "");
    EXPECT_EQ(script.lines(), Lines{"[race] 3 nil"});
    // The answer is delivered, but the worker still has the request.
    ASSERT_EQ(script.load("db.run('SELECT 1', cb)"), "");
    EXPECT_EQ(script.lines(), Lines{"[race] nil database busy"});
    EXPECT_EQ(*script.state().in_flight, 1u);
    // Destroying the request stands for the worker letting go of it. That gives back in_flight,
    // queued and the write token; taking the answer alone did not.
    sent.clear();
    EXPECT_EQ(*script.state().in_flight, 0u);
    EXPECT_EQ(*service.queued, 0u);
    EXPECT_EQ(*service.writes, 0u);
    ASSERT_EQ(script.load("db.run('SELECT 1', cb)"), "");
    EXPECT_EQ(script.lines(), Lines{});
}

TEST(DbCall, The129thRequestOfTheServiceFindsTheQueueFull) {
    FakeService service;
    auto a_holder = started(service.links(), kPrinter, "a");
    auto b_holder = started(service.links(), kPrinter, "b");
    auto c_holder = started(service.links(), kPrinter, "c");
    DbScript &a = *a_holder, &b = *b_holder, &c = *c_holder;
    // One resource can hold no more than 64 requests, so it takes two to fill the service's 128
    // places. The third has none in flight and is still refused.
    ASSERT_EQ(a.load("for i = 1, 64 do db.run('SELECT 1', cb) end"), "");
    ASSERT_EQ(b.load("for i = 1, 64 do db.run('SELECT 1', cb) end"), "");
    EXPECT_EQ(*service.queued, 128u);
    ASSERT_EQ(c.load("db.run('SELECT 1', cb)"), "");
    EXPECT_EQ(c.lines(), Lines{"[c] nil database queue full"});
    // The refusal for a full queue also leaves the resource's own count at 0, so c isn't charged
    // for a request that was never queued.
    EXPECT_EQ(*c.state().in_flight, 0u);
    EXPECT_EQ(*service.queued, 128u);
    EXPECT_EQ(*service.pending, 128u);
    EXPECT_TRUE(c.state().answers.empty());
}

TEST(DbCall, ACallFromARefusalCallbackIsCheckedAfreshAndEndlessRetryEndsAsAnError) {
    FakeService service;
    auto holder = started(service.links(), kPrinter);
    DbScript& script = *holder;
    // The callback runs inside the outer db.run, so the inner call is made while the refused one
    // is still on the stack. It is valid and gets accepted: one answer is now awaited.
    ASSERT_EQ(script.load("db.run({}, function(r, e) cb(r, e) db.run('SELECT 1', cb) end)"), "");
    EXPECT_EQ(script.lines(), Lines{"[race] nil expected SQL string"});
    EXPECT_EQ(script.state().answers.size(), 1u);

    // Each refusal calls again() before db.run returns, so every retry nests one C call deeper.
    // Lua's limit on nested C calls turns that into an ordinary script error before the native
    // stack runs out.
    std::string error = script.load("local function again() db.run({}, again) end again()");
    EXPECT_EQ(error, "C stack overflow");
    // The host goes on.
    EXPECT_EQ(script.load("print('still here')"), "");
    EXPECT_EQ(script.lines(), Lines{"[race] still here"});
    // Still the one answer awaited from the first script: the many refused retries left none
    // behind.
    EXPECT_EQ(script.state().answers.size(), 1u);
}

}  // namespace
}  // namespace tavo::db
