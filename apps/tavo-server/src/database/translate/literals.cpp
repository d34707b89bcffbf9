/*
 * Rewrites string literals token by token into SQLite's quoting and adds the ESCAPE clause that
 * LIKE patterns need. rewrite_literals walks the tokens, lets check_pattern refuse the LIKE
 * patterns it can't complete, converts each token with sqlite_literal and puts the clause after a
 * pattern where needed. The rewritten texts are stored beside the tokens that point at them, so
 * both must stay together.
 */
#include "database/translate/literals.hpp"

namespace tavo::translate {
namespace {

// One token that holds the whole clause; as a constant it outlives any token list it is put in.
constexpr std::string_view kEscape = "ESCAPE '\\'";

bool holds_backslash(Token token) { return token.find('\\') != Token::npos; }

// A LIKE pattern whose backslashes MySQL reads as escapes, which SQLite reads
// the same way only with an ESCAPE clause.
bool escapable_pattern(Token token) {
    // The value of a bound parameter isn't known here, so it counts as a pattern that may hold a
    // backslash.
    return (is_quoted_literal(token) && holds_backslash(token)) || is_parameter(token);
}

// The checks made at a LIKE token on the pattern that follows it.
Result<void> check_pattern(Tokens tokens, std::size_t like) {
    // The caller has made sure that a token follows LIKE.
    const std::size_t next = like + 1;
    // The clause is added right after the pattern, which would put it between the pattern and its
    // COLLATE.
    const bool collated = next + 1 < tokens.size() && same_word(tokens[next + 1], "COLLATE");
    if (collated && escapable_pattern(tokens[next])) {
        return Err{std::string("use explicit ESCAPE with a collated pattern")};
    }
    // The size of the list stands for "no group". A group is either a parenthesis right after LIKE
    // or the arguments of a call such as CONCAT(...).
    std::size_t group = tokens.size();
    if (tokens[next] == "(") {
        group = next;
    } else if (next + 1 < tokens.size() && tokens[next + 1] == "(") {
        group = next + 1;
    }
    if (group == tokens.size()) return {};
    auto close = closing_paren(tokens, group);
    if (!close) return Err{std::move(close).error()};
    if (*close + 1 < tokens.size() && same_word(tokens[*close + 1], "ESCAPE")) return {};
    for (std::size_t i = group + 1; i < *close; ++i) {
        if (holds_backslash(tokens[i])) return Err{std::string("use explicit ESCAPE with a computed pattern")};
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> sqlite_literal(Token token) {
    if (!is_quoted_literal(token) || (token[0] == '\'' && !holds_backslash(token))) {
        return std::optional<std::string>();
    }
    const char quote = token[0];
    if (token.size() < 2 || token.back() != quote) return Err{std::string("unpaired string delimiter")};
    const Token inner = token.substr(1, token.size() - 2);
    std::string text = "'";
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == quote) {
            // Inside a literal its own quote must be doubled, and the pair stands for one
            // character: "say ""hi""" becomes 'say "hi"'.
            if (i + 1 >= inner.size() || inner[i + 1] != quote) return Err{std::string("unpaired string delimiter")};
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= inner.size()) return Err{std::string("unsupported MySQL string escape")};
            c = inner[++i];
            switch (c) {
            case '"':
            case '\'':
            case '\\':
                break;
            case '%':
            case '_':
                // Keeps the backslash, so that 'a\_b' still matches a plain underscore under the
                // ESCAPE clause; the other escapes lose it.
                text += '\\';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            default:
                return Err{std::string("unsupported MySQL string escape")};
            }
        }
        text += c;
        // Whatever way a single quote came in, it has to be doubled in the result: "it's" becomes
        // 'it''s'.
        if (c == '\'') text += '\'';
    }
    text += '\'';
    return std::optional<std::string>(std::move(text));
}

Result<RewrittenTokens> rewrite_literals(Tokens tokens) {
    RewrittenTokens out;
    out.tokens.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (same_word(tokens[i], "LIKE") && i + 1 < tokens.size()) {
            if (auto checked = check_pattern(tokens, i); !checked) return Err{std::move(checked).error()};
        }
        auto literal = sqlite_literal(tokens[i]);
        if (!literal) return Err{std::move(literal).error()};
        if (*literal) {
            // The token is a view of the stored string. A deque doesn't move its elements when it
            // grows at the end, so earlier views stay valid; a vector would break them.
            out.tokens.push_back(out.texts.emplace_back(std::move(**literal)));
        } else {
            out.tokens.push_back(tokens[i]);
        }
        // Neighbours are looked up in the input, as the output may already hold extra ESCAPE
        // tokens and its indexes no longer match.
        const bool after_like = i > 0 && same_word(tokens[i - 1], "LIKE");
        const bool escaped = i + 1 < tokens.size() && same_word(tokens[i + 1], "ESCAPE");
        if (after_like && !escaped && escapable_pattern(tokens[i])) out.tokens.push_back(kEscape);
    }
    return out;
}

}  // namespace tavo::translate
