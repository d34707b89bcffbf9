#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/translate/tokenizer.hpp"

namespace tavo {

// What an ALTER TABLE of a dump adds to the CREATE TABLE it is folded into.
struct TablePlan {
    std::optional<std::int64_t> start;
    // Each exported key without its ADD, its tokens joined by single blanks.
    std::vector<std::string> keys;
    std::optional<std::string> auto_increment_column;
    std::string column_definition;
    // The folded ALTER statements, exactly as read.
    std::set<std::string, std::less<>> folded;
    std::uint64_t line = 0;
};

// What the first pass of an import learned about the dump's tables, by their
// lower-cased names. Read, never changed, by the second pass.
struct DumpPlan {
    std::map<std::string, TablePlan, std::less<>> tables;
    // Dropped and not made again since: the line of the DROP.
    std::map<std::string, std::uint64_t, std::less<>> pending_drops;
    // Dropped or written with REPLACE: the import counts their rows.
    std::set<std::string, std::less<>> touched;
    std::uint64_t metadata_bytes = 0;

    // The dump made the table and folded at least one ALTER into it.
    bool has_folded(std::string_view table) const;
};

}  // namespace tavo

namespace tavo::dump_ddl {

inline constexpr std::size_t kTouchedTables = 10'000;
inline constexpr std::uint64_t kMetadataBytes = 67'108'864;

// The first pass's look at one statement.
translate::Result<void> plan_statement(DumpPlan& plan, std::string_view text, std::uint64_t line);
// A table the dump drops and never makes again.
translate::Result<void> unmade_drop(const DumpPlan& plan);
// What runs of a statement in the second pass: a CREATE TABLE with the folded
// keys and AUTO_INCREMENT, nothing for a folded ALTER, any other statement as it is.
translate::Result<std::optional<std::string>> fold_statement(const DumpPlan& plan, std::string_view text);

}  // namespace tavo::dump_ddl
