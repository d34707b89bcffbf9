/*
 * Sends MySQL statements as requests and checks what their translation does on a real SQLite
 * database. One MySQL statement may become several SQLite ones, so the tests look past the answer
 * to the rows, to sqlite_master for the indexes and to sqlite_sequence for the numbering. Requests
 * of a test share one connection and build on each other's tables. Where a test goes on after a
 * refused request, it calls roll_back first, so that the next request does not start inside the
 * failed one's transaction.
 */
#include "database/sqlite/apply.hpp"

#include <gtest/gtest.h>

#include "database/database_fixture.hpp"

namespace tavo::db {
namespace {

// Marks the statement for translation. Parameters for `?` are keyed by position as text: "1" for
// the first, "2" for the second.
DbStatement mysql(DbKind kind, std::string sql, std::map<std::string, DbValue> params = {}) {
    return DbStatement{kind, std::move(sql), std::move(params), true};
}

struct ApplyTest : DatabaseFixture {
    DbResult<DbAnswer> mysql_request(DbKind kind, std::string sql) { return request({mysql(kind, std::move(sql))}); }

    // A failed request is recorded and gives a default value, so the test goes on to its own
    // comparison instead of unpacking an answer that is not there. The answer must be a single
    // value.
    DbValue value(const std::string& sql) {
        auto answer = request(DbKind::scalar, sql);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? std::get<DbSingle>(*answer).value : DbValue{};
    }
    // An error from the lookup fails the test and reads as false, so it is not taken for a column
    // that is merely absent.
    bool has_column(const std::string& table, const std::string& column) {
        auto found = column_exists(*connection, table, column);
        EXPECT_TRUE(found) << found.error();
        return found && *found;
    }
};

TEST_F(ApplyTest, AutoIncrementStartSeedsTheFirstIdAndARerunTouchesNothing) {
    const std::string create =
        "CREATE TABLE IF NOT EXISTS t (id INT AUTO_INCREMENT PRIMARY KEY, KEY k (id)) AUTO_INCREMENT=100";
    ASSERT_TRUE(mysql_request(DbKind::run, create));
    // sqlite_sequence keeps the last number used and SQLite hands out the next one, so a start of
    // 100 is stored as 99.
    EXPECT_EQ(value("SELECT seq FROM sqlite_sequence WHERE name = 't'"), DbValue{std::int64_t{99}});
    // The index name is made of the length of the table's name, the table and the key: 1, t, k.
    // SQLite index names share one namespace per database, whereas in MySQL they belong to their
    // table.
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'mysql_1_t_k'"),
              DbValue{std::int64_t{1}});
    auto inserted = request({mysql(DbKind::insert, "INSERT INTO t (id) VALUES (NULL)")});
    ASSERT_TRUE(inserted) << inserted.error();
    // An insert answers with the id of the new row, here the first number handed out after the
    // stored 99.
    EXPECT_EQ(*inserted, DbAnswer{DbCount{100}});

    // Again, on a table that exists: only the CREATE runs, which does nothing.
    raw("DROP INDEX mysql_1_t_k; UPDATE sqlite_sequence SET seq = 500 WHERE name = 't'");
    auto again = mysql_request(DbKind::run, create);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, DbAnswer{DbCount{0}});
    // Still 0, so the rerun did not bring back the dropped index. The primary key adds none to the
    // count, since an INTEGER PRIMARY KEY is the rowid itself.
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), DbValue{std::int64_t{0}});
    // The rerun must not reset the numbering: going back from 500 to 99 would hand out ids that
    // may be in use.
    EXPECT_EQ(value("SELECT seq FROM sqlite_sequence WHERE name = 't'"), DbValue{std::int64_t{500}});
}

TEST_F(ApplyTest, AddColumnIfNotExistsSkipsAColumnThereInAnyCase) {
    // The column is an upper-case A and the statements ask for a, as SQLite compares column names
    // without regard to case.
    raw("CREATE TABLE t (id INTEGER PRIMARY KEY, A INT)");
    auto skipped = mysql_request(DbKind::run, "ALTER TABLE t ADD COLUMN IF NOT EXISTS a INT");
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(*skipped, DbAnswer{DbCount{0}});

    // Skipping the first column must not end the statement: b, later in the same list, is still
    // added.
    auto second = mysql_request(DbKind::run, "ALTER TABLE t ADD COLUMN IF NOT EXISTS a INT, ADD b INT");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, DbAnswer{DbCount{0}});
    EXPECT_TRUE(has_column("t", "b"));
    EXPECT_FALSE(has_column("t", "c"));
    // The table name has to be a plain identifier; one with a space is refused with an error and
    // not reported as a missing column.
    EXPECT_EQ(column_exists(*connection, "t x", "a").error(), "use a simple table name");
}

