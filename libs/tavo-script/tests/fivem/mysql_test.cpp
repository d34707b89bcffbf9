/*
 * Checks the MySQL functions of converted scripts by putting a recording `db` table beneath them.
 * A script's call ends in a `db` function, which prints what it was given and queues a callback;
 * Answer takes the oldest callback and sends a result or an error back to the script's function or
 * waiting thread. Recorded builds this host for each test, and its run() returns the printed lines
 * and failures that the tests compare. Unanswered calls stay queued between run() calls of one
 * test, so a later run() can answer an earlier one.
 */
#include "fivem/mysql.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fivem/prelude.hpp"
#include "script/harness.hpp"

namespace tavo::fivem {
namespace {

using namespace std::chrono_literals;
using script::testing::Harness;
using Lines = std::vector<std::string>;

// Stands in for the db table: prints each call with what it was given and
// keeps its callback until the test answers it with Answer. `await` parks as
// the real one does, through the scheduler the prelude hands it.
constexpr const char* kRecordingDb = R"lua(
local callbacks = {}
function show(v)
  if type(v) ~= 'table' then return tostring(v) end
  local parts = {}
  for k, x in pairs(v) do parts[#parts + 1] = tostring(k) .. '=' .. show(x) end
  table.sort(parts)
  return '{' .. table.concat(parts, ' ') .. '}'
end
function cb(r, e) print('cb', show(r), e) end
local parking
db = { _scheduler = function(f) parking = f end }
local names = { 'mysql_run', 'mysql_insert', 'mysql_scalar', 'mysql_one', 'mysql_query', 'mysql_prepare',
  'mysql_rawExecute', 'mysql_transaction' }
for i = 1, #names do
  local name = names[i]
  local function record(form, sql, params, callback)
    print(name, form, show(sql), show(params))
    callbacks[#callbacks + 1] = callback
  end
  db[name] = setmetatable({
    await = function(sql, params)
      local wake, token = parking()
      record('await', sql, params, wake)
      return coroutine.yield(token)
    end,
  }, { __call = function(_, sql, params, callback) record('call', sql, params, callback) end })
end
function Answer(result, err)
  local callback = table.remove(callbacks, 1)
  callback(result, err)
end
function Waiting() return #callbacks end
)lua";

// A converted resource's host as the build makes it, over the recording db.
struct Recorded : ::testing::Test {
    // The name shows up in front of printed lines as "[shop]" and in error positions as
    // "shop/main.lua".
    Harness h{"shop"};

    // The order matters: `db` has to exist before the prelude, which hands it the scheduler, and
    // before install_mysql, which adds nothing when there is no `db`.
    void SetUp() override {
        ASSERT_EQ(h.load(kRecordingDb, "recording.lua"), "");
        auto prelude = install_fivem_prelude(h.host(), SideMeta{});
        ASSERT_TRUE(prelude) << prelude.error();
        auto installed = install_mysql(h.host());
        ASSERT_TRUE(installed) << installed.error();
    }

    // Runs `code` and a timer pass: the lines printed and the failures.
    Lines run(std::string_view code) {
        std::string failed = h.load(code);
        // Taken before the timer pass, so that what the script printed stands ahead of its own
        // failure.
        Lines lines = h.take_lines();
        if (!failed.empty()) lines.push_back("error: " + failed);
        // Zero milliseconds leaves the clock where it is but gives threads that are already due
        // their turn. Errors of this pass are listed before the lines it printed.
        for (std::string& error : h.advance(0ms)) lines.push_back("error: " + error);
        for (std::string& line : h.take_lines()) lines.push_back(std::move(line));
        return lines;
    }
};

// The same word can lead to different functions: `MySQL.execute` goes to mysql_query, but
// `MySQL.Async.execute` and `MySQL.Sync.execute` go to mysql_run. Parameters left out arrive as
// nil, not as an empty table. In the transaction with shared parameters the plain text 'A' becomes
// a table with {1}, while 'B' keeps its own {2}, and no parameters are passed separately.
TEST_F(Recorded, EachCallReachesItsDbFunctionWithWhatItWasGiven) {
    struct Case {
        const char* call;
        const char* made;
    } cases[] = {
        {"MySQL.query('SELECT 1', cb)", "mysql_query call SELECT 1 nil"},
        {"MySQL.query('SELECT ?', {1}, cb)", "mysql_query call SELECT ? {1=1}"},
        {"MySQL.execute('SELECT ?', {1}, cb)", "mysql_query call SELECT ? {1=1}"},
        {"MySQL.single('SELECT ?', {a = 2}, cb)", "mysql_one call SELECT ? {a=2}"},
        {"MySQL.scalar('SELECT 3', cb)", "mysql_scalar call SELECT 3 nil"},
        {"MySQL.insert('INSERT', {'x'}, cb)", "mysql_insert call INSERT {1=x}"},
        {"MySQL.update('UPDATE', {'x'}, cb)", "mysql_run call UPDATE {1=x}"},
        {"MySQL.prepare('SELECT ?', {1}, cb)", "mysql_prepare call SELECT ? {1=1}"},
        {"MySQL.rawExecute('SELECT ?', {1}, cb)", "mysql_rawExecute call SELECT ? {1=1}"},
        {"MySQL.transaction({'A', 'B'}, cb)", "mysql_transaction call {1=A 2=B} nil"},
        // One parameter table for every statement given as text alone.
        {"MySQL.transaction({'A', {query = 'B', values = {2}}}, {1}, cb)",
         "mysql_transaction call {1={query=A values={1=1}} 2={query=B values={1=2}}} nil"},
        {"MySQL.Async.fetchAll('SELECT', {}, cb)", "mysql_query call SELECT {}"},
        {"MySQL.Async.fetchScalar('SELECT', {}, cb)", "mysql_scalar call SELECT {}"},
        {"MySQL.Async.execute('UPDATE', {}, cb)", "mysql_run call UPDATE {}"},
        {"MySQL.Async.insert('INSERT', {}, cb)", "mysql_insert call INSERT {}"},
        {"MySQL.Async.transaction({'A'}, cb)", "mysql_transaction call {1=A} nil"},
        {"exports.oxmysql:execute('SELECT', {}, cb)", "mysql_query call SELECT {}"},
        {"exports.oxmysql:update('UPDATE', cb)", "mysql_run call UPDATE nil"},
        // The values stay parameters, whatever they hold.
        {"MySQL.query('SELECT * FROM t WHERE name = ?', {\"x'); DROP TABLE t; --\"}, cb)",
         "mysql_query call SELECT * FROM t WHERE name = ? {1=x'); DROP TABLE t; --}"},
        {"CreateThread(function() MySQL.query.await('SELECT', {1}) end)", "mysql_query await SELECT {1=1}"},
        {"CreateThread(function() MySQL.Sync.execute('UPDATE', {1}) end)", "mysql_run await UPDATE {1=1}"},
        {"CreateThread(function() MySQL.Sync.fetchAll('SELECT') end)", "mysql_query await SELECT nil"},
        {"CreateThread(function() MySQL.Sync.fetchScalar('SELECT') end)", "mysql_scalar await SELECT nil"},
        {"CreateThread(function() MySQL.Sync.insert('INSERT') end)", "mysql_insert await INSERT nil"},
        {"CreateThread(function() MySQL.Sync.transaction({'A'}, {2}) end)",
         "mysql_transaction await {1={query=A values={1=2}}} nil"},
        {"CreateThread(function() exports.oxmysql:scalar_async('SELECT', {}) end)",
         "mysql_scalar await SELECT {}"},
        {"CreateThread(function() exports.oxmysql:single_async('SELECT') end)", "mysql_one await SELECT nil"},
    };
    // Nothing is answered here, so a line shows the call alone; the callbacks just collect in the
    // queue.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run(c.call), Lines{std::string("[shop] ") + c.made});
    }
}

TEST_F(Recorded, AnswersReachTheCallbackAndTheWaitingThread) {
    EXPECT_EQ(run("MySQL.scalar('SELECT COUNT(*) FROM t', cb) Answer(4)"),
              (Lines{"[shop] mysql_scalar call SELECT COUNT(*) FROM t nil", "[shop] cb 4 nil"}));
    // The thread parks inside `await`, so "got" is missing until an answer comes.
    EXPECT_EQ(run("CreateThread(function() print('got', MySQL.scalar.await('SELECT 1')) end)"),
              Lines{"[shop] mysql_scalar await SELECT 1 nil"});
    // A failure does not raise an error in the waiting thread: `await` returns nil and the message
    // as two values.
    EXPECT_EQ(run("Answer(nil, 'no such table')"), Lines{"[shop] got nil no such table"});
    // Without a callback only a failure is printed.
    EXPECT_EQ(run("MySQL.update('UPDATE t') Answer(1) MySQL.update('UPDATE u') Answer(nil, 'no such table: u')"),
              (Lines{"[shop] mysql_run call UPDATE t nil", "[shop] mysql_run call UPDATE u nil",
                     "[shop] no such table: u"}));
}

// The script's main body is not a scheduled coroutine either, so waiting there fails. Without
// pcall the message comes back as the load's error, with it as an ordinary printed line. The nil
// passed to `query_async` fills the place of the table that a call with a colon would pass.
TEST_F(Recorded, WaitingNeedsACoroutineOfTheScheduler) {
    struct Case {
        const char* code;
        const char* line;
    } cases[] = {
        {"MySQL.scalar.await('SELECT 1')", "error: db.await requires a scheduled server coroutine"},
        {"print(pcall(MySQL.Sync.fetchAll, 'SELECT 1'))", "[shop] false db.await requires a scheduled server coroutine"},
        // A coroutine of the script's own is not one the scheduler can wake.
        {"print(coroutine.wrap(function() return pcall(exports.oxmysql.query_async, nil, 'SELECT 1') end)())",
         "[shop] false db.await requires a scheduled server coroutine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), Lines{c.line});
    }
    // The refusal comes before the statement is recorded, so no callback is left behind.
    EXPECT_EQ(run("print(Waiting())"), Lines{"[shop] 0"});
}

// FiveM runs the callbacks in threads of their own, and resources wait inside them.
TEST_F(Recorded, ACallbackMayWait) {
    // Answering the first call starts the callback, which makes a second call and parks there.
    EXPECT_EQ(run("MySQL.single('SELECT', function(row) print('id', MySQL.insert.await('INSERT', {row.name})) end)"
                  "Answer({name = 'ann'})"),
              (Lines{"[shop] mysql_one call SELECT nil", "[shop] mysql_insert await INSERT {1=ann}"}));
    EXPECT_EQ(run("Answer(7)"), Lines{"[shop] id 7 nil"});
    // A refused list of batches never reaches `db`, yet its callback still runs in a thread that
    // may wait. `e` is already evaluated when the thread parks, but the line is printed only after
    // the answer below.
    EXPECT_EQ(run("local b = {} for i = 1, 65 do b[i] = {i} end "
                  "MySQL.prepare('INSERT', b, function(r, e) print(e, MySQL.scalar.await('SELECT')) end)"),
              (Lines{"[shop] database: invalid parameter batches INSERT", "[shop] mysql_scalar await SELECT nil"}));
    EXPECT_EQ(run("Answer(3)"), Lines{"[shop] invalid parameter batches 3 nil"});
}

TEST_F(Recorded, BatchesRunOneAfterAnother) {
    // A list of lists means one call per inner list. Only the first is made now; the next follows
    // when its answer arrives.
    EXPECT_EQ(run("MySQL.prepare('INSERT INTO t VALUES (?)', {{1}, {2}, {3}}, cb)"),
              Lines{"[shop] mysql_prepare call INSERT INTO t VALUES (?) {1=1}"});
    EXPECT_EQ(run("Answer(1)"), Lines{"[shop] mysql_prepare call INSERT INTO t VALUES (?) {1=2}"});
    EXPECT_EQ(run("Answer(2)"), Lines{"[shop] mysql_prepare call INSERT INTO t VALUES (?) {1=3}"});
    // The caller hears once, at the end, with the results in the order of the batches.
    EXPECT_EQ(run("Answer(3)"), Lines{"[shop] cb {1=1 2=2 3=3} nil"});

    // The first failure ends the run.
    EXPECT_EQ(run("MySQL.rawExecute('SELECT ?', {{1}, {2}, {3}}, cb) Answer(1) Answer(nil, 'busy')"),
              (Lines{"[shop] mysql_rawExecute call SELECT ? {1=1}",
                     "[shop] mysql_rawExecute call SELECT ? {1=2}", "[shop] cb nil busy"}));
    // The queue is empty because {3} was never sent after 'busy'. The result of the first batch is
    // dropped too: the callback got nil.
    EXPECT_EQ(run("print(Waiting())"), Lines{"[shop] 0"});

    // Waiting, the same.
    EXPECT_EQ(run("CreateThread(function() print('all', show(MySQL.prepare.await('SELECT ?', {{1}, {2}, {3}}))) end)"),
              Lines{"[shop] mysql_prepare await SELECT ? {1=1}"});
    // An answer has to resume the thread at once. Answer(20) finds a callback only because
    // Answer(10) has already led to the next call.
    EXPECT_EQ(run("Answer(10) Answer(20) Answer(30)"),
              (Lines{"[shop] mysql_prepare await SELECT ? {1=2}", "[shop] mysql_prepare await SELECT ? {1=3}",
                     "[shop] all {1=10 2=20 3=30}"}));
    EXPECT_EQ(run("CreateThread(function() print('all', MySQL.prepare.await('SELECT ?', {{1}, {2}})) end)"),
              Lines{"[shop] mysql_prepare await SELECT ? {1=1}"});
    // The queue is empty within the same script, so {2} was not sent after the failure.
    EXPECT_EQ(run("Answer(nil, 'gone') print(Waiting())"), (Lines{"[shop] all nil gone", "[shop] 0"}));
}

TEST_F(Recorded, SixtyFiveBatchesAreRefused) {
    // Lua source that builds `b` with 65 lists of one number each, one more than is accepted.
    const std::string batches = "local b = {} for i = 1, 65 do b[i] = {i} end ";
    std::string sql(100, 'x');
    // The log line keeps the first 80 characters of the statement. The refusal comes before the
    // call returns, so the callback's line stands ahead of "returned", and the return value
    // carries the same message.
    EXPECT_EQ(run(batches + "print('returned', MySQL.prepare('" + sql + "', b, cb))"),
              (Lines{"[shop] database: invalid parameter batches " + sql.substr(0, 80),
                     "[shop] cb nil invalid parameter batches", "[shop] returned nil invalid parameter batches"}));
    // A statement that is not text, here 5, is left out of the log line.
    EXPECT_EQ(run(batches + "CreateThread(function() print('returned', MySQL.rawExecute.await(5, b)) end)"),
              (Lines{"[shop] database: invalid parameter batches", "[shop] returned nil invalid parameter batches"}));
    // The cut counts characters, not bytes: the two-byte é and 79 letters make 80, which is 81
    // bytes.
    EXPECT_EQ(run(batches + "exports.oxmysql:prepare('\xC3\xA9" + sql + "', b)"),
              Lines{"[shop] database: invalid parameter batches \xC3\xA9" + sql.substr(0, 79)});
    // 64 are fine.
    EXPECT_EQ(run("local b = {} for i = 1, 64 do b[i] = {i} end MySQL.prepare('SELECT ?', b, cb) print(Waiting())"),
              (Lines{"[shop] mysql_prepare call SELECT ? {1=1}", "[shop] 1"}));
}

TEST_F(Recorded, ReadyRunsItsFunctionAsAThread) {
    EXPECT_EQ(run("MySQL.ready(function() print('ready') end)"), Lines{"[shop] ready"});
    // The position is that of the script's own call; "main.lua" is the default file name of
    // Harness::load.
    EXPECT_EQ(run("MySQL.ready(5)"), Lines{"error: shop/main.lua:1: expected callback"});
}

// Uses a plain harness without the fixture, so there is no `db`. Installing still succeeds, but
// defines nothing.
TEST(Mysql, AResourceWithoutADatabaseGetsNone) {
    Harness h{"shop"};
    auto prelude = install_fivem_prelude(h.host(), SideMeta{});
    ASSERT_TRUE(prelude) << prelude.error();
    auto installed = install_mysql(h.host());
    ASSERT_TRUE(installed) << installed.error();
    // rawget looks past a metatable, so it tells whether the key itself was set.
    EXPECT_EQ(h.load("print(MySQL, rawget(exports, 'oxmysql'))"), "");
    EXPECT_EQ(h.take_lines(), Lines{"[shop] nil nil"});
}

}  // namespace
}  // namespace tavo::fivem
