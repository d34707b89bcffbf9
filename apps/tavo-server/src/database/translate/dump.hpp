#pragma once

#include <cstddef>
#include <string_view>

#include "database/translate/tokenizer.hpp"
#include "database/translate/translation.hpp"

// The translation of one statement of an SQL dump.
namespace tavo::translate {

// A dump statement that is not a row insert may hold this many tokens.
inline constexpr std::size_t kDumpDefinitionTokens = 131'072;

// Bulk INSERT and REPLACE of literal rows are copied token by token into one
// statement, without the statement rewriter; anything else goes through the
// ordinary translation with the dump's size limit.
Result<Translation> dump_statement(std::string_view text);

// A token that reads as a finite decimal number.
bool is_finite_number(Token token);

}  // namespace tavo::translate