TEST_F(ApplyTest, TruncateDeletesTheRowsAndStartsTheNumberingAgain) {
    ASSERT_TRUE(mysql_request(DbKind::run, "CREATE TABLE Scores (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"));
    raw("INSERT INTO Scores(v) VALUES (1), (2), (3)");
    // The spelling differs from the created Scores on purpose. Names stored in sqlite_sequence are
    // compared as text with case, so the reset has to find the row by the table's real name or
    // ignore case.
    auto truncated = mysql_request(DbKind::run, "TRUNCATE TABLE scores");
    ASSERT_TRUE(truncated) << truncated.error();
    EXPECT_EQ(value("SELECT count(*) FROM Scores"), DbValue{std::int64_t{0}});
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_sequence"), DbValue{std::int64_t{0}});
    raw("INSERT INTO Scores(v) VALUES (4)");
    EXPECT_EQ(value("SELECT id FROM Scores"), DbValue{std::int64_t{1}});

    // Without any automatic key there is no sqlite_sequence: only the delete.
    connection.reset();
    std::filesystem::remove_all(base());
    reopen();
    raw("CREATE TABLE plain (v INT); INSERT INTO plain VALUES (1)");
    ASSERT_TRUE(mysql_request(DbKind::run, "TRUNCATE plain"));
    EXPECT_EQ(value("SELECT count(*) FROM plain"), DbValue{std::int64_t{0}});
}

TEST_F(ApplyTest, LimitNeedsATableWithItsOwnRowid) {
    // The two rows of t are equal, so nothing but the rowid can tell which one a LIMIT 1 should
    // take. The view has no rowid of its own, `shadow` hides it behind an ordinary column, and
    // `keyed` is stored without one.
    raw("CREATE TABLE t (x INT); INSERT INTO t VALUES (1), (1);"
        "CREATE VIEW v AS SELECT x FROM t;"
        "CREATE TABLE shadow (rowid INT, x INT); INSERT INTO shadow VALUES (5, 1);"
        "CREATE TABLE keyed (x INT PRIMARY KEY) WITHOUT ROWID; INSERT INTO keyed VALUES (1)");
    struct Case {
        std::string table;
        std::string error;
    };
    const Case cases[] = {
        {"v", "LIMIT requires a table with an unshadowed rowid"},
        {"shadow", "LIMIT requires a table with an unshadowed rowid"},
        {"keyed", "LIMIT requires a rowid table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        // The WHERE matches in all three tables, so a delete that got through would change the
        // counts checked below.
        std::string sql = "DELETE FROM " + c.table + " WHERE x = 1 LIMIT 1";
        auto answer = mysql_request(DbKind::run, sql);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), statement_error(c.error, sql));
        roll_back();
    }
    EXPECT_EQ(value("SELECT count(*) FROM t"), DbValue{std::int64_t{2}});
    EXPECT_EQ(value("SELECT count(*) FROM shadow"), DbValue{std::int64_t{1}});
    EXPECT_EQ(value("SELECT count(*) FROM keyed"), DbValue{std::int64_t{1}});

    auto limited = mysql_request(DbKind::run, "DELETE FROM t WHERE x = 1 LIMIT 1");
    ASSERT_TRUE(limited) << limited.error();
    // One of two identical rows goes, which shows that the limit works on rows and not on values.
    EXPECT_EQ(*limited, DbAnswer{DbCount{1}});
}

TEST_F(ApplyTest, TheBudgetIsChargedBeforeAnyTranslatedStatementRuns) {
    raw("CREATE TABLE log (v INT)");
    // The request needs six: one insert, one CREATE TABLE and four CREATE INDEX for the keys. A
    // limit of 5 is one too few, and 6 is exactly enough.
    settings.statements = 5;
    // One statement for the insert, then a CREATE TABLE that makes five.
    const std::string create =
        "CREATE TABLE t (a INT, b INT, c INT, d INT, KEY ka (a), KEY kb (b), KEY kc (c), KEY kd (d))";
    auto answer = request({plain(DbKind::run, "INSERT INTO log VALUES (1)"), mysql(DbKind::run, create)});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), statement_error("too many translated statements", create));
    roll_back();
    // The insert itself was within the limit, but it belongs to the same request and must not
    // remain when that request is refused.
    EXPECT_EQ(value("SELECT count(*) FROM log"), DbValue{std::int64_t{0}});
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name = 't'"), DbValue{std::int64_t{0}});

    settings.statements = 6;
    ASSERT_TRUE(request({plain(DbKind::run, "INSERT INTO log VALUES (1)"), mysql(DbKind::run, create)}));
    // Four, one for each KEY; the table has no primary key that could add another.
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), DbValue{std::int64_t{4}});
}

