/*
 * Tests the import of MySQL dumps into SQLite from the text up to the commit. The splitter cuts a
 * dump into statements with their line numbers, `dump_kind` decides which are skipped, run or
 * refused, and the import runs them in one piece. An import reads its file twice: `prepare_dump`
 * scans it without a database, then `import_dump` reads it again on the connection. Refused dumps
 * must leave the database as it was, so tests compare schema and row counts afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "database/database_fixture.hpp"
#include "database/dump/import.hpp"
#include "database/dump/splitter.hpp"
#include "database/dump/shop_dump.hpp"

namespace tavo::db {
namespace {

namespace fs = std::filesystem;

// What the splitter delivered before it ended or failed, each statement with the line on which its
// text begins.
struct Split {
    std::vector<std::pair<std::uint64_t, std::string>> statements;
    std::string error;
};

// The statements of a dump, fed in chunks of `chunk` bytes.
Split split(std::string_view dump, std::size_t chunk = 1 << 20) {
    Split out;
    dump::Splitter splitter;
    // The text is copied because the view points into memory of the splitter or the caller.
    // Returning an empty result tells the splitter to go on.
    auto sink = [&](std::uint64_t line, std::string_view statement) -> DbResult<void> {
        out.statements.emplace_back(line, std::string(statement));
        return {};
    };
    // An empty dump is never fed, only finished. After a failed feed the splitter is not finished,
    // so the first error is the one reported.
    for (std::size_t at = 0; at < dump.size(); at += chunk)
        if (auto fed = splitter.feed(dump.substr(at, chunk), sink); !fed) {
            out.error = fed.error().text;
            return out;
        }
    // `finish` hands over a last statement that has no semicolon, or reports a quotation or
    // comment still open.
    if (auto done = splitter.finish(sink); !done) out.error = done.error().text;
    return out;
}

using Statements = std::vector<std::pair<std::uint64_t, std::string>>;

TEST(DumpSplitter, StatementsEndAtSemicolonsOutsideQuotesAndComments) {
    const std::string dump =
        "-- header\n"
        "/*!40101 SET NAMES utf8 */;\n"
        "INSERT INTO t VALUES ('a;b', \"c;d\", 'it\\'s;'); # done\n"
        "CREATE TABLE `x;\\` (a int);\n"
        "\n  /* block\n comment */ SELECT 1 -- tail\n , 2;\r\n"
        "INSERT INTO t VALUES (1-2, 3 - -4, 5/6)--";
    Split got = split(dump);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.statements, (Statements{
                                  {3, "INSERT INTO t VALUES ('a;b', \"c;d\", 'it\\'s;')"},
                                  {4, "CREATE TABLE `x;\\` (a int)"},
                                  {7, "SELECT 1  , 2"},
                                  {9, "INSERT INTO t VALUES (1-2, 3 - -4, 5/6) "},
                              }));
    // However the bytes come, the statements are the same.
    for (std::size_t chunk : {1, 2, 3, 7})
        EXPECT_EQ(split(dump, chunk).statements, got.statements) << chunk;
}

// MySQL takes `--` as a comment only before a blank or control character, while SQLite takes it
// anywhere. `1--x` would change its meaning, so it is refused instead of guessed at. In the second
// case the brackets are empty because the `INSERT` was already complete when the comment opened.
TEST(DumpSplitter, FaultsCarryTheirLineAndHead) {
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT 1;\nINSERT INTO t VALUES (1--x)", "line 2 [INSERT INTO t VALUES]: separate subtraction signs"},
        {"INSERT INTO t VALUES (1); /* open", "line 1 []: unfinished quotation or comment"},
        {"INSERT INTO t VALUES ('open", "line 1 [INSERT INTO t VALUES]: unfinished quotation or comment"},
        {"INSERT INTO t VALUES ('a\\'", "line 1 [INSERT INTO t VALUES]: unfinished quotation or comment"},
        {std::string("INSERT\0", 7), "line 1 [INSERT]: NUL byte in dump"},
        {"\n\n\tCREATE\tTABLE `t` ('" + std::string(dump::kStatementBytes, 'x'),
         "line 3 [CREATE TABLE `t`]: over 8 MiB per statement"},
    };
    // The message shows only 40 characters, since one of these dumps is larger than 8 MiB.
    for (const auto& [dump, error] : cases)
        EXPECT_EQ(split(dump).error, error) << dump.substr(0, 40);
    // Exactly 8 MiB is still a statement.
    EXPECT_EQ(split(std::string(dump::kStatementBytes, 'x') + ";").error, "");
}

