/*
 * Checks the way back from a worker to the script: the order of answers, their Lua form, and what
 * becomes of them when a resource stops. Tests on RealService run SQL in a temporary folder, where
 * answers come from worker threads, so they poll for lines and counts. The Delivery tests use
 * queues that nothing runs and set each reply by hand, which fixes the order in which answers come
 * in. In both, callbacks run only when the test calls deliver(), on its own thread.
 */
#include "database/script/resource_db.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db_script.hpp"
#include "temp_dir.hpp"

namespace tavo::db {
namespace {

using namespace std::chrono_literals;
using testing::DbScript;
using testing::FakeService;
using testing::Lines;
using testing::started;

// show() puts the type before each value, so that the string 9007199254740993 can't pass for a
// number, and tells db.NULL from nil. pairs() has no fixed order, so the parts are sorted to give
// one text for one table. cb may name show before it is defined, as a global is looked up at the
// call.
constexpr const char* kPrinter = R"(
function cb(r, e) print(show(r), e) end
function show(v)
    if v == db.NULL then return 'NULL' end
    if type(v) ~= 'table' then return type(v) .. ':' .. tostring(v) end
    local parts = {}
    for k, x in pairs(v) do parts[#parts + 1] = tostring(k) .. '=' .. show(x) end
    table.sort(parts)
    return '{' .. table.concat(parts, ' ') .. '}'
end
)";

// Holds the worker of a database between its jobs until released.
struct Hold {
    std::promise<void> started;
    std::promise<void> release;

