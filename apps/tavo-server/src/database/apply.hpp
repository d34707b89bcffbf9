#pragma once

#include <cstdint>

#include "config/record.hpp"
#include "database/connection.hpp"
#include "database/request.hpp"
#include "base/result.hpp"

namespace tavo {

// What a request may still run: statements and bytes of SQL.
struct TranslationBudget {
    std::uint64_t statements = 0;
    std::uint64_t bytes = 0;
};

}  // namespace tavo

namespace tavo::db {

// Charges the statement to the budget and runs it.
Result<DbAnswer> apply_translated(Connection& connection, const Settings& settings, const DbStatement& statement,
                                  bool expired, TranslationBudget& budget);

}  // namespace tavo::db