// Normally the place comes first and the message after it. For a corrupt database or an unknown
// commit outcome the order is reversed, so the text still begins with what identifies the failure,
// and `quarantines` still holds for the corrupt one.
TEST(DumpErrorTest, TheKindOfAMessageStaysInFront) {
    EXPECT_EQ(dump_error(7, "INSERT INTO `t` VALUES (1)", DbFailure("x")).text, "line 7 [INSERT INTO `t` VALUES]: x");
    DbFailure corrupt = dump_error(7, "INSERT", DbFailure(FailureKind::corrupt, "database corrupt: file"));
    EXPECT_EQ(corrupt.text, "database corrupt: file; line 7 [INSERT]");
    EXPECT_TRUE(corrupt.quarantines());
    EXPECT_EQ(dump_error(1, "DROP", DbFailure("database commit outcome unknown")).text,
              "database commit outcome unknown; line 1 [DROP]");
    // The head is cut at 64 characters, so 70 letters come back as 64.
    EXPECT_EQ(dump::statement_head(std::string(70, 'a')), std::string(64, 'a'));
}

// Keywords are matched without regard to case but otherwise strictly. `COMMIT` is skipped while
// `COMMIT WORK` is refused, `DROP TABLE` needs its `IF EXISTS`, and `CREATE TABLE` needs a blank
// before the name even though a backtick would separate them.
TEST(DumpKindTest, SessionDirectivesAreSkippedAndOnlyTablesRowsAndKeysAccepted) {
    const std::pair<std::string, DumpKind> cases[] = {
        {"   ", DumpKind::empty},
        {"SET NAMES utf8mb4", DumpKind::session},
        {"use shop", DumpKind::session},
        {"LOCK TABLES `t` WRITE", DumpKind::session},
        {"UNLOCK TABLES", DumpKind::session},
        {"COMMIT", DumpKind::session},
        {"START TRANSACTION", DumpKind::session},
        {"CREATE DATABASE shop", DumpKind::session},
        {"insert into t values (1)", DumpKind::accepted},
        {"REPLACE INTO t VALUES (1)", DumpKind::accepted},
        {"CREATE TABLE `t` (a int)", DumpKind::accepted},
        {"CREATE INDEX i ON t (a)", DumpKind::accepted},
        {"CREATE UNIQUE INDEX i ON t (a)", DumpKind::accepted},
        {"DROP TABLE IF EXISTS t", DumpKind::accepted},
        {"ALTER TABLE t ADD KEY k (a)", DumpKind::accepted},
        {"DROP TABLE t", DumpKind::refused},
        {"CREATE TABLE`t` (a int)", DumpKind::refused},
        {"COMMIT WORK", DumpKind::refused},
        {"ATTACH DATABASE 'x' AS y", DumpKind::refused},
        {"VACUUM INTO 'x'", DumpKind::refused},
        {"PRAGMA writable_schema=ON", DumpKind::refused},
        {"CREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM t; END", DumpKind::refused},
        {"CREATE VIEW v AS SELECT 1", DumpKind::refused},
        {"DELETE FROM t", DumpKind::refused},
    };
    for (const auto& [statement, kind] : cases)
        EXPECT_EQ(dump_kind(statement), kind) << statement;
}

struct ImportTest : DatabaseFixture {
    // Both passes are given this flag; setting it makes a load stop.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

