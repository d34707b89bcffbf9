/*
 * Counts the rows of named tables with small one-value queries, run through a shared helper that
 * reads the first column of the first row. Each name is looked up in the schema before its count,
 * as a count over an absent table would fail to prepare.
 */
#include "database/dump/rows.hpp"

namespace tavo::dump {

namespace {

// `name` is null for a query without parameters. No row is an error here, which suits EXISTS and
// count(*), as both give one row.
db::DbResult<std::int64_t> first_integer(db::Connection& connection, const std::string& sql, const std::string* name) {
    auto statement = db::prepare_one(connection.handle(), sql);
    if (!statement) return Err{std::move(statement).error()};
    if (name) sqlite3_bind_text64(statement->get(), 1, name->data(), name->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    int rc = sqlite3_step(statement->get());
    if (rc != SQLITE_ROW) return Err{db::failure_of(db::failure(connection.handle(), rc))};
    return static_cast<std::int64_t>(sqlite3_column_int64(statement->get(), 0));
}

}  // namespace

// The outer quotes are left to the caller: a"b comes back as a""b.
std::string quote_identifier(std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    for (char c : name) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted;
}

db::DbResult<RowCounts> table_rows(db::Connection& connection, std::span<const std::string> names) {
    RowCounts counts;
    for (const std::string& name : names) {
        auto there = first_integer(
            connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1 COLLATE NOCASE)",
            &name);
        if (!there) return Err{std::move(there).error()};
        std::int64_t rows = 0;
        if (*there) {
            auto counted = first_integer(connection, "SELECT count(*) FROM \"" + quote_identifier(name) + "\"", nullptr);
            if (!counted) return Err{std::move(counted).error()};
            rows = *counted;
        }
        counts.emplace_back(name, rows);
    }
    return counts;
}

}  // namespace tavo::dump