    explicit Hold(Database& database, const std::string& file) {
        std::shared_future<void> released = release.get_future().share();
        database.worker(worker_of(file))->push(MaintenanceJob([this, released](WorkerState&) {
            started.set_value();
            released.wait();
        }));
        // Returns only once the worker is inside the job, so whatever is pushed to that worker
        // from here on has to queue behind it.
        started.get_future().wait();
    }
    ~Hold() { end(); }
    void end() {
        // A second set_value on a promise throws, and the destructor calls end() again after an
        // explicit one; the flag makes the later call do nothing.
        if (!ended) release.set_value();
        ended = true;
    }
    bool ended = false;
};

// A worker may give back its counts shortly after the answer was delivered, so a single look could
// come too early. Polls for about 5 s and returns false if the count never reaches 0.
bool settles(const Counter& counter) {
    for (int i = 0; i < 5000; ++i) {
        if (*counter == 0) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

struct RealService : ::testing::Test {
    // Declared before the database, so it is destroyed after it: the folder outlasts the workers
    // that have files open in it.
    TempDir dir;
    std::optional<Database> database;

    void SetUp() override { database.emplace(dir.path() / "data", Settings{}); }

    std::unique_ptr<DbScript> start() { return started(links_of(*database), kPrinter); }
};

TEST_F(RealService, ACallMadeWhileTheScriptsFirstRunIsAnsweredAfterTheStart) {
    // Built without started(), which would call drain(): the resource counts as not yet started,
    // and its calls are held.
    DbScript script(links_of(*database));
    ASSERT_EQ(script.load(kPrinter), "");
    ASSERT_EQ(script.load(R"(
        db.run('CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)', cb)
        db.insert('INSERT INTO t (name) VALUES (?)', {'ann'}, cb)
    )"),
              "");
    // Gives a worker time to answer, had either request been sent. Both still being pending below
    // shows that neither was.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(script.deliver(), "");
    EXPECT_EQ(script.lines(), Lines{});
    EXPECT_EQ(*database->pending(), 2u);

    script.db().drain();
    // CREATE TABLE changes no row and answers 0; the insert answers 1, the id of the new row. They
    // come in the order of the calls, though both were held.
    EXPECT_EQ(script.lines_after(2), (Lines{"[race] number:0 nil", "[race] number:1 nil"}));
    // From now on calls go to the worker at once.
    ASSERT_EQ(script.load("db.scalar('SELECT name FROM t', cb)"), "");
    EXPECT_EQ(script.lines_after(1), Lines{"[race] string:ann nil"});
    EXPECT_TRUE(settles(database->queued()));
    EXPECT_TRUE(settles(database->writes()));
    EXPECT_TRUE(settles(script.state().in_flight));
}

TEST_F(RealService, AnswersArriveAsScriptsExpectThem) {
    auto script = start();
    // Doubles hold whole numbers exactly up to 2^53 = 9007199254740992. One above that, the value
    // has to come as a string; 2^53 - 1 stays a number. The least 64-bit integer is written as a
    // subtraction, because 9223372036854775808 alone doesn't fit and SQLite would read it as a
    // real.
    const char* select =
        "'SELECT 9007199254740993 AS big, 9007199254740991 AS small, -9223372036854775807 - 1 AS least, "
        "NULL AS gone, 1.5 AS real, 2.0 AS whole, \\'x\\' AS text'";
    ASSERT_EQ(script->load(std::string("db.one(") + select + ", cb) db.mysql_one(" + select + ", cb)" +
                           " db.scalar('SELECT NULL', cb) db.mysql_scalar('SELECT NULL', cb)" +
                           " db.all('SELECT 1 AS n UNION ALL SELECT 2', cb) db.one('SELECT 1 WHERE 0', cb)" +
                           " db.run('CREATE TABLE t (v)', cb) db.run('INSERT INTO t VALUES (?)', {db.NULL}, cb)" +
                           " db.scalar('SELECT v IS NULL FROM t', cb)" +
                           " db.transaction({'INSERT INTO t VALUES (1)', {'INSERT INTO t VALUES (?)', {2}}}, cb)"),
              "");
    // Ten calls give ten lines in the order of the calls. The first two differ only in the NULL
    // column: db.one keeps it as db.NULL, db.mysql_one leaves the key out. The two scalars differ
    // likewise, NULL against nil.
    EXPECT_EQ(script->lines_after(10),
              (Lines{
                  "[race] {big=string:9007199254740993 gone=NULL least=string:-9223372036854775808 real=number:1.5 "
                  "small=number:9007199254740991 text=string:x whole=number:2} nil",
                  "[race] {big=string:9007199254740993 least=string:-9223372036854775808 real=number:1.5 "
                  "small=number:9007199254740991 text=string:x whole=number:2} nil",
                  "[race] NULL nil",
                  "[race] nil:nil nil",
                  "[race] {1={n=number:1} 2={n=number:2}} nil",
                  "[race] nil:nil nil",
                  "[race] number:0 nil",
                  "[race] number:1 nil",
                  "[race] number:1 nil",
                  "[race] boolean:true nil",
              }));
}

// What the MySQL compatibility layer builds on: the dialect functions, their
// await, db.NULL and their answers.
TEST_F(RealService, TheMysqlFunctionsTranslateAndAnswerInTheirDialect) {
    auto script = start();
    ASSERT_EQ(script->load(R"(
        db.mysql_query('CREATE TABLE p (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), seen DATETIME)', cb)
        db.mysql_insert('INSERT INTO p SET name = ?, seen = NOW()', {'ann'}, cb)
        db.mysql_insert('INSERT INTO p (name, seen) VALUES (?, ?)', {db.NULL, '2026-01-31 10:00:00'}, cb)
        db.thread(function()
            print('awaited', show(db.mysql_query.await(
                "SELECT id, CONCAT('#', id, ':', name) AS label, DATE_ADD(seen, INTERVAL 1 DAY) AS next FROM p ORDER BY id")))
            print('one', show(db.mysql_one.await('SELECT id, name FROM p WHERE id = ?', {2})))
        end)
        db.mysql_scalar('SELECT LAST_INSERT_ID()', cb)
        db.mysql_scalar("SELECT CONCAT(name, '!') FROM p WHERE id = 1", cb)
    )"),
              "");
    // Five callbacks and two prints make seven lines. The thread's first await is the fourth
    // request and prints fourth. Its second is made only when that answer arrives, by which time
    // both scalars are queued, so it prints last.
    Lines lines = script->lines_after(7);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "[race] {affectedRows=number:0 insertId=number:0} nil");
    EXPECT_EQ(lines[1], "[race] number:1 nil");
    EXPECT_EQ(lines[2], "[race] number:2 nil");
    // A NULL name makes a NULL label, which the dialect leaves out.
    EXPECT_TRUE(lines[3].starts_with("[race] awaited {1={id=number:1 label=string:#1:ann next=string:20")) << lines[3];
    // The day is added across the end of the month: 2026-01-31 becomes 2026-02-01. Row 1 was
    // stamped with NOW(), so only the start of its date can be checked.
    EXPECT_TRUE(lines[3].ends_with("} 2={id=number:2 next=string:2026-02-01 10:00:00}}")) << lines[3];
    // This failure arrives as an answer in its turn, fifth, and not before the call returns as a
    // refusal does.
    EXPECT_EQ(lines[4], "[race] nil:nil SELECT: use MySQL.insert for the inserted id [SELECT LAST_INSERT_ID()]");
    EXPECT_EQ(lines[5], "[race] string:ann! nil");
    EXPECT_EQ(lines[6], "[race] one {id=number:2}");
}

TEST_F(RealService, AStoppedResourcesCallbacksNeverRunThoughItsRequestsDo) {
    auto script = start();
    ASSERT_EQ(script->load("db.run('CREATE TABLE t (v)', cb)"), "");
    ASSERT_EQ(script->lines_after(1), Lines{"[race] number:0 nil"});
    {
        // Keeps the INSERT waiting in the queue, so that reset() surely comes before its answer.
        Hold hold(*database, "race.db");
        ASSERT_EQ(script->load("db.run('INSERT INTO t VALUES (1)', cb)"), "");
        script->db().reset();
        // reset() drops the callback but not the request, which keeps its place in the count until
        // the worker is done with it.
        EXPECT_EQ(*script->state().in_flight, 1u);
    }
    EXPECT_TRUE(settles(database->pending()));
    EXPECT_TRUE(settles(script->state().in_flight));
    EXPECT_EQ(script->deliver(), "");
    EXPECT_EQ(script->lines(), Lines{});
    ASSERT_EQ(script->load("db.run('SELECT 1', cb)"), "");
    // After reset() the resource takes no more calls; the refusal comes at once, without a
    // delivery pass.
    EXPECT_EQ(script->lines(), Lines{"[race] nil:nil database requires a started resource"});

    auto again = start();
    ASSERT_EQ(again->load("db.scalar('SELECT count(*) FROM t', cb)"), "");
    // The row is there, so the INSERT ran though its callback never did.
    EXPECT_EQ(again->lines_after(1), Lines{"[race] number:1 nil"});
}

TEST_F(RealService, ARestartedResourceSharesTheCountUntilTheOldRequestsAreDone) {
    auto first = start();
    std::optional<Hold> hold(std::in_place, *database, "race.db");
    ASSERT_EQ(first->load("for i = 1, 64 do db.scalar('SELECT 1', cb) end"), "");
    first->db().reset();
    EXPECT_EQ(*database->queued(), 64u);

    auto second = start();
    // Compares the pointers: both resources are named race and share one counter. Otherwise a
    // restart would grant 64 fresh requests while the old ones still wait.
    EXPECT_EQ(second->state().in_flight, first->state().in_flight);
    ASSERT_EQ(second->load("db.scalar('SELECT 2', cb)"), "");
    EXPECT_EQ(second->lines(), Lines{"[race] nil:nil database busy"});

    // Destroys the Hold, whose destructor releases the worker; the 64 old requests then run, and
    // the count falls to 0.
    hold.reset();
    EXPECT_TRUE(settles(database->pending()));
    EXPECT_TRUE(settles(second->state().in_flight));
    ASSERT_EQ(second->load("db.scalar('SELECT 2', cb)"), "");
    EXPECT_EQ(second->lines_after(1), Lines{"[race] number:2 nil"});
    EXPECT_EQ(first->deliver(), "");
    EXPECT_EQ(first->lines(), Lines{});
}

TEST(Delivery, AnswersGoInRequestOrderEightAPass) {
    FakeService service;
    auto holder = started(service.links(), kPrinter);
    DbScript& script = *holder;
    ASSERT_EQ(script.load("for i = 1, 11 do db.scalar('SELECT ' .. i, cb) end"), "");
    auto sent = service.take();
    ASSERT_EQ(sent.size(), 11u);

    // B's answer is in before A's: B waits.
    sent[1].reply.set_value(DbAnswer{DbSingle{std::int64_t{2}}});
    EXPECT_EQ(script.deliver(), "");
    EXPECT_EQ(script.lines(), Lines{});
    sent[0].reply.set_value(DbAnswer{DbSingle{std::int64_t{1}}});
    // None once the pass's time is up.
    EXPECT_EQ(script.deliver(std::chrono::steady_clock::now()), "");
    EXPECT_EQ(script.lines(), Lines{});
    EXPECT_EQ(script.deliver(), "");
    EXPECT_EQ(script.lines(), (Lines{"[race] number:1 nil", "[race] number:2 nil"}));

    // A request dropped unanswered.
    sent[2] = QueuedRequest{};
    for (std::size_t i = 3; i < sent.size(); ++i)
        sent[i].reply.set_value(DbAnswer{DbSingle{static_cast<std::int64_t>(i + 1)}});
    EXPECT_EQ(script.deliver(), "");
    Lines eight = script.lines();
    // Nine answers are ready, those of requests 3 to 11. One pass delivers 3 to 10, and the
    // dropped request counts as one of the eight; 11 waits for the next pass.
    ASSERT_EQ(eight.size(), 8u);
    EXPECT_EQ(eight[0], "[race] nil:nil database worker gone");
    EXPECT_EQ(eight[7], "[race] number:10 nil");
    EXPECT_EQ(script.deliver(), "");
    EXPECT_EQ(script.lines(), Lines{"[race] number:11 nil"});
}

TEST(Delivery, AFailingCallbackEndsThePass) {
    FakeService service;
    auto holder = started(service.links(), kPrinter);
    DbScript& script = *holder;
    ASSERT_EQ(script.load("db.run('A', function() error('first fails', 0) end) db.run('B', cb)"), "");
    for (QueuedRequest& request : service.take()) request.reply.set_value(norv_net::Err{DbFailure("no such table: t")});
    // Both answers were ready, but the error ends the pass before B's callback. The failed one is
    // used up: the next pass goes on with B and doesn't call it again.
    EXPECT_EQ(script.deliver(), "first fails");
    EXPECT_EQ(script.lines(), Lines{});
    EXPECT_EQ(script.deliver(), "");
    EXPECT_EQ(script.lines(), Lines{"[race] nil:nil no such table: t"});
}

TEST(Delivery, AnAnswerTooLargeForTheVmIsAFailure) {
    FakeService service;
    // Allows the VM 8 MiB, so the 16 MiB string below can't be copied into it. The callback gets a
    // failure it can handle, and the pass itself reports no error.
    auto holder = started(service.links(), kPrinter, "race", script::ScriptLimits{8u << 20, std::chrono::milliseconds(50)});
    DbScript& script = *holder;
    ASSERT_EQ(script.load("db.scalar('A', cb) db.mysql_scalar('B', cb)"), "");
    for (QueuedRequest& request : service.take()) request.reply.set_value(DbAnswer{DbSingle{std::string(16u << 20, 'x')}});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(script.deliver(), "");
    // Two answers fail but one line is logged, as only the mysql_ call writes its failures to
    // standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "database race: answer exceeds VM memory\n");
    EXPECT_EQ(script.lines(),
              (Lines{"[race] nil:nil answer exceeds VM memory", "[race] nil:nil answer exceeds VM memory"}));
}

TEST(Delivery, HeldRequestsThatCantBeSentAnswerThatTheWorkerIsGone) {
    FakeService service;
    DbScript script(service.links());
    ASSERT_EQ(script.load(kPrinter), "");
    ASSERT_EQ(script.load("db.transaction({'A'}, cb)"), "");
    EXPECT_EQ(*service.pending, 1u);
    for (auto& worker : service.workers) worker->close();
    // The queues closed while the request was held, so drain() can't send it. Its pending count is
    // given back at once, but the callback hears of it only in the next delivery pass, with false
    // because it is a transaction.
    script.db().drain();
    EXPECT_EQ(*service.pending, 0u);
    EXPECT_EQ(script.deliver(), "");
    EXPECT_EQ(script.lines(), Lines{"[race] boolean:false database worker gone"});
    EXPECT_EQ(*service.queued, 0u);
}

}  // namespace
}  // namespace tavo::db
