// The cost of translating typical FiveM-style statements, beside SQLite's own
// prepare of what they become.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "database/translate/functions.hpp"
#include "database/translate/mysql.hpp"

namespace {

// Times two costs for the same list of MySQL statements: turning each into SQLite text, and SQLite
// preparing that text. A static initializer registers a translate and a prepare benchmark for each
// entry in both tables. The translate runs need no database, while the prepare runs share one
// in-memory connection that is built on first use by translating and executing the schema table. A
// prepare run translates its statement before timing starts, so the two costs stay apart.
struct Statement {
    const char* name;
    const char* sql;
};

const Statement kSchema[] = {
    {"create_users",
     "CREATE TABLE IF NOT EXISTS `users` (`identifier` VARCHAR(60) NOT NULL, `accounts` LONGTEXT NULL DEFAULT NULL, "
     "`group` VARCHAR(50) NULL DEFAULT 'user', `inventory` LONGTEXT NULL DEFAULT NULL, `job` VARCHAR(20) NULL DEFAULT "
     "'unemployed', `job_grade` INT(11) NULL DEFAULT 0, `loadout` LONGTEXT NULL DEFAULT NULL, `position` "
     "VARCHAR(255) NULL DEFAULT '{\"x\":-269.4,\"y\":-955.3,\"z\":31.2}', `last_seen` TIMESTAMP DEFAULT "
     "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (`identifier`)) ENGINE=InnoDB DEFAULT "
     "CHARSET=utf8mb4"},
    {"create_vehicles",
     "CREATE TABLE IF NOT EXISTS `owned_vehicles` (`id` INT(11) NOT NULL AUTO_INCREMENT, `owner` VARCHAR(60) NOT "
     "NULL, `plate` VARCHAR(12) NOT NULL, `vehicle` LONGTEXT, `stored` TINYINT(1) NOT NULL DEFAULT 0, PRIMARY KEY "
     "(`id`), UNIQUE KEY `plate` (`plate`), KEY `owner` (`owner`)) ENGINE=InnoDB AUTO_INCREMENT=1"},
    {"create_logs",
     "CREATE TABLE IF NOT EXISTS logs (id INT AUTO_INCREMENT PRIMARY KEY, type VARCHAR(20), message TEXT, time "
     "DATETIME)"},
    {"create_keys",
     "CREATE TABLE IF NOT EXISTS `vehicle_keys` (`id` INT(11) NOT NULL AUTO_INCREMENT, `vehicle` INT(11) NOT NULL, "
     "`holder` VARCHAR(60) NOT NULL, PRIMARY KEY (`id`), KEY `holder` (`holder`), FOREIGN KEY (`vehicle`) "
     "REFERENCES `owned_vehicles` (`id`) ON DELETE CASCADE)"},
};

// Preparing resolves table and column names, so a query added here can use just the tables and
// columns that kSchema creates.
const Statement kQueries[] = {
    {"select_user", "SELECT * FROM users WHERE identifier = ?"},
    {"update_user",
     "UPDATE users SET accounts = ?, job = ?, job_grade = ?, `group` = ?, position = ?, inventory = ?, loadout = ? "
     "WHERE identifier = ?"},
    {"insert_user", "INSERT INTO users (identifier, accounts, `group`) VALUES (?, ?, ?)"},
    {"insert_ignore", "INSERT IGNORE INTO users (identifier, accounts, `group`) VALUES (?, ?, ?)"},
    {"upsert_vehicle",
     "INSERT INTO owned_vehicles (owner, plate, vehicle) VALUES (@owner, @plate, @vehicle) ON DUPLICATE KEY UPDATE "
     "vehicle = VALUES(vehicle)"},
    {"like_plate", "SELECT * FROM owned_vehicles WHERE owner = ? AND plate LIKE ?"},
    {"delete_limit", "DELETE FROM owned_vehicles WHERE owner = ? LIMIT 1"},
    {"recent_users", "SELECT COUNT(*) FROM users WHERE last_seen > DATE_SUB(NOW(), INTERVAL 7 DAY)"},
    {"insert_set", "INSERT INTO `logs` SET `type` = ?, `message` = ?, `time` = NOW()"},
    {"json_bank", "SELECT JSON_UNQUOTE(JSON_EXTRACT(accounts, '$.bank')) AS bank FROM users WHERE identifier = ?"},
    {"concat_name", "SELECT CONCAT(job, ' ', job_grade) AS title FROM users WHERE job LIKE 'police\\_%'"},
};

std::vector<std::string> translated(const char* sql) {
    // One MySQL statement can become several SQLite ones, so callers get a list and must loop over
    // it. A refused translation ends the whole run, because a benchmark without its text would
    // measure nothing.
    auto translation = tavo::translate::mysql_statement(sql, tavo::translate::kStatementBytes);
    if (!translation) {
        std::fprintf(stderr, "%s: %s\n", sql, translation.error().c_str());
        std::abort();
    }
    return translation->statements;
}

sqlite3* database() {
    // Each open of ":memory:" makes a separate empty database, so the tables are visible through
    // this one connection alone. The static keeps it for later calls.
    static sqlite3* db = [] {
        sqlite3* opened = nullptr;
        sqlite3_open(":memory:", &opened);
        // SQLite looks up function names while preparing, so the functions must be on the
        // connection before any statement that calls them.
        tavo::translate::register_functions(opened);
        for (const auto& table : kSchema) {
            for (const auto& sql : translated(table.sql))
                sqlite3_exec(opened, sql.c_str(), nullptr, nullptr, nullptr);
        }
        return opened;
    }();
    return db;
}

void translate(benchmark::State& state, const char* sql) {
    for (auto _ : state) {
        auto translation = tavo::translate::mysql_statement(sql, tavo::translate::kStatementBytes);
        // Keeps the unused result from being optimized away together with the work that made it.
        benchmark::DoNotOptimize(translation);
    }
}

void prepare(benchmark::State& state, const char* sql) {
    const auto statements = translated(sql);
    for (auto _ : state) {
        for (const auto& text : statements) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(database(), text.c_str(), static_cast<int>(text.size()), &statement, nullptr) !=
                SQLITE_OK) {
                // A failed prepare leaves the statement null, so there is nothing to finalize
                // before returning.
                state.SkipWithError(sqlite3_errmsg(database()));
                return;
            }
            sqlite3_finalize(statement);
        }
    }
}

// Runs during static initialization, before main, so the benchmarks are known when the library
// starts. The 4 schema entries and 11 queries give 30 benchmarks, with names such as
// translate/select_user and prepare/select_user.
const bool kRegistered = [] {
    // The two arrays differ in length and so in type; spans let one loop walk both.
    for (std::span<const Statement> list :
         {std::span<const Statement>(kSchema), std::span<const Statement>(kQueries)}) {
        for (const auto& statement : list) {
            benchmark::RegisterBenchmark((std::string("translate/") + statement.name).c_str(), translate,
                                         statement.sql);
            benchmark::RegisterBenchmark((std::string("prepare/") + statement.name).c_str(), prepare, statement.sql);
        }
    }
    return true;
}();

}  // namespace
