// A script request through run_request beside the same statement through the
// bare SQLite API, on the same file and connection, per call.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "database/sqlite/connection.hpp"
#include "database/sqlite/execute.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;

// Must equal the row count written into the fill script below: the select benchmarks wrap their
// ids at this value and treat a missing row as an error.
constexpr std::int64_t kRows = 10000;

struct Database {
    fs::path folder;
    std::optional<db::Connection> connection;

    Database() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "tavo-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        connection.emplace(std::move(*db::open(folder, Settings{}, "bench.db")));
        (void)db::exec(*connection,
                       "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score INTEGER);"
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
                       "INSERT INTO t SELECT x, 'player ' || x, x * 7 FROM c");
    }
    ~Database() {
        // Closes the connection while its files still exist. Left to member destruction, it would
        // close only after this body had already deleted the folder.
        connection.reset();
        fs::remove_all(folder);
    }
};

// Builds a one-statement request with a single named parameter, then runs it on the caller's
// thread. The name is given without the colon that the SQL puts before it. Building the request is
// part of each measured call.
db::DbResult<DbAnswer> request(db::Connection& connection, DbKind kind, const char* sql, std::string name, DbValue value,
                               bool mysql = false) {
    DbRequest r{"bench", "bench.db", {DbStatement{kind, sql, {{std::move(name), std::move(value)}}, mysql}},
                std::chrono::steady_clock::now(), false};
    return db::run_request(connection, Settings{}, r);
}

// The id is left out, so SQLite assigns one and no insert collides with the filled rows. The table
// keeps growing while the benchmark runs.
void BM_RunRequestInsert(benchmark::State& state) {
    Database database;
    for (auto _ : state) {
        auto answer = request(*database.connection, DbKind::insert, "INSERT INTO t(name, score) VALUES (:name, 1)",
                              "name", std::string("new player"));
        if (!answer) state.SkipWithError(answer.error().text.c_str());
    }
}
BENCHMARK(BM_RunRequestInsert);

// The MySQL dialect's INSERT, and its INSERT IGNORE, which reads the table's
// columns before it runs.
void BM_RunRequestMysqlInsert(benchmark::State& state, const char* sql) {
    Database database;
    for (auto _ : state) {
        auto answer = request(*database.connection, DbKind::insert, sql, "name", std::string("new player"), true);
        if (!answer) state.SkipWithError(answer.error().text.c_str());
    }
}
BENCHMARK_CAPTURE(BM_RunRequestMysqlInsert, plain, "INSERT INTO t(name, score) VALUES (:name, 1)");
BENCHMARK_CAPTURE(BM_RunRequestMysqlInsert, ignore, "INSERT IGNORE INTO t(name, score) VALUES (:name, 1)");

void BM_BareInsert(benchmark::State& state) {
    Database database;
    sqlite3* db = database.connection->handle();
    sqlite3_stmt* insert = nullptr;
    // Prepared once outside the loop, so an iteration pays only for bind, step and reset.
    sqlite3_prepare_v3(db, "INSERT INTO t(name, score) VALUES (:name, 1)", -1, SQLITE_PREPARE_PERSISTENT, &insert,
                       nullptr);
    for (auto _ : state) {
        // SQLITE_STATIC tells SQLite not to copy the text, which holds because a literal outlives
        // the statement.
        sqlite3_bind_text(insert, 1, "new player", -1, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
        benchmark::DoNotOptimize(sqlite3_last_insert_rowid(db));
        // A stepped statement must be reset before the next bind, which would otherwise fail with
        // SQLITE_MISUSE.
        sqlite3_reset(insert);
    }
    // Statements go before the connection does: database is destroyed when the function returns.
    sqlite3_finalize(insert);
}
BENCHMARK(BM_BareInsert);

void BM_RunRequestSelect(benchmark::State& state) {
    Database database;
    std::int64_t id = 0;
    for (auto _ : state) {
        // Ids cycle through the filled rows: 0 gives 1, 9999 gives 10000, and 10000 gives 1 again.
        auto answer = request(*database.connection, DbKind::one, "SELECT name, score FROM t WHERE id = :id", "id",
                              id++ % kRows + 1);
        if (!answer) state.SkipWithError(answer.error().text.c_str());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_RunRequestSelect);

void BM_BareSelect(benchmark::State& state) {
    Database database;
    sqlite3* db = database.connection->handle();
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v3(db, "SELECT name, score FROM t WHERE id = :id", -1, SQLITE_PREPARE_PERSISTENT, &select, nullptr);
    std::int64_t id = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(select, 1, id++ % kRows + 1);
        if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(db));
        // Copied out because SQLite's text pointer is no longer valid after the reset below.
        std::string name(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)), sqlite3_column_bytes(select, 0));
        std::int64_t score = sqlite3_column_int64(select, 1);
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(score);
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
}
BENCHMARK(BM_BareSelect);

}  // namespace
