#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "database/translate/tokenizer.hpp"

// The small tests the dump planner folds exported ALTER TABLE statements with.
namespace tavo::dump_ddl {

using translate::Err;
using translate::Result;
using translate::Tokens;

// The index of the table name in a CREATE TABLE: 5 after IF NOT EXISTS, else 2.
std::size_t name_index(Tokens tokens);
// The text, after leading white space, begins with CREATE, ALTER or DROP.
bool starts_with_ddl(std::string_view text);
// ADD PRIMARY KEY, ADD KEY, ADD INDEX, ADD UNIQUE KEY or ADD UNIQUE INDEX.
bool is_exported_key(Tokens change);
// An exported key, or a change beginning MODIFY or AUTO_INCREMENT.
bool is_foldable_change(Tokens change);
// The simple name at `at`, lower-cased, one pair of backquotes removed.
Result<std::string> folded_name(Tokens tokens, std::size_t at);
// The normalised integer type of a MODIFY's column (name first, AUTO_INCREMENT
// taken out), compared with the column the CREATE TABLE declares.
Result<std::string> auto_increment_signature(Tokens definition);
// An exported key after its ADD that can be folded into the CREATE TABLE.
Result<void> check_exported_key(Tokens key);

}  // namespace tavo::dump_ddl
