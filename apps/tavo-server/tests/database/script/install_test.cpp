/*
 * Tests the `db` table that scripts see, over a fake service that queues requests and leaves the
 * answering to the test. A test loads Lua code, takes the queued requests, sets their replies, and
 * calls deliver(), which runs the callbacks or wakes the waiting threads. Nothing reaches the
 * script before deliver(), so each test decides exactly when a thread goes on. Reading the printed
 * lines also clears them, and each comparison covers only what was printed since the one before.
 */
#include "database/script/install.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "db_script.hpp"
#include "script/native.hpp"

namespace tavo::db {
namespace {

using namespace std::chrono_literals;
using testing::DbScript;
using testing::FakeService;
using testing::Lines;
using testing::started;

// `cb` is a global because the tests call it from chunks loaded later; a local would end with its
// own chunk.
constexpr const char* kPrinter = "function cb(r, e) print(tostring(r), e) end";

// Answers every request sent so far with `answer`.
void answer_all(FakeService& service, const DbAnswer& answer) {
    for (QueuedRequest& request : service.take()) request.reply.set_value(answer);
}

// A started resource over a fake service.
struct Started : ::testing::Test {
    // The order matters: `holder` is built from the links of `service`, and `script` refers into
    // `holder`. Destruction runs the other way, so the script goes before the service it talks to.
    FakeService service;
    std::unique_ptr<DbScript> holder = started(service.links(), kPrinter);
    DbScript& script = *holder;
};
// Both names share one fixture and only sort the tests into two suites.
struct InstallApi : Started {};
struct Await : Started {};

// pairs() has no fixed order, hence the sort before printing. The request functions are tables
// because a plain Lua function has no fields, and scripts need both db.run(...) and
// db.run.await(...). db.NULL must differ from nil, since storing nil in a parameter table would
// just leave the entry out.
TEST_F(InstallApi, TheTableScriptsSee) {
    FakeService service;
    auto holder = started(service.links(), kPrinter);
    DbScript& script = *holder;
    ASSERT_EQ(script.load(R"(
        local names = {}
        for name, value in pairs(db) do names[#names + 1] = name .. ':' .. type(value) end
        table.sort(names)
        print(table.concat(names, ' '))
        print(db.NULL == nil, db._budget)
    )"),
              "");
    EXPECT_EQ(script.lines(),
              (Lines{"[race] NULL:userdata _scheduler:function all:table insert:table mysql_insert:table "
                     "mysql_one:table mysql_prepare:table mysql_query:table mysql_rawExecute:table mysql_run:table "
                     "mysql_scalar:table mysql_transaction:table one:table run:table scalar:table thread:function "
                     "transaction:table",
                     "[race] false nil"}));
}

TEST(Install, ADatabaseUnderMaintenanceKeepsTheResourceFromStarting) {
    FakeService service;
    // An empty holder name asks for maintenance. The guard has to stay in this variable: dropped
    // at once, it would free race.db before the script is built.
    auto maintenance = service.gates->acquire("race.db", "");
    ASSERT_TRUE(maintenance);
    DbScript script(service.links());
    EXPECT_EQ(script.install_error(), "race.db is under maintenance; retry when finished");
}

// The resources thread may drop a resource's host before its context.
TEST(Install, AContextMayOutliveItsHost) {
    FakeService service;
    // Declared outside the inner block, so it is still there when the harness and its host are
    // destroyed.
    std::optional<ResourceDb> db;
    {
        script::testing::Harness harness("race");
        auto installed = install_api(service.links(), harness.host());
        ASSERT_TRUE(installed) << installed.error();
        db.emplace(std::move(*installed));
        db->drain();
        ASSERT_EQ(harness.load("db.run('SELECT 1', function() end)"), "");
    }
    // The run was never answered, so its callback is still on record after the host has gone.
    // reset() must drop it without that host.
    EXPECT_EQ(db->state()->answers.size(), 1u);
    db->reset();
    EXPECT_TRUE(db->state()->answers.empty());
    // Dropping the request that the fake still held must bring the queued count back to zero.
    service.take().clear();
    EXPECT_EQ(*service.queued, 0u);
}

// The callback may be the second argument, or the third after nil or a parameter table. Calls D
// and E pass none, so their refusals are printed as bare text, while the other three go through
// `cb` and show nil first.
TEST_F(InstallApi, TheCallableTablesFindTheCallback) {
    ASSERT_EQ(script.load(R"(
        db.run('A', cb)
        db.run('B', nil, cb)
        db.run('C', {1}, cb)
        db.run('D')
        db.mysql_query('E', {})
    )"),
              "");
    auto sent = service.take();
    ASSERT_EQ(sent.size(), 5u);
    // Index 2 is call C, whose {1} must arrive as one parameter and not be taken for the callback.
    EXPECT_EQ(sent[2].request.statements[0].params.size(), 1u);
    EXPECT_TRUE(sent[4].request.statements[0].mysql);
    for (QueuedRequest& request : sent) request.reply.set_value(norv_net::Err{DbFailure("refused")});
    EXPECT_EQ(script.deliver(), "");
    // Without a callback the error is printed.
    EXPECT_EQ(script.lines(), (Lines{"[race] nil refused", "[race] nil refused", "[race] nil refused",
                                     "[race] refused", "[race] refused"}));
}

TEST_F(Await, InsideDbThreadItReturnsTheTwoValues) {
    ASSERT_EQ(script.load(R"(
        db.thread(function()
            print('first', db.scalar.await('SELECT 7'))
            -- A refusal comes back at once, without a yield.
            print('second', db.run.await({}))
            print('third', db.transaction.await({'A'}))
        end)
        print('loaded')
    )"),
              "");
    // db.thread runs its function up to the first await, which parks it. The load then carries on,
    // so `loaded` is printed before `first`.
    EXPECT_EQ(script.lines(), Lines{"[race] loaded"});
    answer_all(service, DbAnswer{DbSingle{std::int64_t{7}}});
    EXPECT_EQ(script.deliver(), "");
    // One delivery carries the thread to its next real wait. The refused run sends no request, so
    // `second` follows `first` directly and the next answer goes to the transaction.
    EXPECT_EQ(script.lines(), (Lines{"[race] first 7 nil", "[race] second nil expected SQL string"}));
    answer_all(service, DbAnswer{DbTransactionDone{}});
    EXPECT_EQ(script.deliver(), "");
    EXPECT_EQ(script.lines(), Lines{"[race] third true nil"});
}

// Covers the main chunk, a coroutine made by hand, and a db.thread function that fails before it
// ever waits, whose error comes out of load() itself.
TEST(AwaitOutside, AnUnmanagedThreadFails) {
    // The VM puts the position of the assertion in front.
    const std::string kText = "db.await requires db.thread or a server script thread";
    struct Case {
        const char* code;
        std::string error;  // its end
    };
    const Case cases[] = {
        {"db.scalar.await('SELECT 1')", kText},
        {"local ok, e = coroutine.resume(coroutine.create(function() db.scalar.await('SELECT 1') end)) error(e, 0)",
         kText},
        {"db.thread(function() error('first run fails', 0) end)", "first run fails"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        FakeService service;
        auto holder = started(service.links(), kPrinter);
        DbScript& script = *holder;
        std::string error = script.load(c.code);
        EXPECT_TRUE(error.ends_with(c.error)) << error;
        // The check for a managed thread comes before sending, so a failed await leaves no request
        // behind.
        EXPECT_TRUE(service.take().empty());
    }
}

// Once the thread has parked, load() has already returned without an error. A later failure can
// therefore only surface from the delivery that woke the thread.
TEST_F(Await, AThreadThatFailsAfterItsAnswerFailsTheDelivery) {
    ASSERT_EQ(script.load("db.thread(function() db.scalar.await('SELECT 1') error('after the answer', 0) end)"), "");
    answer_all(service, DbAnswer{DbSingle{std::int64_t{1}}});
    EXPECT_EQ(script.deliver(), "after the answer");
}

// The replacement runs inside the waiting coroutine, which is how coroutine.running() finds the
// thread to wake. It returns the wake function and a value to yield, and that value comes out of
// coroutine.resume as `my token`. With it, even a coroutine made by hand may wait. An empty row
// arrives as nil without an error.
TEST_F(Await, AReplacedSchedulerParksAndWakesItsOwnThreads) {
    ASSERT_EQ(script.load(R"(
        db._scheduler(function()
            local co = coroutine.running()
            return function(r, e)
                print('waking')
                coroutine.resume(co, r, e)
            end, 'my token'
        end)
        local co = coroutine.create(function() print('got', db.one.await('SELECT 1')) end)
        print('parked', coroutine.resume(co))
    )"),
              "");
    EXPECT_EQ(script.lines(), Lines{"[race] parked true my token"});
    answer_all(service, DbAnswer{DbOneRow{}});
    EXPECT_EQ(script.deliver(), "");
    EXPECT_EQ(script.lines(), (Lines{"[race] waking", "[race] got nil nil"}));
}

// Blocks in native code, so a known part of the script's turn passes without running Lua.
Result<void> sleep_ms(lua_State*, std::int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return {};
}

TEST(AwaitBudget, TheResumedCodeGetsOnlyTheTimeThatWasLeft) {
    FakeService service;
    auto holder = started(service.links(), kPrinter, "race", script::kScriptLimits);
    DbScript& script = *holder;
    lua_State* L = script.host().state();
    // Raw Lua API calls can raise errors. Inside protect() a failure becomes a result that the
    // assertion can check.
    ASSERT_TRUE(script::protect(L, [](lua_State* L) {
        script::push_host_table(L, script::HostTable::api);
        lua_pushcfunction(L, script::native<sleep_ms>);
        lua_setfield(L, -2, "sleep_ms");
        return 0;
    }));
    // 100 ms of the turn are left when it waits.
    ASSERT_EQ(script.load("db.thread(function() sleep_ms(400) db.scalar.await('SELECT 1') while true do end end)"),
              "");
    answer_all(service, DbAnswer{DbSingle{std::int64_t{1}}});
    auto began = std::chrono::steady_clock::now();
    // The message names the whole limit, although the resumed loop had only about 500 - 400 = 100
    // ms. The 400 ms bound below lies between that and a full turn, with room for a slow machine.
    EXPECT_EQ(script.deliver(), "took longer than 500 ms: stopped");
    // A fresh turn would have run for 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 400ms);
}

}  // namespace
}  // namespace tavo::db
