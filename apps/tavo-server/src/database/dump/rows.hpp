#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/sqlite/connection.hpp"

namespace tavo::dump {

// The name with every double quote doubled, for use between double quotes.
std::string quote_identifier(std::string_view name);

using RowCounts = std::vector<std::pair<std::string, std::int64_t>>;

// The row count of each table in the order of the names; 0 for a table that isn't there.
db::DbResult<RowCounts> table_rows(db::Connection& connection, std::span<const std::string> names);

}  // namespace tavo::dump
