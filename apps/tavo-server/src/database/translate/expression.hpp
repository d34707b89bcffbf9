#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/translate/tokenizer.hpp"

// Most MySQL statements are SQLite already but for a few functions and clauses.
namespace tavo::translate {

// The tokens as SQLite text, joined by single blanks: INSERT IGNORE INTO, ON
// DUPLICATE KEY UPDATE (with VALUES(c) after it) and the MySQL functions SQLite
// lacks are rewritten. `update_clause` is set while after ON DUPLICATE KEY UPDATE.
// `places`, when given, gets for each token the offset in the text of the
// piece it begins (npos inside a piece), and one past the end for the end.
Result<std::string> expression(Tokens tokens, bool update_clause = false,
                               std::vector<std::size_t>* places = nullptr);

// The name without one pair of backquotes: ASCII letters, digits and "_" only.
Result<std::string_view> simple_identifier(Token token);

// The SQLite name of a table's index: the table name's length keeps table a_b
// with index c apart from table a with index b_c.
Result<std::string> index_name(Token table, Token index);

}  // namespace tavo::translate
