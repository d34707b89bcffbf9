/*
 * Runs statements against a small seeded table and compares whole answers or exact error texts.
 * Most tests go through request(), which adds the transaction, the authorizer and the statement in
 * brackets after an error; the dialect tests call execute_statement() directly and see the bare
 * result. Others cover the limits on rows, statements, size and time, locks held by other work,
 * and what stays on the connection afterwards. The closing test pins the text helpers on which the
 * expected messages rest.
 */
#include <gtest/gtest.h>

#include <thread>

#include "database/sqlite/error_text.hpp"
#include "database/database_fixture.hpp"

namespace tavo::db {
namespace {

using namespace std::chrono_literals;

struct Execution : DatabaseFixture {
    void SetUp() override {
        DatabaseFixture::SetUp();
        // Many expected numbers follow from this seed: the rows have ids 1 and 2, so the next
        // insert gets 3.
        raw("CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, data BLOB);"
            "INSERT INTO t(name) VALUES ('a'), ('b')");
    }
    // The condition is pasted into the SQL as it stands, so "1" counts every row. A failed request
    // gives -1, which no expected count can equal.
    std::int64_t count(const std::string& where) {
        auto n = request(DbKind::scalar, "SELECT count(*) FROM t WHERE " + where);
        EXPECT_TRUE(n) << n.error();
        return n ? std::get<std::int64_t>(std::get<DbSingle>(*n).value) : -1;
    }
};

TEST_F(Execution, KindsAnswerOrRefuse) {
    struct Case {
        DbKind kind;
        std::string sql;
        std::map<std::string, DbValue> params;
        std::optional<DbAnswer> answer;  // or the error text before the statement in brackets
        std::string error = {};
    };
    // The two lengths lie on either side of the size limit for an answer with the single column v:
    // 1048570 bytes are refused, and 1048576 - 9 = 1048567 bytes pass.
    const std::string big(1048570, 'x');
    // Cases share one database and successful writes stay, so order matters. The first insert gets
    // id 3; the later one copies ids 1 and 2 and adds 'c', taking 4, 5 and 6 and answering 4. The
    // UPDATE of kind insert between them answers 0, not the earlier rowid 3. Parameters may be
    // named bare or with their prefix: "a" fits @a and "$e" fits $e. A plain ? goes by its
    // position, here "3", but ?1 needs "?1" and not "1".
    const Case cases[] = {
        {DbKind::one, "SELECT name FROM t ORDER BY id", {}, {}, "too many rows"},
        {DbKind::one, "SELECT name FROM t WHERE id = 2", {}, DbOneRow{row({{"name", std::string("b")}})}},
        {DbKind::one, "SELECT name FROM t WHERE id = 9", {}, DbOneRow{}},
        {DbKind::scalar, "SELECT 1 AS a, 2 AS b", {}, {}, "scalar expects one column"},
        {DbKind::scalar, "SELECT name FROM t ORDER BY id", {}, {}, "too many rows"},
        {DbKind::scalar, "SELECT name FROM t WHERE id = 9", {}, DbSingle{DbNull{}}},
        {DbKind::scalar, "SELECT 2.5", {}, DbSingle{2.5}},
        {DbKind::all, "SELECT 1, 1", {}, {}, "use distinct column aliases"},
        {DbKind::all, "SELECT 1 AS a, 1 AS b", {}, DbRows{{row({{"a", std::int64_t{1}}, {"b", std::int64_t{1}}})}}},
        {DbKind::all, "SELECT NULL AS n", {}, DbRows{{row({{"n", DbNull{}}})}}},
        {DbKind::all, "SELECT name FROM t WHERE 0", {}, DbRows{}},
        {DbKind::run, "SELECT 1", {}, {}, "Execute returned results - did you mean to call query?"},
        {DbKind::run, "SELECT 1 WHERE 0", {}, DbCount{0}},
        {DbKind::run, "UPDATE t SET name = name", {}, DbCount{2}},
        {DbKind::all, "UPDATE t SET name = 'x'", {}, {}, "use db.run for writes"},
        {DbKind::one, "CREATE TABLE u(a)", {}, {}, "use db.run for writes"},
        {DbKind::insert, "INSERT INTO t(name) VALUES ('c')", {}, DbCount{3}},
        {DbKind::insert, "UPDATE t SET name = 'x' WHERE 0", {}, DbCount{0}},
        // The first rowid of the three the statement inserted.
        {DbKind::insert, "INSERT INTO t(name) SELECT name FROM t WHERE id < 3 UNION ALL SELECT 'c'", {}, DbCount{4}},
        {DbKind::run, "CREATE TABLE u(a)", {}, DbCount{0}},
        {DbKind::all, "SELECT * FROM json_each('[1, 2]')", {}, {}, "no such table: json_each"},
        {DbKind::all, "SELECT x'00' AS b", {}, {}, "no blobs"},
        {DbKind::one, "SELECT :v AS v", {{"v", big}}, {}, "answer too large"},
        {DbKind::one, "SELECT :v AS v", {{"v", big.substr(0, 1048576 - 9)}}, DbOneRow{row({{"v", big.substr(0, 1048567)}})}},
        {DbKind::all, "SELECT :a AS a, :b AS b", {{"a", std::int64_t{1}}}, {}, "database parameter count"},
        {DbKind::all, "SELECT :a AS a, :b AS b", {{"a", std::int64_t{1}}, {"c", std::int64_t{2}}}, {}, "missing database parameter"},
        {DbKind::all, "SELECT @a AS a, :b AS b, ? AS c, $e AS e",
         {{"a", std::int64_t{1}}, {"b", 2.0}, {"3", std::string("c")}, {"$e", true}},
         DbRows{{row({{"a", std::int64_t{1}}, {"b", 2.0}, {"c", std::string("c")}, {"e", std::int64_t{1}}})}}},
        {DbKind::all, "SELECT ?1 AS a", {{"?1", DbNull{}}}, DbRows{{row({{"a", DbNull{}}})}}},
        {DbKind::all, "SELECT ?1 AS a", {{"1", std::int64_t{1}}}, {}, "missing database parameter"},
        {DbKind::run, "", {}, {}, "SQL is empty or comment only"},
        {DbKind::run, "-- nothing", {}, {}, "SQL is empty or comment only"},
        {DbKind::run, "SELECT 1 WHERE 0; SELECT 2", {}, {}, "Multiple statements provided"},
        {DbKind::run, "SELECT 1 WHERE 0; -- done\n /* really */ ;", {}, DbCount{0}},
        {DbKind::run, "SELEC 1", {}, {}, "near \"SELEC\": syntax error"},
        {DbKind::run, "INSERT INTO t(id, name) VALUES (1, 'dup')", {}, {}, "UNIQUE constraint failed: t.id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 80));
        auto answer = request(c.kind, c.sql, c.params);
        // A case without an answer expects its error text; the two fields are never used together.
        if (c.answer) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(*answer, *c.answer);
        } else {
            ASSERT_FALSE(answer);
            // Built with the same helper as the real message, so long SQL is shortened alike;
            // ErrorText checks the helper itself against literal text.
            EXPECT_EQ(answer.error(), statement_error(c.error, c.sql));
        }
        // Runs after successes too, where the request has already committed, so it only matters
        // for the refused cases.
        roll_back();
    }
}

// The last field of DbStatement, true here, selects looser rules than those in
// KindsAnswerOrRefuse: scalar and one take the first of several rows, scalar takes the first of
// several columns, and a missing parameter is bound as NULL instead of being refused.
TEST_F(Execution, DialectKinds) {
    struct Case {
        DbKind kind;
        std::string sql;
        std::map<std::string, DbValue> params;
        DbAnswer answer;
    };
    // A write through query or rawExecute answers affectedRows and insertId, with insertId 0 for
    // an UPDATE. The shape of a prepare answer follows the result: no row gives an empty DbOneRow,
    // one row with one column a bare value, one row with two columns a row, and more rows a list.
    // The last case says id < 3 because rawExecute has just added row 3.
    const Case cases[] = {
        {DbKind::scalar, "SELECT 1 AS a, 2 AS a", {}, DbSingle{std::int64_t{1}}},
        {DbKind::scalar, "SELECT name FROM t ORDER BY id", {}, DbSingle{std::string("a")}},
        {DbKind::one, "SELECT name FROM t ORDER BY id", {}, DbOneRow{row({{"name", std::string("a")}})}},
        {DbKind::all, "SELECT :a AS a, :b AS b", {{"a", std::int64_t{1}}}, DbRows{{row({{"a", std::int64_t{1}}, {"b", DbNull{}}})}}},
        {DbKind::query, "SELECT id FROM t ORDER BY id", {}, DbRows{{row({{"id", std::int64_t{1}}}), row({{"id", std::int64_t{2}}})}}},
        {DbKind::query, "UPDATE t SET name = name", {}, DbOneRow{row({{"affectedRows", std::int64_t{2}}, {"insertId", std::int64_t{0}}})}},
        {DbKind::rawExecute, "INSERT INTO t(name) VALUES ('c')", {}, DbOneRow{row({{"affectedRows", std::int64_t{1}}, {"insertId", std::int64_t{3}}})}},
        {DbKind::prepare, "SELECT id FROM t WHERE 0", {}, DbOneRow{}},
        {DbKind::prepare, "SELECT id FROM t WHERE id = 1", {}, DbSingle{std::int64_t{1}}},
        {DbKind::prepare, "SELECT id, name FROM t WHERE id = 1", {}, DbOneRow{row({{"id", std::int64_t{1}}, {"name", std::string("a")}})}},
        {DbKind::prepare, "SELECT id FROM t WHERE id < 3 ORDER BY id", {}, DbRows{{row({{"id", std::int64_t{1}}}), row({{"id", std::int64_t{2}}})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // There is no transaction around this call, so a write takes effect at once and is visible
        // to the following cases.
        auto answer = execute_statement(*connection, settings.rows, settings.bytes, DbStatement{c.kind, c.sql, c.params, true}, false);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, c.answer);
    }
}

TEST_F(Execution, DialectReadsAreTypedByTheDeclaredColumnTypes) {
    // The odd spacing in TINYINT ( 1 ) and the extra word in DATETIME TEXT are deliberate: both
    // still count as boolean and date types. 'yes' cannot become a number, so SQLite stores it as
    // text even in a BOOLEAN column.
    raw("CREATE TABLE typed(flag BOOLEAN, small TINYINT ( 1 ), at DATETIME TEXT, kept DATETIME(3), bad BOOLEAN);"
        "INSERT INTO typed VALUES (2, 0, '1970-01-01 00:00:01', '1970-01-01', 'yes')");
    const std::string sql = "SELECT flag, small, at, kept, max(at) AS latest FROM typed";
    auto typed = execute_statement(*connection, settings.rows, settings.bytes, DbStatement{DbKind::one, sql, {}, true}, false);
    ASSERT_TRUE(typed) << typed.error();
    // Stored 2 reads as true and 0 as false, and one second after the epoch becomes 1000
    // milliseconds. The date in kept stays text. So does latest, because SQLite reports a declared
    // type only for a direct column and max(at) is an expression.
    EXPECT_EQ(*typed, DbAnswer{DbOneRow{row({{"flag", true}, {"small", false}, {"at", std::int64_t{1000}},
                                             {"kept", std::string("1970-01-01")},
                                             {"latest", std::string("1970-01-01 00:00:01")}})}});
    // The same SQL without the dialect flag must give the stored values, although it was typed a
    // moment ago: typing belongs to the statement's flag, not to its text.
    auto plain_read = request(DbKind::one, sql);
    ASSERT_TRUE(plain_read) << plain_read.error();
    EXPECT_EQ(*plain_read, DbAnswer{DbOneRow{row({{"flag", std::int64_t{2}}, {"small", std::int64_t{0}},
                                                  {"at", std::string("1970-01-01 00:00:01")},
                                                  {"kept", std::string("1970-01-01")},
                                                  {"latest", std::string("1970-01-01 00:00:01")}})}});
    EXPECT_EQ(execute_statement(*connection, 10, 1000, DbStatement{DbKind::all, "SELECT bad FROM typed", {}, true}, false)
                  .error(),
              "expected an integer in a boolean column");
}

TEST_F(Execution, TransactionRunsEveryStatementOrNone) {
    auto done = request({plain(DbKind::run, "INSERT INTO t(name) VALUES ('c')"),
                         plain(DbKind::run, "UPDATE t SET name = 'd' WHERE name = 'c'")},
                        true);
    ASSERT_TRUE(done) << done.error();
    // A transaction answers only that it is done; the counts of its single statements are not
    // passed on.
    EXPECT_EQ(*done, DbAnswer{DbTransactionDone{}});
    EXPECT_EQ(count("name = 'd'"), 1);

    // The first insert succeeds and the second collides with seeded id 1, so the error names only
    // the second.
    auto failed = request({plain(DbKind::run, "INSERT INTO t(name) VALUES ('e')"),
                           plain(DbKind::run, "INSERT INTO t(id) VALUES (1)")},
                          true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "UNIQUE constraint failed: t.id [INSERT INTO t(id) VALUES (1)]");
    // The rollback has to come before the count, which would otherwise not show what remains once
    // the transaction is gone.
    roll_back();
    EXPECT_EQ(count("name = 'e'"), 0);
}

TEST_F(Execution, RowLimitAndStatementBudget) {
    // The limit itself is still allowed: two rows pass with a limit of 2, and the third one added
    // below makes the same read fail.
    settings.rows = 2;
    EXPECT_TRUE(request(DbKind::all, "SELECT id FROM t"));
    raw("INSERT INTO t(name) VALUES ('c')");
    EXPECT_EQ(request(DbKind::all, "SELECT id FROM t").error(), "too many rows [SELECT id FROM t]");
    roll_back();

    // The first statement uses up the budget of 1, so the second is refused and named.
    settings.statements = 1;
    auto answer = request({plain(DbKind::run, "SELECT 1 WHERE 0"), plain(DbKind::run, "SELECT 2 WHERE 0")}, true);
    EXPECT_EQ(answer.error(), "too many translated statements [SELECT 2 WHERE 0]");
    roll_back();
    settings.statements = 64;
    // Each statement is 16 bytes long. The first fits into 20, but both together make 32, so the
    // size is summed over the request. The statement budget is raised again first so that it
    // cannot be what refuses.
    settings.bytes = 20;
    answer = request({plain(DbKind::run, "SELECT 1 WHERE 0"), plain(DbKind::run, "SELECT 2 WHERE 0")}, true);
    EXPECT_EQ(answer.error(), "translated SQL too large [SELECT 2 WHERE 0]");
}

TEST_F(Execution, ReadsOfAnExpiredRequestAreRefused) {
    settings.wait_ms = 1000;
    // Calls run_request() with a start time two seconds back, past the wait of 1000 ms. Only the
    // lone read is refused; the same age does not stop a write, nor a read inside a transaction.
    DbRequest old{"race", "race.db", {plain(DbKind::all, "SELECT id FROM t")}, std::chrono::steady_clock::now() - 2s};
    EXPECT_EQ(run_request(*connection, settings, old).error(), "read queue expired [SELECT id FROM t]");
    roll_back();
    old.statements = {plain(DbKind::run, "UPDATE t SET name = 'x'")};
    EXPECT_TRUE(run_request(*connection, settings, old));
    old.statements = {plain(DbKind::all, "SELECT id FROM t")};
    old.transaction = true;
    EXPECT_TRUE(run_request(*connection, settings, old));
}

TEST_F(Execution, RunawayStatementIsInterruptedAndTheDatabaseStaysUsable) {
    settings.run_ms = 20;
    // The recursion has no end condition, so nothing but the interruption at 20 ms can finish it.
    // The limit of two seconds below leaves room for slow machines.
    const std::string runaway = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
    auto started = std::chrono::steady_clock::now();
    auto answer = request(DbKind::scalar, runaway);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "database interrupted [" + runaway.substr(0, 80) + "]");
    roll_back();
    // Shows that the interrupt does not linger: the next request on the same connection runs and
    // finds both rows.
    EXPECT_EQ(count("1"), 2);

    // A statement that finishes after the limit has passed.
    settings.run_ms = 0;
    // This text differs from that of an interrupted statement and comes without the SQL in
    // brackets.
    EXPECT_EQ(request(DbKind::scalar, "SELECT 1").error(), "database query timeout");
}

TEST_F(Execution, LockedDatabaseFailsAtOnce) {
    auto other = open(base(), settings, "race.db");
    ASSERT_TRUE(other);
    // IMMEDIATE takes the write lock at once, without a write, so the other connection holds it
    // for the rest of the test.
    ASSERT_TRUE(exec(*other, "BEGIN IMMEDIATE"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(request(DbKind::run, "INSERT INTO t(name) VALUES ('c')").error(),
              "database is locked [INSERT INTO t(name) VALUES ('c')]");
    // A busy timeout that waits for the lock would show up as a longer run here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    roll_back();
}

// In WAL mode a busy write lock shows at the writing statement; COMMIT itself is
// busy while a write statement of the connection is still running.
TEST_F(Execution, BusyCommitIsRolledBackAndNamesTheLastStatement) {
    auto running = prepare_one(connection->handle(), "UPDATE t SET name = 'r' RETURNING id");
    ASSERT_TRUE(running);
    // Stopping at the first returned row keeps the UPDATE unfinished, and that is what makes the
    // COMMIT fail. Stepping it to the end would let the request succeed.
    ASSERT_EQ(sqlite3_step(running->get()), SQLITE_ROW);
    auto answer = request({plain(DbKind::run, "SELECT 1 WHERE 0"),
                           plain(DbKind::run, "INSERT INTO t(name)\nVALUES ('c')")});
    ASSERT_FALSE(answer);
    // Both statements ran, and the failed commit is reported with the last one. The newline in the
    // SQL is removed from the message, not replaced by a space.
    EXPECT_EQ(answer.error(), "cannot commit transaction - SQL statements in progress [INSERT INTO t(name)VALUES ('c')]");
    // Nonzero means that no transaction is open: unlike after other failures in these tests, no
    // roll_back() is called here.
    EXPECT_TRUE(sqlite3_get_autocommit(connection->handle()));
    // The unfinished UPDATE has to go before count(), whose own request would meet it at its
    // commit.
    running.value().reset();
    EXPECT_EQ(count("name = 'c'"), 0);
}

TEST_F(Execution, NothingOfTheRequestStaysOnTheConnection) {
    ASSERT_TRUE(request(DbKind::run, "INSERT INTO t(name) VALUES ('c')"));
    // The request must end its own transaction, or the connection would still be inside it here.
    EXPECT_TRUE(sqlite3_get_autocommit(connection->handle()));
    // Without the authorizer, the worker's own statements run.
    raw("PRAGMA user_version = 3");
    EXPECT_EQ(*query_pragma_int(connection->handle(), "PRAGMA user_version"), 3);
}

TEST_F(Execution, RequestsRunTheCachedStatementWithoutPreparingItAgain) {
    const std::string sql = "SELECT name FROM t WHERE id = :id";
    for (std::int64_t id : {1, 2, 1}) ASSERT_TRUE(request(DbKind::one, sql, {{"id", id}}));
    // Requests look statements up with the authorizer on, and one prepared without it is not
    // reused under it, so the lookup here must match to find the same statement.
    connection->set_authorizer(true);
    auto statement = connection->cached(sql);
    connection->set_authorizer(false);
    ASSERT_TRUE(statement);
    // The counters belong to one prepared statement, so 3 runs prove that all three requests used
    // this one; a fresh statement would start at 0. The last argument 0 reads the counter without
    // resetting it.
    EXPECT_EQ(sqlite3_stmt_status(*statement, SQLITE_STMTSTATUS_RUN, 0), 3);
    EXPECT_EQ(sqlite3_stmt_status(*statement, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
}

TEST(ErrorText, CodesAndControls) {
    struct Case {
        int code;
        std::string message;
        std::string text;
    };
    // Some codes replace SQLite's message altogether, while others keep it, without control
    // characters and cut to 240 characters. The cut counts characters, not bytes: the two-byte
    // \xc3\xa9 is one, so 239 e's follow it.
    const Case cases[] = {
        {SQLITE_INTERRUPT, "interrupted", "database interrupted"},
        {SQLITE_IOERR_WRITE, "disk I/O error", "database storage unavailable"},
        {SQLITE_CANTOPEN, "unable to open", "database storage unavailable"},
        {SQLITE_CORRUPT, "malformed", "database corrupt: preserve file and journal for owner"},
        {SQLITE_NOTADB, "not a database", "database corrupt: preserve file and journal for owner"},
        {SQLITE_FULL, "full", "database disk or quota full"},
        {SQLITE_AUTH, "not authorized", "database action not permitted"},
        {SQLITE_BUSY, "database is\nlocked\x7f", "database islocked"},
        {SQLITE_ERROR, std::string(300, 'e'), std::string(240, 'e')},
        {SQLITE_ERROR, "\xc3\xa9" + std::string(300, 'e'), "\xc3\xa9" + std::string(239, 'e')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(error_text({c.code, c.message}), c.text);
    }
    // The limit applies before anything is removed: the first 4 characters are a, tab, b and
    // newline, which leaves "ab". U+0085 counts as one control character. The literal is split
    // before d because d would otherwise be read as part of the hex escape.
    EXPECT_EQ(strip_controls("a\tb\nc\xc2\x85" "d", 4), "ab");
    EXPECT_EQ(strip_controls("a\tb\nc\xc2\x85" "d", 9), "abcd");
    EXPECT_EQ(blank_controls("a\tb\nc\xc2\x85" "d", 6), "a b c ");
    // The SQL is cut to 80 characters: "SELECT 1 " takes 9, which leaves 71 x's. The newline
    // becomes a space here.
    EXPECT_EQ(statement_error("too many rows", "SELECT\n1 " + std::string(100, 'x')),
              "too many rows [SELECT 1 " + std::string(71, 'x') + "]");
    EXPECT_EQ(*main_table_name("Race_1"), "main.\"Race_1\"");
    // The name ends up between double quotes, so a quote, a dot, a space, a non-ASCII letter or an
    // empty name is refused, not escaped.
    for (const char* bad : {"", "a b", "a\"", "t.x", "caf\xc3\xa9"}) EXPECT_EQ(main_table_name(bad).error(), "use a simple table name");
}

}  // namespace
}  // namespace tavo::db
