/*
 * Recognises the shapes of exported changes that can be folded, keeping no state between calls.
 * The cheap tests look only at leading words. The full checks, `check_exported_key` and
 * `auto_increment_signature`, move an index past each optional part they know and refuse whatever
 * is left, so that an option they don't know ends in an error and isn't silently lost.
 */
#include "database/dump_ddl/checks.hpp"

#include <charconv>
#include <cstdint>

#include "base/text.hpp"
#include "database/translate/expression.hpp"

namespace tavo::dump_ddl {

using translate::same_word;
using translate::words_at;

namespace {

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A positive decimal number that fits in 32 bits; a leading "+" allowed.
bool is_width(std::string_view token) {
    // from_chars takes no "+" of its own, so the sign is cut off first.
    if (!token.empty() && token[0] == '+') token.remove_prefix(1);
    if (token.empty()) return false;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The end is compared because from_chars stops quietly at the first byte that isn't a digit:
    // "11x" would otherwise pass as 11.
    return error == std::errc() && end == token.data() + token.size() && value > 0;
}

// "(", a width, ")" from `at`.
bool width_at(Tokens tokens, std::size_t at) {
    // `at` must not be past the end, or the unsigned subtraction wraps round; both callers have
    // already read the token at `at`.
    return tokens.size() - at >= 3 && tokens[at] == "(" && is_width(tokens[at + 1]) && tokens[at + 2] == ")";
}

}  // namespace

std::size_t name_index(Tokens tokens) {
    // The index may lie past the end, as for a bare CREATE TABLE; `folded_name` tests for that.
    return tokens.size() > 4 && words_at(tokens, 2, {"IF", "NOT", "EXISTS"}) ? 5 : 2;
}

// Works on the raw text, so that a long statement of row data needn't be cut into tokens. It
// compares prefixes only, and "DROPS" passes too; callers check the whole words afterwards.
bool starts_with_ddl(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && is_space(text[at]))
        ++at;
    for (std::string_view word : {"CREATE", "ALTER", "DROP"})
        if (text.size() - at >= word.size() && same_word(text.substr(at, word.size()), word)) return true;
    return false;
}

bool is_exported_key(Tokens change) {
    return words_at(change, 0, {"ADD", "PRIMARY", "KEY"}) || words_at(change, 0, {"ADD", "KEY"}) ||
           words_at(change, 0, {"ADD", "INDEX"}) || words_at(change, 0, {"ADD", "UNIQUE", "KEY"}) ||
           words_at(change, 0, {"ADD", "UNIQUE", "INDEX"});
}

bool is_foldable_change(Tokens change) {
    return is_exported_key(change) ||
           (!change.empty() && (same_word(change[0], "MODIFY") || same_word(change[0], "AUTO_INCREMENT")));
}

Result<std::string> folded_name(Tokens tokens, std::size_t at) {
    if (at >= tokens.size()) return Err{std::string("missing table or column")};
    auto name = translate::simple_identifier(tokens[at]);
    if (!name) return Err{std::string("use a simple identifier")};
    return norv_net::text::lower_ascii(*name);
}

Result<std::string> auto_increment_signature(Tokens definition) {
    if (definition.size() < 2) return Err{std::string("missing integer type")};
    // Token 0 is the column name, so the type stands at 1.
    bool integer = false;
    for (std::string_view type : {"INT", "INTEGER", "BIGINT", "TINYINT", "SMALLINT", "MEDIUMINT"})
        integer = integer || same_word(definition[1], type);
    if (!integer) return Err{std::string("only integer AUTO_INCREMENT exports can be folded")};
    std::size_t at = 2;
    if (at < definition.size() && definition[at] == "(") {
        if (!width_at(definition, at)) return Err{std::string("invalid integer width")};
        at += 3;
    }
    if (at < definition.size() && same_word(definition[at], "UNSIGNED")) ++at;
    if (words_at(definition, at, {"NOT", "NULL"})) at += 2;
    if (at != definition.size()) return Err{std::string("unsupported change to AUTO_INCREMENT column")};
    // The signature is the type as written, in upper case: int(11) and INT(11) agree, while INT
    // and INTEGER, or INT and INT(11), differ.
    return translate::ascii_upper(translate::join(definition.subspan(1)));
}

Result<void> check_exported_key(Tokens key) {
    const bool primary = words_at(key, 0, {"PRIMARY", "KEY"});
    const bool unique = !key.empty() && same_word(key[0], "UNIQUE");
    // Where the opening parenthesis must stand: KEY k ( and PRIMARY KEY ( have it at 2, UNIQUE KEY
    // k ( at 3. The index name is the token before it, which a primary key doesn't have.
    const std::size_t open = unique ? 3 : 2;
    if (!primary)
        if (auto name = folded_name(key, open - 1); !name) return Err{std::move(name).error()};
    auto close = translate::closing_paren(key, open);
    if (!close) return Err{std::move(close).error()};
    // Tokens behind the closing parenthesis: either none or just USING BTREE.
    const std::size_t after = key.size() - *close - 1;
    if (after != 0 && !(after == 2 && words_at(key, *close + 1, {"USING", "BTREE"})))
        return Err{std::string("unsupported trailing index options")};
    auto columns = translate::split_list(key.subspan(open + 1, *close - open - 1));
    if (!columns) return Err{std::move(columns).error()};
    for (Tokens column : *columns) {
        if (auto name = folded_name(column, 0); !name) return Err{std::move(name).error()};
        std::size_t at = 1;
        // A prefix such as name(10) is stepped over in a plain index only. In a primary or unique
        // key it ends in the error below, since uniqueness of a prefix is a different rule from
        // uniqueness of the whole value.
        if (!primary && !unique && at < column.size() && column[at] == "(") {
            if (!width_at(column, at)) return Err{std::string("invalid index prefix")};
            at += 3;
        }
        if (at < column.size() && (same_word(column[at], "ASC") || same_word(column[at], "DESC"))) ++at;
        if (at != column.size()) return Err{std::string("unsupported index column expression")};
    }
    return {};
}

}  // namespace tavo::dump_ddl
