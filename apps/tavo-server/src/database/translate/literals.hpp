#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "database/translate/tokenizer.hpp"

// MySQL string literals into SQLite's form, and MySQL's backslash escape for LIKE patterns.
namespace tavo::translate {

// The SQLite text of one token, or nothing when the token stands as written
// (words, numbers, backquoted names, operators, single-quoted literals without
// a backslash). Double-quoted strings and backslash escapes become a
// single-quoted SQLite literal.
Result<std::optional<std::string>> sqlite_literal(Token token);

// Tokens after the literal pass: slices of the statement, or texts held in `texts`.
struct RewrittenTokens {
    std::vector<Token> tokens;
    std::deque<std::string> texts;
};

// Every token through `sqlite_literal`, in order. A LIKE pattern that is a
// literal holding a backslash, or a bound parameter, gains ESCAPE '\' unless
// the statement gives its own ESCAPE; a collated or computed pattern that
// could hold a backslash must give its own.
Result<RewrittenTokens> rewrite_literals(Tokens tokens);

}  // namespace tavo::translate
