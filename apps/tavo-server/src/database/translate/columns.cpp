/*
 * Rewrites MySQL column definitions and index column lists, given as tokens, into SQLite text.
 * column_definition first settles the type through column_type, then walks the attributes: some
 * change the type text, some only set a flag, some are dropped, and what is left goes through
 * expression. The key clause is written last, when it is known whether both PRIMARY KEY and
 * AUTO_INCREMENT were present, since MySQL allows them in either order. What has no mapping here
 * is either refused with a hint or passed on in the attributes.
 */
#include "database/translate/columns.hpp"

#include <cstdint>
#include <string_view>

#include "database/translate/expression.hpp"
#include "database/translate/typed.hpp"
#include "base/text.hpp"

namespace tavo::translate {
namespace {

// base_type and the ENUM branch write this exact text and apply_collation searches for it, so the
// three must keep the same spelling.
constexpr std::string_view kNocase = "COLLATE NOCASE";

Result<std::string> refuse(std::string_view text) { return Err{std::string(text)}; }

// A decimal number that fits in 32 bits. (A leading "+" is a token of its own.)
std::optional<std::uint32_t> width(Token token) {
    auto number = typed::parse_digits(token);
    if (!number || *number > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Expects the word in upper case, as column_definition passes it, because the comparisons are
// exact.
std::optional<std::string> base_type(std::string_view word) {
    for (std::string_view integer : {"INT", "INTEGER", "BIGINT", "SMALLINT", "MEDIUMINT", "TINYINT"}) {
        if (word == integer) return "INTEGER";
    }
    if (word == "BOOL" || word == "BOOLEAN") return "BOOLEAN";
    if (word == "REAL" || word == "FLOAT" || word == "DOUBLE") return "REAL";
    if (word == "DECIMAL" || word == "NUMERIC") return "NUMERIC";
    for (std::string_view text : {"CHAR", "VARCHAR", "TEXT", "TINYTEXT", "MEDIUMTEXT", "LONGTEXT", "DATE", "JSON"}) {
        if (word == text) return std::string(kNocase).insert(0, "TEXT ");
    }
    // The added TEXT gives the column text affinity; DATETIME alone would get numeric affinity
    // under SQLite's rules. The original word stays readable in the declared type.
    if (word == "DATETIME" || word == "TIMESTAMP") return std::string(word) + " TEXT";
    return std::nullopt;
}

// The type text from the type word and its parenthesised arguments.
Result<std::string> column_type(Token name, std::string_view word, std::optional<Tokens> args) {
    if (word == "ENUM") {
        constexpr std::string_view kChoices = "use ENUM with literal choices";
        if (!args) return refuse(kChoices);
        auto items = split_list(*args);
        if (!items) return Err{std::move(items).error()};
        for (auto item : *items) {
            // Each choice must be one quoted token, because the list is copied as it stands into
            // the CHECK.
            if (item.size() != 1 || item[0].empty() || item[0][0] != '\'') return refuse(kChoices);
        }
        return std::string("TEXT COLLATE NOCASE CHECK (") + std::string(name) + " IN (" + join(*args) + "))";
    }
    auto type = base_type(word);
    if (!type) return refuse("use INTEGER, TEXT, REAL or NUMERIC");
    if (args) {
        // Widths are checked but then dropped: VARCHAR(50) becomes TEXT COLLATE NOCASE and
        // DECIMAL(10,2) becomes NUMERIC, with no limit on length or digits.
        for (auto arg : *args) {
            if (arg != "," && !width(arg)) return refuse("use a numeric column width");
        }
        // TINYINT(1) is MySQL's boolean; the typed read knows it by that name.
        if (word == "TINYINT" && args->size() == 1 && width((*args)[0]) == 1u) return std::string("TINYINT(1)");
    }
    return std::move(*type);
}

// The character set or collation after COLLATE, CHARSET or CHARACTER SET.
Result<void> apply_collation(std::string_view name, std::string& type) {
    // The name may come quoted, as in COLLATE 'utf8mb4_bin'; the size test keeps a lone quote from
    // being cut.
    if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
    const std::string lower = norv_net::text::lower_ascii(name);
    if (lower == "binary" || ends_with(lower, "_bin")) {
        // Swaps the default NOCASE for BINARY, so VARCHAR(20) COLLATE utf8mb4_bin ends as TEXT
        // COLLATE BINARY. A type without a collation, such as INTEGER, is left unchanged.
        if (auto at = type.find(kNocase); at != std::string::npos) type.replace(at, kNocase.size(), "COLLATE BINARY");
        return {};
    }
    if (lower == "nocase" || ends_with(lower, "_ci") || lower == "utf8mb4" || lower == "latin1" || lower == "utf8") {
        // Nothing to change: text types already carry NOCASE, the counterpart here of MySQL's _ci
        // collations. It folds ASCII letters only.
        return {};
    }
    return Err{std::string("use a supported UTF-8 collation")};
}

}  // namespace

Result<std::string> column_definition(Tokens definition, TranslationNotes& notes) {
    if (definition.size() < 2) return refuse("give the column a type");
    const Token name = definition[0];
    const std::string word = ascii_upper(definition[1]);
    std::size_t i = 2;
    std::optional<Tokens> args;
    if (i < definition.size() && definition[i] == "(") {
        auto close = closing_paren(definition, i);
        if (!close) return Err{std::move(close).error()};
        // The span excludes both parentheses. An absent list stays nullopt, which column_type
        // tells apart from a list that is present.
        args = definition.subspan(i + 1, *close - i - 1);
        i = *close + 1;
    }
    auto type = column_type(name, word, args);
    if (!type) return type;

    bool primary = false;
    bool auto_increment = false;
    std::vector<Token> rest;
    while (i < definition.size()) {
        const Token token = definition[i];
        const bool has_next = i + 1 < definition.size();
        // A group is copied whole, so words inside a CHECK or a DEFAULT expression, such as
        // UNSIGNED in a CAST, are not taken for column attributes.
        if (token == "(") {
            auto close = closing_paren(definition, i);
            if (!close) return Err{std::move(close).error()};
            rest.insert(rest.end(), definition.begin() + i, definition.begin() + *close + 1);
            i = *close + 1;
        } else if (same_word(token, "ON") && has_next && same_word(definition[i + 1], "UPDATE")) {
            i += 2;
            // Only the current time is accepted here, with or without "()". ON UPDATE CASCADE is
            // refused too, while ON DELETE falls through to the copied attributes.
            if (i >= definition.size() || !same_word(definition[i], "CURRENT_TIMESTAMP")) {
                return refuse("set updated time in UPDATE explicitly");
            }
            ++i;
            if (i < definition.size() && definition[i] == "(") {
                if (i + 1 >= definition.size() || definition[i + 1] != ")") {
                    return refuse("use CURRENT_TIMESTAMP without precision");
                }
                i += 2;
            }
            notes.on_update_timestamp = true;
        } else if (same_word(token, "PRIMARY") && has_next && same_word(definition[i + 1], "KEY")) {
            // Only noted here, because SQLite wants AUTOINCREMENT directly after PRIMARY KEY,
            // while MySQL lets other attributes stand between them.
            primary = true;
            i += 2;
        } else if (same_word(token, "COMMENT") && has_next && definition[i + 1].starts_with('\'')) {
            i += 2;
        } else if (same_word(token, "COLLATE") || same_word(token, "CHARSET") || same_word(token, "CHARACTER")) {
            ++i;
            // CHARACTER SET is two words where CHARSET is one; an optional "=" may follow any of
            // the three forms.
            if (same_word(token, "CHARACTER") && i < definition.size() && same_word(definition[i], "SET")) ++i;
            if (i < definition.size() && definition[i] == "=") ++i;
            if (i >= definition.size()) return refuse("missing collation");
            if (auto applied = apply_collation(definition[i], *type); !applied) return Err{applied.error()};
            ++i;
        } else if (same_word(token, "UNSIGNED") && (*type == "REAL" || *type == "INTEGER" || *type == "NUMERIC" ||
                                                    *type == "BOOLEAN" || *type == "TINYINT(1)")) {
            *type += " CHECK (" + std::string(name) + " >= 0)";
            ++i;
        } else if (same_word(token, "AUTO_INCREMENT")) {
            auto_increment = true;
            ++i;
        } else {
            // Attributes with no rule of their own, such as NOT NULL, DEFAULT or UNIQUE, keep
            // their order and are rewritten together by expression below.
            rest.push_back(token);
            ++i;
        }
    }

    std::string suffix;
    // Tested as a prefix because UNSIGNED may have added a CHECK by now: "INTEGER CHECK (n >= 0)"
    // must still count as an integer.
    const bool integer = type->starts_with("INTEGER");
    if (auto_increment) {
        // SQLite accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY. BIGINT passes because
        // base_type turned it into INTEGER; TINYINT(1) does not.
        if (!primary || !integer) return refuse("use a single INTEGER PRIMARY KEY for AUTO_INCREMENT");
        suffix = " PRIMARY KEY AUTOINCREMENT";
    } else {
        // Only an AUTO_INCREMENT key may become SQLite's row number, which
        // fills itself in; INT keeps every other integer key a plain column.
        if (integer) type->replace(0, 7, "INT");
        // NOT NULL is spelled out because SQLite, unlike MySQL, lets a primary key other than the
        // row number hold NULL.
        if (primary) suffix = " PRIMARY KEY NOT NULL";
    }
    auto attributes = expression(rest);
    if (!attributes) return attributes;
    // Example: id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY gives "id INTEGER CHECK (id >= 0)
    // PRIMARY KEY AUTOINCREMENT", followed by the space that comes before an empty attribute list.
    return std::string(name) + " " + *type + suffix + " " + *attributes;
}

Result<std::string> index_columns(Tokens columns, bool unique) {
    auto items = split_list(columns);
    if (!items) return Err{std::move(items).error()};
    std::string text;
    for (auto item : *items) {
        if (auto name = simple_identifier(item[0]); !name) return Err{std::move(name).error()};
        std::size_t i = 1;
        if (i < item.size() && item[i] == "(") {
            // Dropping the prefix from a plain index leaves query results alone, but in a unique
            // one it changes what is a duplicate: under name(3), 'abcd' and 'abce' collide, while
            // on the whole column they do not.
            if (unique) return refuse("remove prefix lengths from UNIQUE indexes");
            auto prefix = i + 1 < item.size() ? width(item[i + 1]) : std::nullopt;
            if (i + 2 >= item.size() || !prefix || *prefix == 0 || item[i + 2] != ")") {
                return refuse("use a positive index prefix");
            }
            i += 3;
        }
        const bool ordered = i < item.size() && (same_word(item[i], "ASC") || same_word(item[i], "DESC"));
        // At most one token, the ASC or DESC, may be left. For name(10) DESC, i is 4 of 5 tokens
        // here, and the text becomes "name DESC".
        if (item.size() - i > (ordered ? 1u : 0u)) return refuse("use plain indexed columns");
        if (!text.empty()) text += ", ";
        text += item[0];
        if (ordered) {
            text += ' ';
            text += item[i];
        }
    }
    return text;
}

bool has_auto_increment(Tokens item) {
    for (auto token : item) {
        if (same_word(token, "AUTO_INCREMENT")) return true;
    }
    return false;
}

std::vector<Token> auto_increment_columns(std::span<const Tokens> items) {
    std::vector<Token> columns;
    for (auto item : items) {
        if (has_auto_increment(item)) columns.push_back(item[0]);
    }
    return columns;
}

}  // namespace tavo::translate
