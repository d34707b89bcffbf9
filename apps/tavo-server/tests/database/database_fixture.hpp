/*
 * Gives database tests a real SQLite file in a temporary folder and runs requests on it directly,
 * with no worker thread in between. Each test starts with an open connection. A failed request
 * leaves its transaction as it is, so the test calls `roll_back` before it goes on.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "database/connection.hpp"
#include "database/execute.hpp"
#include "temp_dir.hpp"

namespace tavo::db {

inline DbStatement plain(DbKind kind, std::string sql, std::map<std::string, DbValue> params = {}) {
    return DbStatement{kind, std::move(sql), std::move(params), false};
}

// A database file "race.db" under a fresh base folder, opened as a worker opens it.
struct DatabaseFixture : ::testing::Test {
    // Declared before the connection and so destroyed after it: the file is closed before its
    // folder goes.
    TempDir dir;
    Settings settings;
    std::optional<Connection> connection;

    std::filesystem::path base() const { return dir.path() / "data"; }
    std::filesystem::path file() const { return base() / "db" / "race.db"; }

    void SetUp() override { reopen(); }

    void reopen() {
        // Closes the old connection before the same file is opened again. If opening fails, the
        // member stays empty and must not be dereferenced.
        connection.reset();
        auto opened = open(base(), settings, "race.db");
        ASSERT_TRUE(opened) << opened.error();
        connection.emplace(std::move(*opened));
    }

    // Runs SQL outside the script checks.
    void raw(const std::string& sql) {
        auto done = exec(*connection, sql.c_str());
        ASSERT_TRUE(done) << done.error();
    }

    DbResult<DbAnswer> request(std::vector<DbStatement> statements, bool transaction = false) {
        // The start time is taken here, just before the run, so no waiting in a queue counts
        // against the request.
        DbRequest r{"race", "race.db", std::move(statements), std::chrono::steady_clock::now(), transaction};
        return run_request(*connection, settings, r);
    }
    DbResult<DbAnswer> request(DbKind kind, std::string sql, std::map<std::string, DbValue> params = {}) {
        return request({plain(kind, std::move(sql), std::move(params))});
    }
    // What the worker does after a failed request.
    void roll_back() { (void)exec(*connection, "ROLLBACK"); }
};

inline DbRow row(std::initializer_list<std::pair<std::string, DbValue>> columns) { return DbRow(columns); }

}  // namespace tavo::db
