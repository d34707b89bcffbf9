/*
 * Charges a statement to the caller's budget before running it. The statement count goes down even
 * when the bytes then fall short: with 10 bytes left, a 12-byte statement costs one statement and
 * no bytes.
 */
#include "database/apply.hpp"

#include "database/execute.hpp"

namespace tavo::db {

Result<DbAnswer> apply_translated(Connection& connection, const Settings& settings, const DbStatement& statement,
                                  bool expired, TranslationBudget& budget) {
    // The dialect's statements run only once translated into SQLite's.
    if (statement.mysql) return Err{"MySQL-dialect statements are not available in this build"};
    if (budget.statements == 0) return Err{"too many translated statements"};
    --budget.statements;
    if (budget.bytes < statement.sql.size()) return Err{"translated SQL too large"};
    budget.bytes -= statement.sql.size();
    return execute_statement(connection, settings.rows, settings.bytes, statement, expired);
}

}  // namespace tavo::db