    fs::path folder() const { return base() / "import"; }
    // Replaces an earlier file of that name. Binary mode keeps the bytes as given, and the
    // temporary stream closes the file before the import opens it.
    void write(const std::string& name, const std::string& text) {
        fs::create_directories(folder());
        std::ofstream(folder() / name, std::ios::binary) << text;
    }
    // Both passes of a dump into race.db, with what they print on standard error.
    std::string load(const std::string& text, std::string* printed = nullptr) {
        write("d.sql", text);
        testing::internal::CaptureStderr();
        std::string result = load_file("d.sql");
        std::string err = testing::internal::GetCapturedStderr();
        if (printed) *printed = err;
        return result;
    }
    // Takes a file already in the folder, so tests can also offer links, pipes and oversized
    // files. Success becomes `ran` with the number of statements run, failure its error text, and
    // an error of the first pass means the second never starts.
    std::string load_file(const std::string& name) {
        auto scan = prepare_dump(folder(), name, *cancel);
        if (!scan) return scan.error().text;
        auto ran = import_dump(*scan, *connection, settings, *cancel, "race.db");
        return ran ? "ran " + std::to_string(*ran) : ran.error().text;
    }
    std::string value(const std::string& sql) {
        auto statement = prepare_one(connection->handle(), sql);
        if (!statement) return statement.error().text;
        if (sqlite3_step(statement->get()) != SQLITE_ROW) return "no row";
        const unsigned char* text = sqlite3_column_text(statement->get(), 0);
        return text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    // The sorted names of everything in the schema, as one string to compare before and after an
    // import.
    std::string schema() { return value("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema ORDER BY name)"); }
};

TEST_F(ImportTest, AFiveMShopDumpLoadsWithItsKeysAndAutoIncrementStart) {
    std::string printed;
    EXPECT_EQ(load(kShopDump, &printed), "ran 3");
    EXPECT_NE(printed.find("db import: skipped 6 comments and session directives\n"), std::string::npos) << printed;
    EXPECT_EQ(value("SELECT group_concat(name, '|') FROM (SELECT name FROM items ORDER BY id)"),
              "bread|water|it's; a \"deal\"");
    EXPECT_EQ(value("SELECT price FROM items WHERE id=42"), "-1");
    raw("INSERT INTO items (name) VALUES ('salt')");
    EXPECT_EQ(value("SELECT max(id) FROM items"), "43");
    // `group_concat` over no rows gives NULL, so anything else means that at least one index was
    // made from the dump's keys.
    EXPECT_NE(value("SELECT group_concat(name) FROM sqlite_schema WHERE type='index'"), "NULL");
}

TEST_F(ImportTest, WhatADumpMayNotDoStopsItAtItsLineAndChangesNothing) {
    raw("CREATE TABLE kept (a); INSERT INTO kept VALUES (1)");
    const std::string before = schema();
    const std::string start = "CREATE TABLE t (a int);\nINSERT INTO t VALUES (1);\n";
    const std::pair<std::string, std::string> cases[] = {
        {"ATTACH DATABASE 'x.db' AS x", "line 3 [ATTACH DATABASE]: unsupported import; use tables, literal rows and ordinary keys"},
        {"VACUUM INTO 'copy.db'", "line 3 [VACUUM INTO]: unsupported import; use tables, literal rows and ordinary keys"},
        {"PRAGMA writable_schema=ON", "line 3 [PRAGMA writable_schema]: unsupported import; use tables, literal rows and ordinary keys"},
        {"CREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM kept; END",
         "line 3 [CREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM kept]: unsupported import; use tables, literal rows and ordinary keys"},
        {"DROP TABLE kept", "line 3 [DROP TABLE kept]: unsupported import; use tables, literal rows and ordinary keys"},
        {"CREATE TABLE`x` (a int)", "line 3 [CREATE TABLE`x`]: unsupported import; use tables, literal rows and ordinary keys"},
        {"INSERT INTO t VALUES (0x1F)",
         "line 3 [INSERT INTO t VALUES]: check SQL, constraints and supported MySQL syntax: expected a literal value"},
        {"INSERT INTO t VALUES (_binary 'x')",
         "line 3 [INSERT INTO t VALUES]: check SQL, constraints and supported MySQL syntax: expected a literal value"},
        {"INSERT INTO nothing VALUES (1)", "line 3 [INSERT INTO nothing VALUES]: check SQL, constraints and supported MySQL syntax"},
        {"CREATE TABLE u (a int) AS SELECT 1", "line 3 [CREATE TABLE u]: check SQL, constraints and supported MySQL syntax"},
        {"INSERT INTO t VALUES ('\xff')", "line 3 [INSERT INTO t VALUES]: expected UTF-8"},
    };
    for (const auto& [statement, error] : cases) {
        std::string got = load(start + statement + ";\n");
        // Only the beginning is compared, because some errors go on with further detail after the
        // expected part.
        EXPECT_TRUE(got.starts_with(error)) << got;
        EXPECT_EQ(schema(), before) << statement;
        EXPECT_EQ(value("SELECT count(*) FROM kept"), "1");
    }
}

TEST_F(ImportTest, TheChecksBeforeCommit) {
    std::string printed;
    // Two comments and one `SET` make the three skipped; nothing is left to run, and that counts
    // as an error.
    EXPECT_EQ(load("-- only\n/* comments */ SET NAMES utf8;\n", &printed), "empty import");
    EXPECT_NE(printed.find("skipped 3 comments and session directives"), std::string::npos) << printed;

    raw("CREATE TABLE kept (a); INSERT INTO kept VALUES (1), (2), (3)");
    // Replacing a filled table by an empty one looks like a truncated dump and is refused. The
    // next check finds the three rows still there, so the `DROP` was undone too.
    EXPECT_EQ(load("DROP TABLE IF EXISTS kept;\nCREATE TABLE kept (a int);\n"),
              "kept has 3 rows now and the file has none for it; is the file complete? If it is meant to be empty, "
              "delete its rows first");
    EXPECT_EQ(value("SELECT count(*) FROM kept"), "3");
    // Fewer rows are allowed as long as there are some; the change from 3 to 1 is only printed.
    // The three statements run are the `DROP`, the `CREATE` and the `INSERT`.
    EXPECT_EQ(load("DROP TABLE IF EXISTS kept;\nCREATE TABLE kept (a int);\nINSERT INTO kept VALUES (9);\n", &printed),
              "ran 3");
    EXPECT_NE(printed.find("db import: kept goes from 3 rows to 1\n"), std::string::npos) << printed;

    // Each statement is valid by itself. The missing parent row 5 shows only when the keys are
    // checked over the finished data, and `child` is then rolled back.
    EXPECT_EQ(load("CREATE TABLE parent (id int NOT NULL, PRIMARY KEY (id));\n"
                   "CREATE TABLE child (p int, FOREIGN KEY (p) REFERENCES parent (id));\n"
                   "INSERT INTO child VALUES (5);\n"),
              "rows in child would point at nothing in parent; export both tables together");
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_schema WHERE name='child'"), "0");

    // The database has no table `gone`, so this rule looks at the file alone: a drop needs a
    // matching `CREATE TABLE`.
    EXPECT_EQ(load("DROP TABLE IF EXISTS gone;\n"), "line 1: gone is dropped but never made again; is the file complete?");
    EXPECT_EQ(load("CREATE TABLE kept (a int);\nALTER TABLE kept ADD KEY k (a);\n"),
              "line 1 [CREATE TABLE kept]: check SQL, constraints and supported MySQL syntax: table kept already exists");
    EXPECT_EQ(load("CREATE TABLE IF NOT EXISTS kept (a int);\nALTER TABLE kept ADD KEY k (a);\n"),
              "line 1 [CREATE TABLE IF NOT EXISTS kept]: check SQL, constraints and supported MySQL syntax: cannot fold "
              "ALTER into an existing table");
    // The one row is the 9 loaded above; the failed imports since then left it alone.
    EXPECT_EQ(value("SELECT count(*) FROM kept"), "1");
}

TEST_F(ImportTest, ADumpChangedBetweenThePassesIsRolledBack) {
    write("d.sql", "CREATE TABLE t (a int);\nINSERT INTO t VALUES (1);\n");
    testing::internal::CaptureStderr();
    auto scan = prepare_dump(folder(), "d.sql", *cancel);
    ASSERT_TRUE(scan) << scan.error();
    // The added statement is valid, so nothing but the comparison of the two passes can reject it.
    // Table `t`, made by the second pass, must be gone afterwards.
    std::ofstream(folder() / "d.sql", std::ios::app) << "INSERT INTO t VALUES (2);\n";
    auto ran = import_dump(*scan, *connection, settings, *cancel, "race.db");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text, "dump changed during import; rolled back");
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_schema WHERE name='t'"), "0");
}

