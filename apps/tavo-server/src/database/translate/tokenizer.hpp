#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// MySQL-dialect statements are translated on tokens, never on a parse tree.
// A token is a slice of the statement text (or a text the literal pass made):
// never white space or a comment; quoted tokens keep their quotes, words their case.
namespace tavo::translate {

using norv_net::Err;
using norv_net::Result;

using Token = std::string_view;
using Tokens = std::span<const Token>;
using Words = std::initializer_list<std::string_view>;

// A statement of more tokens is refused, which bounds the work on a dump statement.
inline constexpr std::size_t kMaxTokens = 1'048'576;
// At most this many parentheses open at once.
inline constexpr std::size_t kMaxDepth = 64;

// One pass over the bytes: comments skipped, one statement only (a final ";"
// dropped), balanced parentheses, and the MySQL forms SQLite would read
// differently refused.
Result<std::vector<Token>> tokenize(std::string_view text);

// Equal letter for letter, ASCII case ignored.
bool same_word(Token token, std::string_view word);
// The tokens from `at` are these words; a run past the end is false.
bool words_at(Tokens tokens, std::size_t at, Words words);
// The index of the ")" closing the "(" at `at`.
Result<std::size_t> closing_paren(Tokens tokens, std::size_t at);
// The runs between top-level commas; every run holds at least one token.
Result<std::vector<Tokens>> split_list(Tokens tokens);
// The first top-level position where the words stand; words inside parentheses are never found.
Result<std::optional<std::size_t>> find_words(Tokens tokens, Words words);
// The tokens joined by single blanks.
std::string join(Tokens tokens);
// ASCII letters in upper case; other bytes as they are.
std::string ascii_upper(std::string_view text);

// A string literal: its first character a single or double quote.
bool is_quoted_literal(Token token);
// A bound parameter: ?, ?NNN, :name, @name or $name.
bool is_parameter(Token token);

}  // namespace tavo::translate
