#include "database/sqlite/schema.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "database/translate/typed.hpp"

namespace tavo::db {

namespace {

std::string pragma_argument(std::string_view name) {
    std::string text = "\"";
    for (char c : name) {
        if (c == '"') text += '"';
        text += c;
    }
    return text + "\"";
}

using PragmaRows = std::vector<std::vector<std::optional<std::string>>>;

// Every row of a pragma, its columns as text (NULL as nothing).
DbResult<PragmaRows> pragma_rows(Connection& connection, const std::string& sql) {
    auto statement = prepare_one(connection.handle(), sql);
    if (!statement) return Err{std::move(statement).error()};
    PragmaRows rows;
    int rc;
    while ((rc = sqlite3_step(statement->get())) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int i = 0, n = sqlite3_column_count(statement->get()); i < n; ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), i));
            // The text is copied at once, because SQLite's pointer is valid only until the next
            // step.
            row.push_back(text ? std::optional<std::string>(text) : std::nullopt);
        }
    }
    // The loop also ends on an error, so rows already read count only if the last step reported
    // SQLITE_DONE.
    if (rc != SQLITE_DONE) return Err{failure_of(failure(connection.handle(), rc))};
    return rows;
}

// Lowercasing and sorting let two column lists be compared with ==, whatever their case and order.
// Duplicates stay, so (a, a) does not equal (a).
std::vector<std::string> lowered(std::vector<std::string> names) {
    for (auto& name : names) name = norv_net::text::lower_ascii(name);
    std::sort(names.begin(), names.end());
    return names;
}

// cid, name, type, notnull, dflt_value, pk of each column; none for a missing table.
DbResult<PragmaRows> table_info(Connection& connection, std::string_view table) {
    if (auto name = main_table_name(table); !name) return Err{std::move(name).error()};
    return pragma_rows(connection, "PRAGMA main.table_info(" + pragma_argument(table) + ")");
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

DbResult<std::vector<TableColumn>> table_columns(Connection& connection, std::string_view table) {
    auto rows = table_info(connection, table);
    if (!rows) return Err{std::move(rows).error()};
    // The pk column is 0 outside the key and otherwise the column's place in it, counted from 1,
    // so this counts the key's columns.
    const auto keys = std::count_if(rows->begin(), rows->end(), [](const auto& row) { return row[5] != "0"; });
    std::vector<TableColumn> columns;
    for (const auto& row : *rows) {
        TableColumn column{row[1].value_or(""), row[2].value_or(""), row[3] == "1", false};
        const bool key = row[5] != "0";
        // SQLite makes a key the row number only if it is a single column declared exactly
        // INTEGER; INT PRIMARY KEY stays an ordinary column.
        column.row_number = key && keys == 1 && norv_net::text::lower_ascii(column.type) == "integer";
        column.not_null = (column.not_null || key) && !column.row_number;
        columns.push_back(std::move(column));
    }
    return columns;
}

DbResult<std::optional<bool>> unique_columns(Connection& connection, std::string_view table,
                                             std::span<const std::string> columns) {
    const auto wanted = lowered({columns.begin(), columns.end()});
    AuthorizerOff own(connection);
    auto rows = table_info(connection, table);
    if (!rows) return Err{std::move(rows).error()};
    if (rows->empty()) return std::optional<bool>();
    std::vector<std::string> primary;
    for (const auto& row : *rows)
        if (row[5] != "0") primary.push_back(row[1].value_or(""));
    if (!primary.empty() && lowered(primary) == wanted) return std::optional<bool>(true);

    // seq, name, unique, origin, partial
    auto indexes = pragma_rows(connection, "PRAGMA main.index_list(" + pragma_argument(table) + ")");
    if (!indexes) return Err{std::move(indexes).error()};
    for (const auto& index : *indexes) {
        // Skips indexes that are not unique, and partial ones, which promise uniqueness for some
        // rows only.
        if (index[2] != "1" || index[4] != "0" || !index[1]) continue;
        // seqno, cid, name; an expression has no name.
        auto parts = pragma_rows(connection, "PRAGMA main.index_info(" + pragma_argument(*index[1]) + ")");
        if (!parts) return Err{std::move(parts).error()};
        std::vector<std::string> names;
        // The newline stands in for a missing name, so an index on (a, expression) keeps two parts
        // and cannot pass for a unique index on a alone.
        for (const auto& part : *parts) names.push_back(part[2].value_or("\n"));
        if (lowered(names) == wanted) return std::optional<bool>(true);
    }
    return std::optional<bool>(false);
}

// The timestamp test comes first because a type such as "DATETIME TEXT" would otherwise match TEXT
// below and get ''.
std::optional<std::string> implicit_default(std::string_view type) {
    if (typed::column_kind(type) == typed::TypedKind::timestamp) return std::nullopt;
    // SQLite's own rules for a declared type's affinity.
    const std::string upper = [&] {
        std::string text(type);
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return text;
    }();
    // The order of the tests matters, as in SQLite: INT wins over the text words, and a type that
    // matches nothing, such as NUMERIC or BOOLEAN, counts as a number.
    if (contains(upper, "INT")) return "0";
    if (contains(upper, "CHAR") || contains(upper, "CLOB") || contains(upper, "TEXT")) return "''";
    if (upper.empty() || contains(upper, "BLOB")) return std::nullopt;
    return "0";
}

}  // namespace tavo::db
