/*
 * Translates one statement of an SQL dump by one of two routes. INSERT and REPLACE go to
 * fast_insert, which first checks the whole statement against a narrow grammar of table, optional
 * column list and literal rows, and only then writes it out again token by token. That check is
 * what lets it do without the expression rewriter: no function or operator can get through. Other
 * statements are held to a token limit and handed to mysql_statement.
 */
#include "database/translate/dump.hpp"

#include <charconv>
#include <cmath>

#include "database/translate/expression.hpp"
#include "database/translate/literals.hpp"
#include "database/translate/mysql.hpp"

namespace tavo::translate {
namespace {

constexpr std::string_view kLiteral = "expected a literal value";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One value of a row: a quoted string, a number, TRUE, FALSE, NULL, or a sign and a number.
bool is_literal(Tokens value) {
    // A function call such as NOW() is several tokens and so fails here. The sign in -5 is a token
    // of its own, which is why a value may have two.
    if (value.size() == 1)
        return is_quoted_literal(value[0]) || is_finite_number(value[0]) || same_word(value[0], "TRUE") ||
               same_word(value[0], "FALSE") || same_word(value[0], "NULL");
    return value.size() == 2 && (value[0] == "+" || value[0] == "-") && is_finite_number(value[1]);
}

// The values of one row group, between its parentheses; an empty value is no literal.
Result<void> check_row(Tokens row) {
    std::size_t start = 0;
    // Runs one step past the last token so that the final value, which no comma follows, is
    // checked as well. An empty row or a trailing comma, as in (1,), leaves an empty span, which
    // is_literal refuses.
    for (std::size_t i = 0; i <= row.size(); ++i) {
        if (i < row.size() && row[i] != ",") continue;
        if (!is_literal(row.subspan(start, i - start))) return Err{std::string(kLiteral)};
        start = i + 1;
    }
    return {};
}

// The column list "(" ... ")" at `at`; gives the index after it.
Result<std::size_t> check_columns(Tokens tokens, std::size_t at) {
    auto close = closing_paren(tokens, at);
    if (!close) return Err{std::move(close).error()};
    Tokens inside = tokens.subspan(at + 1, *close - at - 1);
    if (inside.empty()) return Err{std::string("expected column name")};
    // Names and commas must alternate. The flag is false after a name, so if it is still true
    // after the loop, the list ended in a comma.
    bool want_name = true;
    for (Token token : inside) {
        if (want_name) {
            if (token == "," || token == "(" || token == ")") return Err{std::string("expected column name")};
            if (!simple_identifier(token)) return Err{std::string("use a simple identifier")};
        } else if (token != ",") {
            return Err{std::string("expected column name")};
        }
        want_name = !want_name;
    }
    if (want_name) return Err{std::string("expected column name")};
    return *close + 1;
}

Result<void> check_rows(Tokens tokens, std::size_t at) {
    while (true) {
        if (at >= tokens.size() || tokens[at] != "(") return Err{std::string(kLiteral)};
        auto close = closing_paren(tokens, at);
        if (!close) return Err{std::move(close).error()};
        if (auto row = check_row(tokens.subspan(at + 1, *close - at - 1)); !row) return row;
        at = *close + 1;
        // The statement may end only right after a row group. Text such as ON DUPLICATE KEY UPDATE
        // is refused instead of being copied untranslated.
        if (at == tokens.size()) return {};
        if (tokens[at] != ",") return Err{std::string("unexpected text after VALUES")};
        ++at;
    }
}

Result<Translation> fast_insert(std::string_view text, Tokens tokens) {
    const bool replace = same_word(tokens[0], "REPLACE");
    std::size_t at = 1;
    bool ignore = false;
    // IGNORE is looked for only after INSERT; after REPLACE the word would be read as the table
    // name.
    if (!replace && at < tokens.size() && same_word(tokens[at], "IGNORE")) {
        ignore = true;
        ++at;
    }
    if (at < tokens.size() && same_word(tokens[at], "INTO")) ++at;
    if (at >= tokens.size()) return Err{std::string("expected table")};
    const std::size_t table = at;
    if (!simple_identifier(tokens[at])) return Err{std::string("use a simple identifier")};
    ++at;
    if (at < tokens.size() && tokens[at] == "(") {
        auto after = check_columns(tokens, at);
        if (!after) return Err{std::move(after).error()};
        at = *after;
    }
    if (at >= tokens.size() || !same_word(tokens[at], "VALUES")) return Err{std::string("export literal VALUES only")};
    if (auto rows = check_rows(tokens, at + 1); !rows) return Err{std::move(rows).error()};

    std::string sql;
    sql.reserve(text.size() + 32);
    sql = replace ? "REPLACE INTO" : ignore ? "INSERT OR IGNORE INTO" : "INSERT INTO";
    // Copying starts at the table name, since the words before it were replaced by one of the
    // three openings above. INSERT IGNORE t VALUES (1) becomes INSERT OR IGNORE INTO t VALUES ( 1
    // ).
    for (std::size_t i = table; i < tokens.size(); ++i) {
        sql += ' ';
        // Three outcomes: an error stops the translation, a returned text replaces the token, and
        // an empty result means that the token is copied unchanged.
        auto literal = sqlite_literal(tokens[i]);
        if (!literal) return Err{std::move(literal).error()};
        if (*literal)
            sql += **literal;
        else
            sql += tokens[i];
    }
    Translation translation;
    translation.statements.push_back(std::move(sql));
    return translation;
}

}  // namespace

bool is_finite_number(Token token) {
    // from_chars also accepts "inf", "nan" and a leading minus, so the first character must be a
    // digit or a dot.
    if (token.empty() || !(is_digit(token[0]) || token[0] == '.')) return false;
    double value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The whole token must be consumed: "0x1F" stops after the 0 and is refused, and so is
    // "1e999", which is out of range for a double.
    return error == std::errc() && end == token.data() + token.size() && std::isfinite(value);
}

Result<Translation> dump_statement(std::string_view text) {
    // Comes before tokenizing, so an oversized text costs no token list.
    if (text.size() > kDumpStatementBytes || text.find('\0') != std::string_view::npos)
        return Err{std::string("oversized import")};
    auto tokens = tokenize(text);
    if (!tokens) return Err{std::move(tokens).error()};
    if (!same_word((*tokens)[0], "INSERT") && !same_word((*tokens)[0], "REPLACE")) {
        // The token limit applies to this route only; a bulk insert may hold more tokens, bounded
        // by the byte limit.
        if (tokens->size() > kDumpDefinitionTokens) return Err{std::string("split oversized table definition")};
        return mysql_statement(text, kDumpStatementBytes);
    }
    return fast_insert(text, *tokens);
}

}  // namespace tavo::translate
