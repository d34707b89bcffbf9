/*
 * Follows a database from its resource name to an open connection. file_name() turns the resource
 * and the groups in the settings into a file name or a refusal, and open() takes a base folder,
 * settings and such a name and works in the db folder below it. The tests check the state of a new
 * connection, the refusal of links, wrong paths, oversized and corrupt files, and finally the
 * folder listing and the wording of system errors. Each test that touches the disk uses its own
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include "database/sqlite/connection.hpp"
#include "database/sqlite/files.hpp"
#include "temp_dir.hpp"

namespace tavo::db {
namespace {

namespace fs = std::filesystem;

TEST(DatabaseFileName, NameRuleAndGroups) {
    struct Case {
        std::map<std::string, std::vector<std::string>> groups;
        std::string resource;
        std::string expected;  // the file name, or the refusal
    };
    // con, nul, com1 and lpt9 are device names on Windows and are refused, while com, comx and
    // com10 only resemble them. A name may have 96 characters but not 97. A grouped resource
    // shares the file of its group, so race in shop gives group.shop.db. Being listed twice is
    // refused even within one group.
    const Case cases[] = {
        {{}, "race", "race.db"},
        {{}, "Race", "use a lowercase resource name for the database"},
        {{}, "con", "use a lowercase resource name for the database"},
        {{}, "com1", "use a lowercase resource name for the database"},
        {{}, "lpt9", "use a lowercase resource name for the database"},
        {{}, "com", "com.db"},
        {{}, "comx", "comx.db"},
        {{}, "com10", "com10.db"},
        {{}, "my_shop-2", "my_shop-2.db"},
        {{}, "", "use a lowercase resource name for the database"},
        {{}, std::string(96, 'a'), std::string(96, 'a') + ".db"},
        {{}, std::string(97, 'a'), "use a lowercase resource name for the database"},
        {{}, "caf\xc3\xa9", "use a lowercase resource name for the database"},
        {{{"shop", {"race", "bank"}}}, "race", "group.shop.db"},
        {{{"shop", {"race", "bank"}}}, "cars", "cars.db"},
        // A bad group name fails every resource, listed or not.
        {{{"Shop", {"bank"}}}, "race", "bad database group"},
        {{{"nul", {}}}, "race", "bad database group"},
        {{{"a", {"race"}}, {"b", {"race"}}}, "race", "multiple database groups"},
        {{{"a", {"race", "race"}}}, "race", "multiple database groups"},
        // Members are matched byte for byte and not checked otherwise.
        {{{"a", {"Race", "race "}}}, "race", "race.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        Settings settings;
        settings.groups = c.groups;
        auto name = file_name(settings, c.resource);
        // Name and refusal are both plain text, so one column can hold either.
        EXPECT_EQ(name ? *name : name.error(), c.expected);
    }
    Settings off;
    off.enabled = false;
    EXPECT_EQ(file_name(off, "race").error(), "database disabled");
}

TEST(DatabaseOpen, NewFileIsInWalModeWithForeignKeysAndLimits) {
    TempDir dir;
    Settings settings;
    // More than open() grants: the variable limit read back below is 32766, not 100000.
    settings.values = 100000;
    auto connection = open(dir.path() / "data", settings, "race.db");
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "db" / "race.db"));
    sqlite3* db = connection->handle();
    EXPECT_EQ(*query_journal_mode(db), "wal");
    EXPECT_EQ(*query_pragma_int(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*query_pragma_int(db, "PRAGMA trusted_schema"), 0);
    EXPECT_EQ(*query_pragma_int(db, "PRAGMA synchronous"), 2);
    // The size limit is kept as a page count: 1073741824 bytes in pages of 4096 are 262144 pages.
    EXPECT_EQ(*query_pragma_int(db, "PRAGMA max_page_count"), 1073741824 / 4096);
    // Passing -1 reads a limit without changing it, and the same holds for the two
    // sqlite3_db_config calls below.
    EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1), 32766);
    EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1), 1048576);
    EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_COLUMN, -1), 128);
    EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, -1), 64);
    EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, -1), 0);
    // Both start with the opposite of the expected value, so a call that writes nothing makes the
    // test fail.
    int defensive = 0, extensions = 1;
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &extensions);
    EXPECT_EQ(defensive, 1);
    EXPECT_EQ(extensions, 0);
    EXPECT_EQ(query_pragma_int(db, "SELECT ?").error(), "pragma takes no parameters");
}

TEST(DatabaseOpen, LinksAreRefusedBeforeAnyFileIsMade) {
    // Each a link, relative to the base folder, pointing into another folder.
    const std::string links[] = {"db", "db/race.db", "db/race.db-journal", "db/race.db-wal", "db/race.db-shm"};
    for (const std::string& link : links) {
        SCOPED_TRACE(link);
        TempDir dir;
        fs::path base = dir.path() / "data";
        fs::path elsewhere = dir.path() / "elsewhere";
        fs::create_directories(elsewhere);
        if (link == "db") {
            fs::create_directories(base);
            fs::create_directory_symlink(elsewhere, base / "db");
        } else {
            fs::create_directories(base / "db");
            // The target does not exist, so a check that follows links would take the path for a
            // missing file. SQLite could then create the target in the other folder.
            fs::create_symlink(elsewhere / "target", base / link);
        }
        EXPECT_EQ(open(base, Settings{}, "race.db").error(), "database reparse point");
        // Still empty, so nothing was created through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // When race.db is itself the link, its entry exists anyway. In the other cases it must be
        // absent, so the check of the side files has to come before the database is created.
        if (link != "db/race.db") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(base / "db" / "race.db")));
        }
    }
    TempDir dir;
    // The base folder may not be a link either, even one that leads to an existing folder.
    fs::create_directory_symlink(dir.path(), dir.path() / "data");
    EXPECT_EQ(open(dir.path() / "data", Settings{}, "race.db").error(), "database reparse point");
}

TEST(DatabaseOpen, PathFailures) {
    TempDir dir;
    write_text(dir.path() / "data", "a file where the folder belongs");
    EXPECT_EQ(open(dir.path() / "data", Settings{}, "race.db").error(), "database metadata unavailable");
    // A path below a regular file cannot be examined, and that is an error; a path where nothing
    // exists passes, because open() has yet to create it.
    EXPECT_EQ(check_reparse(dir.path() / "data" / "x").error(), "database metadata unavailable");
    EXPECT_TRUE(check_reparse(dir.path() / "missing"));

    TempDir other;
    write_text(other.path() / "db", "a file");
    EXPECT_EQ(open(other.path(), Settings{}, "race.db").error(), "cannot create database folder");
    // A folder sits where the database file belongs, so the path checks pass and the failure comes
    // from opening it.
    fs::create_directories(other.path() / "data" / "db" / "race.db");
    EXPECT_EQ(open(other.path() / "data", Settings{}, "race.db").error(), "database storage unavailable");
}

TEST(DatabaseOpen, FileBiggerThanTheLimitIsRefusedOnEveryOpen) {
    TempDir dir;
    fs::path base = dir.path() / "data";
    {
        auto connection = open(base, Settings{}, "race.db");
        ASSERT_TRUE(connection);
        // 200 rows of 100 random bytes need more than 20000 bytes, above the 4 * 4096 = 16384
        // allowed later. The checkpoint moves them from the WAL into the main file, whose size is
        // measured below.
        ASSERT_TRUE(exec(*connection,
                         "CREATE TABLE t(v); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                         "WHERE x < 200) INSERT INTO t SELECT randomblob(100) FROM c; PRAGMA wal_checkpoint"));
    }
    ASSERT_GT(fs::file_size(base / "db" / "race.db"), 4u * 4096);
    Settings small;
    small.file_bytes = 4 * 4096;
    // The second attempt shows that a refused open leaves nothing behind that would let the next
    // one through.
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(open(base, small, "race.db").error(), "database file limit");
    small.file_bytes = 100;  // not even one page
    // 100 / 4096 is 0 in whole pages, and this must still refuse the file and not count as no
    // limit.
    EXPECT_EQ(open(base, small, "race.db").error(), "database file limit");
    // The limit belongs to the open and not to the file: with default settings the same file opens
    // again.
    EXPECT_TRUE(open(base, Settings{}, "race.db"));
}

TEST(DatabaseOpen, CorruptFileGivesTheQuarantineText) {
    TempDir dir;
    fs::create_directories(dir.path() / "db");
    // Two pages' worth of x's lack the SQLite header, so the file is not recognised as a database
    // and gets the same text as a damaged one.
    write_text(dir.path() / "db" / "race.db", std::string(8192, 'x'));
    EXPECT_EQ(open(dir.path(), Settings{}, "race.db").error(), "database corrupt: preserve file and journal for owner");
}

TEST(DatabaseFolder, ListsNamesAndBlanksNonUtf8) {
    TempDir dir;
    write_text(dir.path() / "race.db", "");
    // The byte 0xff never occurs in UTF-8. The entry is kept as an empty name, so the number of
    // entries stays right.
    write_text(dir.path() / "bad\xff.db", "");
    auto names = folder_entry_names(dir.path());
    ASSERT_TRUE(names);
    // The order of a folder listing is not fixed; after sorting, the empty name comes first.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"", "race.db"}));
    EXPECT_EQ(folder_entry_names(dir.path() / "missing").error(), "database storage: entity not found");
}

TEST(DatabaseFolder, StorageErrorsNameTheirKindInWords) {
    // Two error numbers may share their words, as EACCES and EPERM do, and 0 and -1, which name no
    // system error, fall back to "other error".
    struct Case {
        int error;
        const char* words;
    } cases[] = {
        {ENOENT, "entity not found"},
        {EACCES, "permission denied"},
        {EPERM, "permission denied"},
        {EEXIST, "entity already exists"},
        {ENOSPC, "no storage space"},
        {EROFS, "read-only filesystem or storage medium"},
        {ENOTDIR, "not a directory"},
        {EIO, "input/output error"},
        {0, "other error"},
        {-1, "other error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(io_error_words(c.error), c.words);
        EXPECT_EQ(storage_error(c.error), std::string("database storage: ") + c.words);
    }
}

}  // namespace
}  // namespace tavo::db
