/*
 * Checks which SQL a request may run. Two tests send whole statements through request() and
 * compare the outcome, one for refused statements and one for permitted ones, while the action
 * table calls authorize() directly with the codes and strings SQLite would pass. Another test
 * makes sure that a statement first run without the authorizer is checked again once a request
 * brings it. The last one compares the list behind the function rule with the functions and build
 * options of the linked SQLite.
 */
#include <gtest/gtest.h>

#include <set>

#include "database/sqlite/authorize.hpp"
#include "database/database_fixture.hpp"

namespace tavo::db {
namespace {

namespace fs = std::filesystem;

using ScriptChecks = DatabaseFixture;

TEST_F(ScriptChecks, StatementsLeavingTheDatabaseAreRefused) {
    // The trigger case needs an existing table: without t, SQLite could fail on the missing table
    // and the case would say nothing about the authorizer.
    raw("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
    struct Case {
        DbKind kind;
        std::string sql;
    };
    const Case cases[] = {
        {DbKind::run, "ATTACH DATABASE 'x.db' AS x"},
        {DbKind::run, "DETACH DATABASE x"},
        {DbKind::run, "PRAGMA writable_schema=1"},
        {DbKind::run, "PRAGMA journal_mode=DELETE"},
        {DbKind::run, "CREATE TEMP TABLE u(a)"},
        {DbKind::run, "CREATE TEMP VIEW v AS SELECT 1"},
        {DbKind::run, "CREATE VIEW v AS SELECT 1"},
        {DbKind::run, "CREATE TRIGGER g AFTER INSERT ON t BEGIN SELECT 1; END"},
        {DbKind::run, "BEGIN"},
        {DbKind::run, "COMMIT"},
        {DbKind::run, "ROLLBACK"},
        {DbKind::run, "SAVEPOINT s"},
        {DbKind::run, "ANALYZE"},
        {DbKind::run, "CREATE VIRTUAL TABLE f USING fts5(x)"},
        {DbKind::all, "SELECT load_extension('x')"},
        {DbKind::all, "SELECT fts3_tokenizer('simple')"},
        {DbKind::all, "SELECT rtreenode(2, x'00')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto answer = request(c.kind, c.sql);
        // A statement that passes ends the whole test here, since the next line reads error(),
        // which has a meaning only for a refusal.
        ASSERT_FALSE(answer);
        // The full text is compared because other failures, such as an unknown function or a
        // missing database, would also give an error but not this one.
        EXPECT_EQ(answer.error(), "database action not permitted [" + c.sql + "]");
        // Ends whatever transaction the refused request left behind, so the next case starts from
        // the same state.
        roll_back();
    }
    // VACUUM is not an action of its own: inside the request's transaction it
    // cannot run, and outside one the attach it makes is refused.
    for (const std::string sql : {"VACUUM", "VACUUM INTO 'copy.db'"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(request(DbKind::run, sql).error(), "cannot VACUUM from within a transaction [" + sql + "]");
        roll_back();
        // Calling execute_statement() directly leaves out the request's transaction, so the
        // authorizer has to be switched on by hand. The error then comes without the statement in
        // brackets, which is added further out.
        connection->set_authorizer(true);
        EXPECT_EQ(execute_statement(*connection, 10, 1000, plain(DbKind::run, sql), false).error(),
                  "database action not permitted");
        connection->set_authorizer(false);
    }
    // A relative name in ATTACH or VACUUM INTO resolves against the working directory of the
    // process, so that place is checked as well as the database folder.
    EXPECT_FALSE(fs::exists(base() / "db" / "copy.db"));
    EXPECT_FALSE(fs::exists(base() / "db" / "x.db"));
    EXPECT_FALSE(fs::exists("copy.db"));
    EXPECT_FALSE(fs::exists("x.db"));
}

// The cases are one script and their order matters: each request keeps its changes, so the table
// exists before its index, and REINDEX comes before DROP INDEX. No roll_back() is needed between
// them, because every case is expected to succeed.
TEST_F(ScriptChecks, SchemaWorkAndTheTwoPragmasPass) {
    struct Case {
        DbKind kind;
        std::string sql;
    };
    const Case cases[] = {
        {DbKind::run, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT REFERENCES t(a))"},
        {DbKind::run, "CREATE INDEX tb ON t(b)"},
        {DbKind::run, "ALTER TABLE t ADD COLUMN c INT"},
        {DbKind::run, "INSERT INTO main.t(b) VALUES (NULL)"},
        {DbKind::run, "UPDATE t SET c = 1"},
        {DbKind::all, "SELECT count(*) AS n, max(a) AS m FROM t"},
        {DbKind::all, "PRAGMA table_info(t)"},
        {DbKind::all, "PRAGMA INDEX_LIST(t)"},
        {DbKind::all, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) SELECT x FROM c"},
        {DbKind::all, "SELECT json_extract('{\"a\":1}', '$.a') AS a, '{\"b\":2}' ->> 'b' AS b, sqrt(4) AS c"},
        {DbKind::run, "REINDEX tb"},
        {DbKind::run, "DELETE FROM t"},
        {DbKind::run, "DROP INDEX tb"},
        {DbKind::run, "DROP TABLE t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto answer = request(c.kind, c.sql);
        EXPECT_TRUE(answer) << answer.error();
    }
}

TEST_F(ScriptChecks, StatementCheckedWithoutTheAuthorizerIsNotReusedUnderIt) {
    // SQLite asks the authorizer while it prepares a statement, not each time it runs. If the
    // statement prepared here were reused for the request with the same text, the check would be
    // skipped, so the cache has to keep the two apart.
    const DbStatement pragma = plain(DbKind::run, "PRAGMA user_version = 7");
    ASSERT_TRUE(execute_statement(*connection, 10, 1000, pragma, false));
    auto answer = request({pragma});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "database action not permitted [PRAGMA user_version = 7]");
}

// The meaning of the strings depends on the action: ALTER TABLE carries the database in the first
// and the table in the second, and a function call carries its name in the second.
TEST(Authorizer, ActionTable) {
    struct Case {
        int action;
        const char* first;
        const char* second;
        const char* database;
        bool allowed;
    };
    // Writing to temp is refused except for sqlite_temp_master. A read with an empty column name
    // passes without a database, as for a count(*) that takes no column value, but a read of
    // column a without one is refused. Code 999 is refused although each string is "main", so an
    // unknown action never passes by default.
    const Case cases[] = {
        {SQLITE_INSERT, "t", nullptr, "main", true},
        {SQLITE_INSERT, "t", nullptr, "temp", false},
        {SQLITE_INSERT, "t", nullptr, nullptr, false},
        {SQLITE_UPDATE, "sqlite_temp_master", "sql", "temp", true},
        {SQLITE_UPDATE, "t", "a", "temp", false},
        {SQLITE_READ, "t", "", nullptr, true},
        {SQLITE_READ, "t", "", "aux", false},
        {SQLITE_READ, "t", "a", nullptr, false},
        {SQLITE_READ, "t", "a", "main", true},
        {SQLITE_READ, "sqlite_temp_master", "sql", "temp", true},
        {SQLITE_ALTER_TABLE, "main", "t", nullptr, true},
        {SQLITE_ALTER_TABLE, "temp", "t", nullptr, false},
        {SQLITE_PRAGMA, "Table_Info", "t", nullptr, true},
        {SQLITE_PRAGMA, "index_info", "t", nullptr, false},
        {SQLITE_FUNCTION, nullptr, "LOAD_EXTENSION", nullptr, false},
        {SQLITE_FUNCTION, nullptr, "readfile", nullptr, false},
        {SQLITE_FUNCTION, nullptr, "writefile", nullptr, false},
        {SQLITE_FUNCTION, nullptr, "fts3_tokenizer", nullptr, false},
        {SQLITE_FUNCTION, nullptr, "tavo_add_months", nullptr, true},
        {SQLITE_FUNCTION, nullptr, "Upper", nullptr, true},
        {SQLITE_FUNCTION, nullptr, "no_such_function", nullptr, false},
        {SQLITE_SELECT, nullptr, nullptr, nullptr, true},
        {SQLITE_RECURSIVE, nullptr, nullptr, nullptr, true},
        {SQLITE_CREATE_TEMP_TABLE, "t", nullptr, "temp", false},
        {SQLITE_TRANSACTION, "BEGIN", nullptr, nullptr, false},
        {SQLITE_SAVEPOINT, "BEGIN", "s", nullptr, false},
        {SQLITE_ATTACH, "x.db", nullptr, nullptr, false},
        {SQLITE_CREATE_VTABLE, "f", "fts5", "main", false},
        {999, "main", "main", "main", false},
    };
    for (const Case& c : cases) {
        // Adding a null char pointer to a std::string is undefined behaviour, so a dash stands in
        // for each missing name.
        SCOPED_TRACE(std::to_string(c.action) + " " + (c.first ? c.first : "-") + " " + (c.second ? c.second : "-"));
        EXPECT_EQ(authorize(c.action, c.first, c.second, c.database), c.allowed);
    }
}

// The function rule refuses what it does not know, so a function that a
// newer SQLite brings stays unusable until it is judged; this test says which.
TEST_F(ScriptChecks, EveryFunctionOfTheLinkedSqliteIsJudged) {
    std::set<std::string> judged;
    for (const auto& f : judged_functions()) judged.insert(std::string(f.name));

    auto functions = prepare_one(connection->handle(), "PRAGMA function_list");
    ASSERT_TRUE(functions) << functions.error();
    // function_list can give several rows for one name, for instance one per argument count, and
    // the set folds them together.
    std::set<std::string> offered;
    while (sqlite3_step(functions->get()) == SQLITE_ROW)
        offered.insert(reinterpret_cast<const char*>(sqlite3_column_text(functions->get(), 0)));
    ASSERT_GT(offered.size(), 100u);
    // Only the presence of the name is asked for, not whether the function is allowed.
    for (const std::string& name : offered) EXPECT_TRUE(judged.count(name)) << "judge the SQL function " << name;

    // Build options that add functions or virtual tables, as judged for Debian's
    // SQLite 3.40; a new one may bring functions that function_list shows only
    // in some contexts.
    const std::set<std::string> judged_options = {
        "ENABLE_COLUMN_METADATA", "ENABLE_DBSTAT_VTAB", "ENABLE_FTS3",          "ENABLE_FTS3_PARENTHESIS",
        "ENABLE_FTS3_TOKENIZER",  "ENABLE_FTS4",        "ENABLE_FTS5",          "ENABLE_LOAD_EXTENSION",
        "ENABLE_MATH_FUNCTIONS",  "ENABLE_PREUPDATE_HOOK", "ENABLE_RTREE",      "ENABLE_SESSION",
        "ENABLE_STMTVTAB",        "ENABLE_UNLOCK_NOTIFY", "ENABLE_UPDATE_DELETE_LIMIT", "SOUNDEX",
    };
    // SQLite returns null past the last option, which ends the loop. Names come without the
    // SQLITE_ prefix, so the set above leaves it out too.
    for (int i = 0; const char* option = sqlite3_compileoption_get(i); ++i) {
        std::string name = option;
        if (name.starts_with("ENABLE_") || name == "SOUNDEX") {
            EXPECT_TRUE(judged_options.count(name)) << "judge the functions the build option " << name << " brings";
        }
    }
}

}  // namespace
}  // namespace tavo::db
