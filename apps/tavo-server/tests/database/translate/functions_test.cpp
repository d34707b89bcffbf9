/*
 * Translates MySQL statements with mysql_statement, runs the SQLite text that comes back on a
 * SqliteFile and compares the printed answer with MySQL's. Answers are plain text: a null prints
 * as NULL, a failed value() starts with "error: ", and a run() that succeeds gives an empty
 * string. From single SELECT expressions the tests move on to direct calls of tavo_add_months,
 * then to that function inside a schema and to tables created through the translation. The last
 * test leaves SqliteFile aside and sends its statement through the database fixture's request, so
 * it covers a connection the database opened itself.
 */
#include "database/translate/functions.hpp"

#include <gtest/gtest.h>

#include "database/database_fixture.hpp"
#include "database/translate/cases.hpp"

namespace tavo::translate {
namespace {

// MySQL's own answers, from the translated statement run in SQLite.
TEST(MysqlFunctions, KnownMysqlAnswers) {
    // The rows come in near pairs that show where one rule ends and the next begins. January 31
    // plus one month clamps to February 29, but plus two months gives March 31. A date moved by
    // DAY stays a date, while 24 HOUR adds a time part even though it is also one whole day.
    struct Answer {
        // Quoting changes the rounding: INTERVAL 1.5 HOUR rounds to 2 hours, but '1.5' is cut to
        // 1, and CAST(3.7 AS UNSIGNED) gives 4 while CAST('3.7' AS SIGNED) gives 3.
        std::string mysql;
        std::string want;
        // Value for the ? in the statement; rows without a placeholder leave it empty.
        std::string param = "";
    } answers[] = {
        {"SELECT DATE_ADD('2024-01-31', INTERVAL 1 MONTH)", "2024-02-29"},
        {"SELECT DATE_SUB('2024-03-31', INTERVAL 1 MONTH)", "2024-02-29"},
        {"SELECT DATE_ADD('2023-02-28', INTERVAL 1 YEAR)", "2024-02-28"},
        {"SELECT DATE_ADD('2024-02-29', INTERVAL 1 YEAR)", "2025-02-28"},
        {"SELECT DATE_SUB('2024-02-29', INTERVAL 4 YEAR)", "2020-02-29"},
        {"SELECT DATE_ADD('2024-11-30', INTERVAL 3 MONTH)", "2025-02-28"},
        {"SELECT DATE_SUB('2024-01-15', INTERVAL 13 MONTH)", "2022-12-15"},
        {"SELECT DATE_ADD('2024-01-31 10:20:30', INTERVAL 1 MONTH)", "2024-02-29 10:20:30"},
        {"SELECT DATE_ADD('2024-05-31T23:59:59.250Z', INTERVAL 1 MONTH)", "2024-06-30 23:59:59"},
        {"SELECT DATE_ADD('2024-01-31 10:20', INTERVAL 1 MONTH)", "2024-02-29 10:20:00"},
        {"SELECT DATE_ADD('2024-01-31', INTERVAL ? MONTH)", "2024-03-31", "2"},
        {"SELECT DATE_ADD('2024-01-31', INTERVAL '1' MONTH)", "2024-02-29"},
        {"SELECT DATE_ADD('2024-01-31', INTERVAL 0 MONTH)", "2024-01-31"},
        {"SELECT DATE_ADD('2024-02-30', INTERVAL 1 MONTH)", "NULL"},
        {"SELECT DATE_ADD('2024-01-31 24:00:00', INTERVAL 1 MONTH)", "NULL"},
        {"SELECT DATE_ADD('yesterday', INTERVAL 1 MONTH)", "NULL"},
        {"SELECT DATE_ADD(NULL, INTERVAL 1 MONTH)", "NULL"},
        {"SELECT DATE_ADD('2024-01-31', INTERVAL NULL MONTH)", "NULL"},
        {"SELECT DATE_ADD('9999-12-01', INTERVAL 1 MONTH)", "NULL"},
        {"SELECT DATE_SUB('0000-01-31', INTERVAL 1 MONTH)", "NULL"},
        {"SELECT DATE_ADD('2024-01-01', INTERVAL 1000000 YEAR)", "NULL"},
        {"SELECT DATE_ADD(NOW(), INTERVAL 1 MONTH) > NOW()", "1"},
        {"SELECT DATE_ADD('2024-01-31', INTERVAL 1 DAY)", "2024-02-01"},
        {"SELECT DATE_SUB('2024-03-01', INTERVAL 1 DAY)", "2024-02-29"},
        {"SELECT DATE_ADD('2024-01-31', INTERVAL 1.5 DAY)", "2024-02-02"},
        {"SELECT DATE_SUB('2024-01-31', INTERVAL 1.5 DAY)", "2024-01-29"},
        {"SELECT DATE_ADD('2024-01-31', INTERVAL 1.5 HOUR)", "2024-01-31 02:00:00"},
        {"SELECT DATE_ADD('2024-01-31 00:00:00', INTERVAL '1.5' HOUR)", "2024-01-31 01:00:00"},
        {"SELECT DATE_ADD('2024-01-31', INTERVAL 2.5 MINUTE)", "2024-01-31 00:03:00"},
        {"SELECT DATE_ADD('2024-01-31', INTERVAL 24 HOUR)", "2024-02-01 00:00:00"},
        {"SELECT DATE_ADD('2024-01-31 23:30:00', INTERVAL 1 DAY)", "2024-02-01 23:30:00"},
        {"SELECT DATE_SUB('2024-03-01 00:00:00', INTERVAL 1 SECOND)", "2024-02-29 23:59:59"},
        {"SELECT DATE_SUB('1970-01-01', INTERVAL 1 SECOND)", "1969-12-31 23:59:59"},
        {"SELECT DATE_ADD('2024-13-01', INTERVAL 1 DAY)", "NULL"},
        {"SELECT DATE_ADD('9999-12-31', INTERVAL 1 DAY)", "NULL"},
        {"SELECT DATE_ADD('2024-01-31', INTERVAL ? DAY)", "2024-02-10", "10"},
        {"SELECT 5 / 2", "2.5"},
        {"SELECT 7 DIV 2", "3"},
        {"SELECT -7 DIV 2", "-3"},
        {"SELECT 7.5 DIV 2", "3"},
        {"SELECT (1 + 8) DIV 2 + 1", "5"},
        {"SELECT 7 DIV 0", "NULL"},
        {"SELECT 1300 / 3 > 433.3", "1"},
        {"SELECT 1 / 0", "NULL"},
        {"SELECT CAST(3.7 AS UNSIGNED)", "4"},
        {"SELECT CAST(-3.7 AS SIGNED)", "-4"},
        {"SELECT CAST(2.5 AS SIGNED INTEGER)", "3"},
        {"SELECT CAST('3.7' AS SIGNED)", "3"},
        {"SELECT CAST('abc' AS UNSIGNED INT)", "0"},
        {"SELECT CAST(12 AS CHAR)", "12"},
        {"SELECT LENGTH('h\xc3\xa9llo')", "6"},
        {"SELECT CHAR_LENGTH('h\xc3\xa9llo')", "5"},
        {"SELECT LENGTH(NULL)", "NULL"},
        {"SELECT JSON_UNQUOTE('\"x\"')", "x"},
        {"SELECT JSON_UNQUOTE('x')", "x"},
        {"SELECT JSON_UNQUOTE('[1, 2]')", "[1, 2]"},
        {"SELECT JSON_UNQUOTE(JSON_EXTRACT('{\"a\":\"x\"}', '$.a'))", "x"},
        {"SELECT JSON_UNQUOTE(JSON_EXTRACT('{\"a\":{\"b\":1}}', '$.a'))", "{\"b\":1}"},
        {"SELECT CONCAT('a', NULL, 'b')", "NULL"},
        {"SELECT CONCAT('a', 1, 2.5)", "a12.5"},
        {"SELECT CONCAT(1)", "1"},
        {"SELECT IF(1 > 2, 'yes', 'no')", "no"},
        {"SELECT RAND() >= 0 AND RAND() < 1", "1"},
        {"SELECT UNIX_TIMESTAMP('1970-01-02')", "86400"},
    };
    // One database can serve all the rows because they are SELECTs that leave nothing behind.
    SqliteFile db;
    for (const auto& a : answers) {
        SCOPED_TRACE(a.mysql);
        auto translated = mysql_statement(a.mysql, kStatementBytes);
        // This has to be an ASSERT, since the next line dereferences the result. A refusal
        // therefore ends the loop, and the rows after it do not run.
        ASSERT_TRUE(translated.ok()) << translated.error();
        EXPECT_EQ(db.value(translated->statements[0], a.param), a.want);
    }
}

// Calls the function by name, without the translator, to pin down what it does with argument
// types. A REAL with no fraction, such as 2.0, counts as whole; 1.5 and text that is no number are
// errors rather than nulls.
TEST(MysqlFunctions, AddMonthsTakesWholeMonthsOnly) {
    SqliteFile db;
    EXPECT_EQ(db.value("SELECT tavo_add_months('2024-01-31', 2.0)"), "2024-03-31");
    EXPECT_EQ(db.value("SELECT tavo_add_months('2024-01-31', 1.5)"), "error: add whole months or years");
    EXPECT_EQ(db.value("SELECT tavo_add_months('2024-01-31', 'many')"), "error: add whole months or years");
    // The largest and smallest 64-bit integers lead to no date that can be represented, so the
    // answer is NULL, as for other results out of range, and the month arithmetic must not
    // overflow on the way.
    EXPECT_EQ(db.value("SELECT tavo_add_months('2024-01-31', 9223372036854775807)"), "NULL");
    EXPECT_EQ(db.value("SELECT tavo_add_months('2024-01-31', -9223372036854775807 - 1)"), "NULL");
    // A date given as an integer is not read as 2024-01-31, but answers NULL.
    EXPECT_EQ(db.value("SELECT tavo_add_months(20240131, 1)"), "NULL");
}

// A schema may call the function: it is deterministic and innocuous.
TEST(MysqlFunctions, AddMonthsInSchema) {
    SqliteFile db;
    // With trusted_schema off, SQLite refuses an application-defined function in a schema unless
    // it was registered as innocuous, so the statements below would fail without that flag.
    ASSERT_EQ(db.run("PRAGMA trusted_schema = OFF"), "");
    // SQLite accepts only deterministic functions in generated columns and in index expressions.
    // This column is virtual, so its value is worked out when it is read.
    ASSERT_EQ(db.run("CREATE TABLE s (d TEXT, next TEXT AS (tavo_add_months(d, 1)))"), "");
    ASSERT_EQ(db.run("CREATE INDEX s_next ON s (tavo_add_months(d, 12))"), "");
    ASSERT_EQ(db.run("CREATE VIEW v AS SELECT tavo_add_months(d, -1) AS before FROM s"), "");
    // The insert also has to compute the entry for s_next, so the function runs here as well as in
    // the reads below.
    ASSERT_EQ(db.run("INSERT INTO s (d) VALUES ('2024-03-31')"), "");
    // March 31 plus one month would be April 31, which clamps to the 30th; one month back clamps
    // to February 29, as 2024 is a leap year.
    EXPECT_EQ(db.value("SELECT next FROM s"), "2024-04-30");
    EXPECT_EQ(db.value("SELECT before FROM v"), "2024-02-29");
}

// Schema facts MySQL scripts count on, through the translated CREATE TABLE.
TEST(MysqlFunctions, TranslatedColumnsBehaveAsInMysql) {
    SqliteFile db;
    for (const char* sql :
         {"CREATE TABLE k (id BIGINT PRIMARY KEY, v INT)",
          "CREATE TABLE a (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, v INT)",
          "CREATE TABLE m (money INT UNSIGNED DEFAULT 0, state ENUM('open', 'shut') DEFAULT 'open')"}) {
        SCOPED_TRACE(sql);
        auto translated = mysql_statement(sql, kStatementBytes);
        ASSERT_TRUE(translated.ok()) << translated.error();
        // The translation is a list of statements, so the whole list is run to set the table up.
        ASSERT_EQ(db.run_all(translated->statements), "");
    }
    // Plain SQLite lets a BIGINT PRIMARY KEY hold null and would take this row. The error shows
    // that the translated column carries NOT NULL.
    EXPECT_EQ(db.run("INSERT INTO k (v) VALUES (1)"), "NOT NULL constraint failed: k.id");
    EXPECT_EQ(db.run("INSERT INTO a (v) VALUES (1)"), "");
    EXPECT_EQ(db.run("INSERT INTO a (v) VALUES (2)"), "");
    EXPECT_EQ(db.value("SELECT group_concat(id) FROM a"), "1,2");
    // UNSIGNED arrives as a CHECK on the column; -1 fails it and 0, the lowest value allowed,
    // passes.
    EXPECT_EQ(db.run("INSERT INTO m (money) VALUES (-1)"), "CHECK constraint failed: money >= 0");
    EXPECT_EQ(db.run("INSERT INTO m (money) VALUES (0)"), "");
    // SQLite quotes the CHECK as it was written, so the spaces around the comma come from the
    // translated text, and a change in how tokens are joined shows up here.
    EXPECT_EQ(db.run("INSERT INTO m (state) VALUES ('gone')"), "CHECK constraint failed: state IN ('open' , 'shut')");
    // ENUM members match without regard to case, as in MySQL.
    EXPECT_EQ(db.run("INSERT INTO m (state) VALUES ('SHUT')"), "");
    // The refused inserts left no rows, so the two accepted ones are the whole table.
    EXPECT_EQ(db.value("SELECT count(*) FROM m"), "2");
}

// Every connection the database opens has the function, and a script's request may call it.
using OpenedDatabase = db::DatabaseFixture;
// TEST_F takes its suite name from the fixture class, hence the alias.
TEST_F(OpenedDatabase, AddMonthsOnEveryConnection) {
    auto answer = request(DbKind::scalar, "SELECT tavo_add_months('2024-01-31', 1)");
    ASSERT_TRUE(answer) << answer.error();
    // Naming the string alternative keeps the literal from converting to another one. std::get
    // throws, and so fails the test, if the answer is not a DbSingle.
    EXPECT_EQ(std::get<DbSingle>(*answer).value, DbValue(std::in_place_type<std::string>, "2024-02-29"));
}

}  // namespace
}  // namespace tavo::translate
