#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite/connection.hpp"

// What the database holds about a table's columns and keys, for the MySQL
// dialect's rules that depend on them.
namespace tavo::db {

struct TableColumn {
    std::string name;
    std::string type;
    // NOT NULL, or part of a primary key other than the row number.
    bool not_null = false;
    // The INTEGER PRIMARY KEY that is the row number: NULL there asks for the next id.
    bool row_number = false;
    bool operator==(const TableColumn&) const = default;
};

// The table's columns in their order; none when there is no such table.
DbResult<std::vector<TableColumn>> table_columns(Connection& connection, std::string_view table);

// Whether exactly these columns (ASCII case ignored, any order) are the
// table's primary key or have a unique index without a WHERE, which is what a
// foreign key's parent needs. Nothing when there is no such table.
DbResult<std::optional<bool>> unique_columns(Connection& connection, std::string_view table,
                                             std::span<const std::string> columns);

// What MySQL stores for a NULL that INSERT IGNORE puts into a NOT NULL column:
// 0 for a number, '' for a text; nothing for the types it has no plain value
// for (times, blobs).
std::optional<std::string> implicit_default(std::string_view type);

}  // namespace tavo::db
