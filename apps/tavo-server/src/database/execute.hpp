#pragma once

#include <cstdint>

#include "config/record.hpp"
#include "database/connection.hpp"
#include "database/request.hpp"
#include "base/result.hpp"

namespace tavo::db {

// Runs a script request in one transaction, under the authorizer and the
// `run_ms` limit. A failure leaves the transaction open: the caller rolls it
// back and closes the connection.
DbResult<DbAnswer> run_request(Connection& connection, const Settings& settings, const DbRequest& request);

// Runs one statement by its kind's rules, its answer bounded by `rows` rows
// and `bytes` of cost. `expired`: a read-only statement is refused, its
// request having waited too long.
DbResult<DbAnswer> execute_statement(Connection& connection, std::uint64_t rows, std::uint64_t bytes,
                                   const DbStatement& statement, bool expired);

}  // namespace tavo::db
