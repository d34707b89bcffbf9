#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavo {

using DbNull = std::monostate;
// A bound or read value. Booleans come only from typed columns of MySQL-dialect
// reads; a script's boolean is bound as the integer 0 or 1.
using DbValue = std::variant<DbNull, std::int64_t, double, std::string, bool>;

// The statement kinds; the last three only through the MySQL-dialect functions.
enum class DbKind { run, insert, scalar, one, all, query, prepare, rawExecute };

struct DbStatement {
    DbKind kind = DbKind::run;
    std::string sql;
    // Parameter name (without leading "@" and ":") to value.
    std::map<std::string, DbValue> params;
    bool mysql = false;

    bool operator==(const DbStatement&) const = default;
};

// One script request as a worker runs it.
struct DbRequest {
    std::string resource;
    // The database file name, "race.db" or "group.race.db".
    std::string database;
    std::vector<DbStatement> statements;
    std::chrono::steady_clock::time_point enqueued;
    bool transaction = false;
};

// Column name and value, in column order.
using DbRow = std::vector<std::pair<std::string, DbValue>>;

// Changed rows of a "run", the insert id of an "insert".
struct DbCount {
    std::int64_t value = 0;
    bool operator==(const DbCount&) const = default;
};
struct DbRows {
    std::vector<DbRow> rows;
    bool operator==(const DbRows&) const = default;
};
// One row, or none.
struct DbOneRow {
    std::optional<DbRow> row;
    bool operator==(const DbOneRow&) const = default;
};
struct DbSingle {
    DbValue value;
    bool operator==(const DbSingle&) const = default;
};
struct DbTransactionDone {
    bool operator==(const DbTransactionDone&) const = default;
};

// The successful result of a request; a failure is its error text.
using DbAnswer = std::variant<DbCount, DbRows, DbOneRow, DbSingle, DbTransactionDone>;

}  // namespace tavo