TEST_F(ImportTest, OnlyARegularFileUpTo256MiBIsRead) {
    fs::create_directories(folder());
    auto sparse = [&](const std::string& name, off_t size) {
        int fd = ::open((folder() / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Sets the size without writing data, so the file takes hardly any disk space and reads as
        // zero bytes.
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    };
    // 256 * 1024 * 1024 is 268435456, the largest size accepted; one byte more is refused.
    sparse("full.sql", 268'435'456);
    sparse("over.sql", 268'435'457);
    testing::internal::CaptureStderr();
    // A zero byte comes first: the size passed.
    EXPECT_EQ(load_file("full.sql"), "line 1 []: NUL byte in dump");
    EXPECT_EQ(load_file("over.sql"), "use a regular file up to 256 MiB");
    write("real.sql", "CREATE TABLE t (a int);");
    fs::create_symlink(folder() / "real.sql", folder() / "link.sql");
    // Opening a pipe for reading normally waits for a writer. None ever comes here, so the import
    // has to refuse it without blocking.
    ASSERT_EQ(::mkfifo((folder() / "pipe.sql").c_str(), 0600), 0);
    fs::create_directory(folder() / "dir.sql");
    // The link is refused although the file it points to is acceptable.
    EXPECT_EQ(load_file("link.sql"), "use a regular file up to 256 MiB");
    EXPECT_EQ(load_file("pipe.sql"), "use a regular file up to 256 MiB");
    EXPECT_EQ(load_file("dir.sql"), "use a regular file up to 256 MiB");
    EXPECT_EQ(load_file("none.sql"), "dump missing");
    *cancel = true;
    // The flag is set before the load, so a good file is given up during the scan. A stop shares
    // its message with read errors and the size limit.
    EXPECT_EQ(load_file("real.sql"), "read failed, stop or size limit");
    testing::internal::GetCapturedStderr();
}

TEST_F(ImportTest, RowsAreCountedThroughQuotedNames) {
    raw("CREATE TABLE \"odd\"\"name\" (a); INSERT INTO \"odd\"\"name\" VALUES (1), (2)");
    // Doubles each quote, turning three into six, and adds none around the name; the caller
    // supplies those.
    EXPECT_EQ(dump::quote_identifier("a\"b\"\""), "a\"\"b\"\"\"\"");
    const std::vector<std::string> names = {"ODD\"NAME", "missing"};
    auto counts = dump::table_rows(*connection, names);
    ASSERT_TRUE(counts) << counts.error();
    // The table is found without regard to case, the count is filed under the name as it was asked
    // for, and a table that does not exist counts 0 rows instead of failing.
    EXPECT_EQ(*counts, (dump::RowCounts{{"ODD\"NAME", 2}, {"missing", 0}}));
}

}  // namespace
}  // namespace tavo::db
