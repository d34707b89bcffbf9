#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the translated statements alone can't do, for the code that applies them.
namespace tavo::translate {

// A column whose ADD COLUMN IF NOT EXISTS is skipped when the table has it.
struct ColumnCheck {
    std::string table;
    std::string column;
    bool operator==(const ColumnCheck&) const = default;
};

// The first automatic id of a new table, from its AUTO_INCREMENT=n option.
struct AutoIncrementSeed {
    std::string table;
    std::int64_t start = 0;
    bool operator==(const AutoIncrementSeed&) const = default;
};

// A byte range of the first translated statement.
struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
    bool operator==(const Span&) const = default;
};

// A FOREIGN KEY of a new table, and where its clause stands in the CREATE
// TABLE, so that it can be left out when the parent columns are not unique.
struct ForeignKey {
    // The child's table and columns as a log line names them: "parts (owner_id)".
    std::string child;
    std::string parent;
    std::vector<std::string> parent_columns;
    Span clause;
    bool operator==(const ForeignKey&) const = default;
};

// An INSERT IGNORE ... VALUES: where each value stands and which column of the
// statement's list (or, without a list, of the table) it goes to.
struct IgnoredInsert {
    std::string table;
    // Empty when the statement names no columns.
    std::vector<std::string> columns;
    struct Value {
        Span span;
        std::size_t column = 0;
        bool operator==(const Value&) const = default;
    };
    std::vector<Value> values;
    bool operator==(const IgnoredInsert&) const = default;
};

// Table and column names are bare: backquotes removed.
struct TranslationNotes {
    // One entry per translated statement.
    std::vector<std::optional<ColumnCheck>> add_column_checks;
    // TRUNCATE: the table whose AUTO_INCREMENT counter starts again.
    std::optional<std::string> truncated_table;
    std::optional<AutoIncrementSeed> auto_increment_seed;
    // UPDATE or DELETE with LIMIT: the table that must have a usable rowid.
    std::optional<std::string> limit_table;
    // A column declared ON UPDATE CURRENT_TIMESTAMP, which SQLite does not do.
    bool on_update_timestamp = false;
    // CREATE TABLE: its foreign keys whose parent is named by simple identifiers.
    std::vector<ForeignKey> foreign_keys;
    std::optional<IgnoredInsert> ignored_insert;
    bool operator==(const TranslationNotes&) const = default;
};

// The SQLite statements of one MySQL-dialect statement, in the order they run.
struct Translation {
    std::vector<std::string> statements;
    TranslationNotes notes;
};

}  // namespace tavo::translate
