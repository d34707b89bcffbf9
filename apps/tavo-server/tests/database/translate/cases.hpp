#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "database/sqlite_file.hpp"
#include "database/translate/mysql.hpp"

namespace tavo::translate {

// The tables most cases run against.
inline constexpr const char* kSchema =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a, b, c, d, name TEXT, score INTEGER, x, created TEXT, doc TEXT);"
    "CREATE TABLE u (id INTEGER PRIMARY KEY, a);"
    "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score INTEGER)";

// One MySQL-dialect statement and what it becomes: the SQLite statements and
// notes, or the refusal. Accepted statements must also run in SQLite on a real
// file holding `setup`.
struct Case {
    std::string sql;
    std::vector<std::string> want;
    std::string refusal;
    TranslationNotes notes;  // add_column_checks is filled up to the statements' count
    const char* setup = kSchema;
};

inline void run_setup(SqliteFile& db, const char* setup) {
    std::string text = setup;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        ASSERT_EQ(db.run(text.substr(start, end - start)), "") << text.substr(start, end - start);
        start = end + 1;
    }
}

inline void check_cases(std::span<const Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto translation = mysql_statement(c.sql, kStatementBytes);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(translation.ok()) << (translation.ok() ? translation->statements[0] : "");
            EXPECT_EQ(translation.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(translation.ok()) << translation.error();
        EXPECT_EQ(translation->statements, c.want);
        TranslationNotes want_notes = c.notes;
        want_notes.add_column_checks.resize(c.want.size());
        EXPECT_EQ(translation->notes, want_notes);
        SqliteFile db;
        run_setup(db, c.setup);
        EXPECT_EQ(db.run_all(translation->statements), "");
    }
}

}  // namespace tavo::translate
