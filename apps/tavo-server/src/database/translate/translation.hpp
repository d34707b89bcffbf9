#pragma once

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
    bool operator==(const TranslationNotes&) const = default;
};

// The SQLite statements of one MySQL-dialect statement, in the order they run.
struct Translation {
    std::vector<std::string> statements;
    TranslationNotes notes;
};

}  // namespace tavo::translate
