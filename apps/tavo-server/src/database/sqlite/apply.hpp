#pragma once

#include <cstdint>
#include <string_view>

#include "config/record.hpp"
#include "database/sqlite/connection.hpp"
#include "database/request.hpp"

namespace tavo {

// What a request may still run: statements and bytes of SQL.
struct TranslationBudget {
    std::uint64_t statements = 0;
    std::uint64_t bytes = 0;
};

struct DumpPlan;

}  // namespace tavo

namespace tavo::db {

// Runs one statement of a request, charged to the request's budget. A
// MySQL-dialect statement is translated first and its SQLite statements are
// checked against the schema, run in order and finished with what SQL alone
// can't say (columns already there, AUTO_INCREMENT counters, foreign keys
// whose parent is not unique, INSERT IGNORE's implicit defaults). The answer
// is that of the first statement that ran. `database` names the file in log
// lines. A statement of a dump import comes with the import's plan.
DbResult<DbAnswer> apply_translated(Connection& connection, const Settings& settings, const DbStatement& statement,
                                    bool expired, TranslationBudget& budget, std::string_view database,
                                    const DumpPlan* plan = nullptr);

// Whether the table has the column, ASCII case ignored.
DbResult<bool> column_exists(Connection& connection, std::string_view table, std::string_view column);

enum class SequenceMode { seed, reset };
// Seed: the table's next automatic id becomes `start`. Reset: numbering starts again.
DbResult<void> seed_auto_increment(Connection& connection, std::string_view table, SequenceMode mode,
                                   std::int64_t start = 0);

}  // namespace tavo::db