TEST_F(ApplyTest, TheScriptsKindAndParametersGoToTheFirstStatementOnly) {
    ASSERT_TRUE(mysql_request(DbKind::run, "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(9))"));
    // The kind asks for the new id, so the answer must come from the INSERT itself, which is also
    // the statement that holds the `?`.
    auto inserted = request({mysql(DbKind::insert, "INSERT INTO t (name) VALUES (?)", {{"1", std::string("a")}})});
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(*inserted, DbAnswer{DbCount{1}});
    auto read = request({mysql(DbKind::query, "SELECT name FROM t WHERE id = ?", {{"1", std::int64_t{1}}})});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, DbAnswer{DbRows{{row({{"name", std::string("a")}})}}});
}

TEST_F(ApplyTest, OnUpdateTimestampWarnsOncePerStatementThatMadeTheTable) {
    const std::string create =
        "CREATE TABLE IF NOT EXISTS t (id INT, at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)";
    const std::string warning =
        "database: ON UPDATE CURRENT_TIMESTAMP does not update automatically; set the time in UPDATE explicitly\n";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(mysql_request(DbKind::run, create));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
    testing::internal::CaptureStderr();
    // The table exists by now, so IF NOT EXISTS makes nothing and the warning would only repeat
    // itself.
    ASSERT_TRUE(mysql_request(DbKind::run, create));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A foreign key whose parent columns are not unique is left out, with a line
// naming it; one to a primary key or a unique set stays enforced.
TEST_F(ApplyTest, ForeignKeysToAParentThatIsNotUniqueAreDropped) {
    ASSERT_TRUE(mysql_request(DbKind::run,
                              "CREATE TABLE owners (id INT PRIMARY KEY, grp INT, code VARCHAR(8), a INT, b INT, "
                              "UNIQUE KEY owners_code (code), UNIQUE KEY owners_ab (a, b), KEY owners_grp (grp))"));
    // Both rows have grp 1 and a 1, so neither column alone identifies a parent; the pairs (1, 1)
    // and (1, 2) do.
    raw("INSERT INTO owners VALUES (1, 1, 'x', 1, 1), (2, 1, 'y', 1, 2)");
    struct Case {
        std::string create;
        // The log line's part after "foreign key on ", or empty when the key stays.
        std::string dropped;
        // A child row whose parent is missing: refused while the key stays.
        std::string orphan;
    };
    // Being part of a unique key is not enough: a alone is dropped though (a, b) is unique. The
    // order does not matter, so (b, a) stays, and neither does case, as ID for id shows. In its
    // orphan, x is 1 and y is 9, a pair that owners does not have.
    const Case cases[] = {
        {"CREATE TABLE c (id INT, o INT, FOREIGN KEY (o) REFERENCES owners (grp))", "c (o)",
         "INSERT INTO c VALUES (1, 9)"},
        {"CREATE TABLE c (id INT, o INT REFERENCES owners (grp) ON DELETE CASCADE)", "c (o)",
         "INSERT INTO c VALUES (1, 9)"},
        {"CREATE TABLE c (id INT, o INT, CONSTRAINT k FOREIGN KEY (o) REFERENCES owners (a))", "c (o)",
         "INSERT INTO c VALUES (1, 9)"},
        {"CREATE TABLE c (id INT, o INT, FOREIGN KEY (o) REFERENCES owners (ID))", "", "INSERT INTO c VALUES (1, 9)"},
        {"CREATE TABLE c (id INT, o VARCHAR(8), FOREIGN KEY (o) REFERENCES owners (code))", "",
         "INSERT INTO c VALUES (1, 'z')"},
        {"CREATE TABLE c (id INT, x INT, y INT, FOREIGN KEY (y, x) REFERENCES owners (b, a))", "",
         "INSERT INTO c VALUES (1, 1, 9)"},
        // Itself as the parent: known once the table and its keys are there.
        {"CREATE TABLE c (id INT PRIMARY KEY, g INT, pg INT, KEY c_g (g), FOREIGN KEY (pg) REFERENCES c (g))",
         "c (pg)", "INSERT INTO c VALUES (1, 1, 9)"},
        {"CREATE TABLE c (id INT PRIMARY KEY, up INT, FOREIGN KEY (up) REFERENCES c (id))", "",
         "INSERT INTO c VALUES (1, 9)"},
        // A missing parent is SQLite's to answer.
        {"CREATE TABLE c (id INT, o INT, FOREIGN KEY (o) REFERENCES nowhere (id))", "",
         "INSERT INTO c VALUES (1, 9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.create);
        testing::internal::CaptureStderr();
        auto created = mysql_request(DbKind::run, c.create);
        const std::string printed = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(created) << created.error();
        auto orphan = mysql_request(DbKind::run, c.orphan);
        // A key that stays is silent and refuses the orphan. For the missing parent table, the
        // refusal is SQLite's own error at the insert.
        if (c.dropped.empty()) {
            EXPECT_EQ(printed, "");
            EXPECT_FALSE(orphan);
            roll_back();
        } else {
            EXPECT_EQ(printed, "database race.db: foreign key on " + c.dropped +
                                   " dropped: its parent columns are not unique\n");
            EXPECT_TRUE(orphan) << orphan.error();
            // The parent's rows can go again.
            ASSERT_TRUE(mysql_request(DbKind::run, "DELETE FROM owners WHERE id = 2"));
            // Puts the deleted owner back, so the next case starts from the same two parents.
            raw("INSERT INTO owners VALUES (2, 1, 'y', 1, 2)");
        }
        // The cases reuse the name c, and a child left behind would also affect later changes to
        // owners.
        raw("DROP TABLE c");
    }

    // Of two keys only the one without a unique parent goes; the table keeps
    // its index and its AUTO_INCREMENT start.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(mysql_request(DbKind::run,
                              "CREATE TABLE two (id INT AUTO_INCREMENT PRIMARY KEY, o INT, g INT, KEY two_g (g), "
                              "FOREIGN KEY (o) REFERENCES owners (id), FOREIGN KEY (g) REFERENCES owners (grp)) "
                              "AUTO_INCREMENT=50"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "database race.db: foreign key on two (g) dropped: its parent columns are not unique\n");
    // The key two_g is named after the table, hence "two" twice, and 3 is the length of the
    // table's name. Dropping the foreign key must not take the index on the same column with it.
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name = 'mysql_3_two_two_g'"), DbValue{std::int64_t{1}});
    // Owner 9 does not exist, so the remaining key on o is still enforced.
    EXPECT_FALSE(mysql_request(DbKind::run, "INSERT INTO two (o, g) VALUES (9, 1)"));
    roll_back();
    // No owner has grp 7, and the row is accepted because that key is gone. The refused insert
    // before it was rolled back, so the first id is still the requested 50.
    auto inserted = request({mysql(DbKind::insert, "INSERT INTO two (o, g) VALUES (1, 7)")});
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(*inserted, DbAnswer{DbCount{50}});
}

// A NULL that INSERT IGNORE puts into a NOT NULL column is stored as the
// type's implicit default, as MySQL stores it, instead of losing the row.
TEST_F(ApplyTest, InsertIgnoreStoresTheImplicitDefaultForANull) {
    // n has a default of 7 to show that an explicit NULL becomes the type's implicit 0 and not the
    // column's own default. note may be NULL and has to stay so.
    ASSERT_TRUE(mysql_request(DbKind::run,
                              "CREATE TABLE p (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(9) NOT NULL, n INT NOT "
                              "NULL DEFAULT 7, f DOUBLE NOT NULL, d DECIMAL(5,2) NOT NULL, ok TINYINT(1) NOT NULL, "
                              "note TEXT, at DATETIME NOT NULL, UNIQUE KEY p_name (name))"));
    // The id serves for the order and is not read, so the expected rows do not depend on which
    // numbers were given out.
    const char* kRead = "SELECT name, n, f, d, ok, note FROM p ORDER BY id";
    struct Case {
        DbStatement insert;
        std::vector<DbRow> rows;
    };
    // Builds an expected row from the columns that vary. The others hold their type's zero: 0.0
    // for DOUBLE, false for TINYINT(1), and an integer 0 for DECIMAL, which SQLite stores as an
    // integer when nothing follows the point.
    auto p = [](std::string name, std::int64_t n, DbValue note) {
        return row({{"name", std::move(name)},
                    {"n", n},
                    {"f", 0.0},
                    {"d", std::int64_t{0}},
                    {"ok", false},
                    {"note", std::move(note)}});
    };
    // The cases run in order on one table, so each list is the whole table after that insert. In
    // the second, 'b' gets n = 0 from a NULL parameter, the repeated 'a' is ignored, and the NULL
    // name becomes an empty string with n = 2.
    const Case cases[] = {
        {mysql(DbKind::run,
               "INSERT IGNORE INTO p (id, name, n, f, d, ok, note, at) VALUES (NULL, 'a', NULL, NULL, NULL, NULL, "
               "NULL, '2024-01-01 00:00:00')"),
         {p("a", 0, DbNull{})}},
        // Parameters, more rows, a row that stays ignored for its duplicate name.
        {mysql(DbKind::run,
               "INSERT IGNORE INTO p (name, n, f, d, ok, at) VALUES (?, ?, 0, 0, 0, '2024-01-01 00:00:00'), ('a', 5, 0, "
               "0, 0, '2024-01-01 00:00:00'), (NULL, 2, 0, 0, 0, '2024-01-01 00:00:00')",
               {{"1", std::string("b")}, {"2", DbNull{}}}),
         {p("a", 0, DbNull{}), p("b", 0, DbNull{}), p("", 2, DbNull{})}},
        {mysql(DbKind::run,
               "INSERT IGNORE INTO p SET name = 'c', n = NULL, f = NULL, d = 0, ok = 0, note = 'x', at = "
               "'2024-01-01 00:00:00'"),
         {p("a", 0, DbNull{}), p("b", 0, DbNull{}), p("", 2, DbNull{}), p("c", 0, std::string("x"))}},
        // Without a column list the table's order counts.
        {mysql(DbKind::run, "INSERT IGNORE INTO p VALUES (NULL, 'd', NULL, NULL, NULL, NULL, NULL, '2024-01-01 00:00:00')"),
         {p("a", 0, DbNull{}), p("b", 0, DbNull{}), p("", 2, DbNull{}), p("c", 0, std::string("x")),
          p("d", 0, DbNull{})}},
        // A time has no plain implicit value here: that row is still left out.
        {mysql(DbKind::run, "INSERT IGNORE INTO p (name, n, f, d, ok, at) VALUES ('e', 1, 0, 0, 0, NULL)"),
         {p("a", 0, DbNull{}), p("b", 0, DbNull{}), p("", 2, DbNull{}), p("c", 0, std::string("x")),
          p("d", 0, DbNull{})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.insert.sql);
        auto inserted = request({c.insert});
        // An insert that leaves out its row still counts as success, so the rows read next decide
        // the case.
        ASSERT_TRUE(inserted) << inserted.error();
        auto read = mysql_request(DbKind::all, kRead);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, DbAnswer{DbRows{c.rows}});
    }
    // The row number takes the next id for a NULL, as AUTO_INCREMENT does.
    EXPECT_EQ(value("SELECT min(id) FROM p"), DbValue{std::int64_t{1}});
    // Without IGNORE a NULL is refused as before.
    EXPECT_FALSE(mysql_request(DbKind::run,
                               "INSERT INTO p (name, n, f, d, ok, at) VALUES ('f', NULL, 0, 0, 0, '2024-01-01 00:00:00')"));
}

TEST_F(ApplyTest, SeedingNeedsAnAutomaticTableThatExists) {
    // No table with AUTOINCREMENT has been made yet, so there is no sqlite_sequence to write to.
    // Seeding fails on that, while a reset has nothing to do and succeeds.
    EXPECT_EQ(seed_auto_increment(*connection, "t", SequenceMode::seed, 5).error(),
              "AUTO_INCREMENT needs an automatic primary key");
    EXPECT_TRUE(seed_auto_increment(*connection, "t", SequenceMode::reset));
    raw("CREATE TABLE a (id INTEGER PRIMARY KEY AUTOINCREMENT)");
    // The lowest start is 1, which is stored as 0.
    EXPECT_EQ(seed_auto_increment(*connection, "a", SequenceMode::seed, 0).error(), "AUTO_INCREMENT must be positive");
    // sqlite_sequence exists by now, so the error is about the named table and differs from the
    // first one.
    EXPECT_EQ(seed_auto_increment(*connection, "missing", SequenceMode::seed, 5).error(), "missing automatic table");
    // SQLite writes a table's sequence row at its first insert, so for this empty table seeding
    // has to create it. It is found as A but stored as a, the spelling SQLite looks for, with 7 -
    // 1 = 6.
    ASSERT_TRUE(seed_auto_increment(*connection, "A", SequenceMode::seed, 7));
    EXPECT_EQ(value("SELECT name || ':' || seq FROM sqlite_sequence"), DbValue{std::string("a:6")});
}

}  // namespace
}  // namespace tavo::db
