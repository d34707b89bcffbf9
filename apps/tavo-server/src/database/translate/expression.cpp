/*
 * Rewrites a run of MySQL tokens as SQLite text in one pass from left to right. At each position
 * expression tries the multi-word clauses, then a DIV, then a call to a known function, and
 * otherwise copies the token. The function helpers call expression again for their arguments, so
 * nested calls are rewritten from the inside out. The update_clause flag travels down with them,
 * because VALUES(x) means a column of the new row only after ON DUPLICATE KEY UPDATE. The name
 * helpers at the end check identifiers and build index names.
 */
#include "database/translate/expression.hpp"

#include <cctype>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace tavo::translate {
namespace {

constexpr std::string_view kTimestampOrRandom = "use SQLite timestamp or random functions";
constexpr std::string_view kDatetime = "use datetime(value, modifier)";

Result<std::string> refuse(std::string_view text) { return Err{std::string(text)}; }

// Puts fixed SQL around the rewritten tokens. An argument list can be passed whole, because
// expression copies its commas.
Result<std::string> wrapped(std::string_view before, Tokens tokens, bool update_clause, std::string_view after) {
    auto inner = expression(tokens, update_clause);
    if (!inner) return inner;
    return std::string(before) + *inner + std::string(after);
}

// DATE_ADD and DATE_SUB: a value, and INTERVAL with one amount and one unit.
// Months and years go through tavo_add_months, which clamps to the end of the
// month as MySQL does; SQLite's own modifiers roll over into the next month.
// Days to seconds go through tavo_add_seconds, which keeps a date a date:
// datetime() would make every DATE column value a DATETIME.
Result<std::string> date_add(Tokens args, bool subtract, bool update_clause) {
    if (args.empty()) return refuse(kDatetime);
    auto items = split_list(args);
    if (!items) return Err{std::move(items).error()};
    if (items->size() != 2) return refuse(kDatetime);
    const Tokens interval = (*items)[1];
    // The amount must be a single token, so INTERVAL 2 DAY passes, while INTERVAL -2 DAY and
    // INTERVAL (a + b) DAY are refused.
    if (interval.size() != 3 || !same_word(interval[0], "INTERVAL")) return refuse(kDatetime);
    const std::string unit = norv_net::text::lower_ascii(interval[2]);
    const bool months = unit == "month" || unit == "year";
    if (!months && unit != "day" && unit != "hour" && unit != "minute" && unit != "second") {
        return refuse("use a supported datetime modifier");
    }
    auto value = expression((*items)[0], update_clause);
    if (!value) return value;
    // The parentheses keep the sign with the amount: DATE_SUB(d, INTERVAL 2 YEAR) becomes
    // tavo_add_months(d, (-(2)) * 12), and with 3 HOUR it becomes tavo_add_seconds(d, (-(3)),
    // 3600).
    const std::string amount = std::string(subtract ? "(-(" : "((") + std::string(interval[1]) + "))";
    if (months) return "tavo_add_months(" + *value + ", " + amount + (unit == "year" ? " * 12)" : ")");
    const char* seconds = unit == "day" ? "86400" : unit == "hour" ? "3600" : unit == "minute" ? "60" : "1";
    return "tavo_add_seconds(" + *value + ", " + amount + ", " + seconds + ")";
}

Result<std::string> concat(Tokens args, bool update_clause) {
    auto items = split_list(args);
    if (!items) return Err{std::move(items).error()};
    // Each argument gets its own parentheses because || binds tighter than + or a comparison.
    // CONCAT(a, b) becomes (CAST((a) || (b) AS TEXT)), and the cast makes the result text even for
    // a single number.
    std::string text = "(CAST((";
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto item = expression((*items)[i], update_clause);
        if (!item) return item;
        if (i > 0) text += ") || (";
        text += *item;
    }
    return text + ") AS TEXT))";
}

Result<std::string> json_unquote(Tokens args, bool update_clause) {
    constexpr std::string_view kOneValue = "JSON_UNQUOTE needs one value";
    if (args.empty()) return refuse(kOneValue);
    auto items = split_list(args);
    if (!items) return Err{std::move(items).error()};
    if (items->size() != 1) return refuse(kOneValue);
    if (args.size() >= 3 && same_word(args[0], "JSON_EXTRACT") && args[1] == "(") {
        auto close = closing_paren(args, 1);
        // SQLite's json_extract already returns a JSON string without its quotes, so a cast is
        // enough. The call must fill the whole argument, hence the test that its closing
        // parenthesis is the last token.
        if (close && *close == args.size() - 1) return wrapped("CAST((", args, update_clause, ") AS TEXT)");
    }
    // json_valid is asked first because json_type fails on text that is not JSON. So "a" in quotes
    // gives a, while plain abc and [1] come back as text. The inner SELECT names the argument v,
    // so it is written only once and a ? in it remains one parameter.
    return wrapped(
        "(SELECT CASE WHEN json_valid(v) THEN CASE WHEN json_type(v)='text' THEN json_extract(v,'$') ELSE "
        "CAST(v AS TEXT) END ELSE CAST(v AS TEXT) END FROM (SELECT (",
        args, update_clause, ") AS v))");
}

// CAST(v AS SIGNED|UNSIGNED [INTEGER]): MySQL rounds a number to the nearest
// integer and reads a text's leading integer; SQLite's CAST AS INTEGER
// truncates, and "SIGNED" alone would not even convert. Other types pass.
Result<std::string> cast(Tokens args, bool update_clause) {
    std::optional<std::size_t> as;
    int depth = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "(") ++depth;
        if (args[i] == ")") --depth;
        // Only an AS outside parentheses belongs to this CAST; one from a nested CAST sits at
        // depth 1 or more.
        if (depth == 0 && same_word(args[i], "AS")) as = i;
    }
    // Without an AS the type is empty, type_size is 0, and the size test below keeps args[type_at]
    // from being read past the end.
    const std::size_t type_at = as ? *as + 1 : args.size();
    const std::size_t type_size = args.size() - type_at;
    const bool integer = type_size >= 1 && type_size <= 2 &&
                         (same_word(args[type_at], "SIGNED") || same_word(args[type_at], "UNSIGNED")) &&
                         (type_size == 1 || same_word(args[type_at + 1], "INTEGER") ||
                          same_word(args[type_at + 1], "INT"));
    if (!integer) return wrapped("CAST(", args, update_clause, ")");
    // CAST(2.5 AS SIGNED) gives 3 through round, where a bare cast would give 2; the text '12abc'
    // takes the other branch and gives 12.
    return wrapped(
        "(SELECT CASE WHEN typeof(v) IN ('integer','real') THEN CAST(round(v) AS INTEGER) ELSE CAST(v AS INTEGER) "
        "END FROM (SELECT (",
        args.first(*as), update_clause, ") AS v))");
}

// The functions rewritten here; any other name is written as it stands.
bool rewritten_function(Token name, bool update_clause) {
    // Keep this list in step with function_call: a name that is listed here but has no branch
    // there ends in its last line, the refusal meant for LAST_INSERT_ID.
    for (std::string_view known :
         {"IF", "NOW", "CURRENT_TIMESTAMP", "CURDATE", "CURRENT_DATE", "RAND", "UNIX_TIMESTAMP", "CONCAT", "DATE_ADD",
          "DATE_SUB", "JSON_UNQUOTE", "LAST_INSERT_ID", "CAST", "LENGTH", "OCTET_LENGTH", "CHAR_LENGTH",
          "CHARACTER_LENGTH"}) {
        if (same_word(name, known)) return true;
    }
    // Outside an update clause, VALUES followed by a parenthesis opens a row list and must be
    // copied as it stands.
    return update_clause && same_word(name, "VALUES");
}

// The call of one of those functions with these arguments as SQLite text.
Result<std::string> function_call(Token name, Tokens args, bool update_clause) {
    auto without_args = [&](std::string_view text) -> Result<std::string> {
        // NOW(3) or RAND(5) is refused, since the SQLite text has no place for a precision or a
        // seed.
        if (!args.empty()) return refuse(kTimestampOrRandom);
        return std::string(text);
    };
    if (same_word(name, "IF")) return wrapped("iif(", args, update_clause, ")");
    if (same_word(name, "NOW") || same_word(name, "CURRENT_TIMESTAMP")) return without_args("CURRENT_TIMESTAMP");
    if (same_word(name, "CURDATE") || same_word(name, "CURRENT_DATE")) return without_args("CURRENT_DATE");
    // The mask is 2^53 - 1 and keeps the low 53 bits, which also removes the sign. Divided by 2^53
    // this gives a value from 0 up to but not including 1, and a double holds each step exactly.
    if (same_word(name, "RAND")) return without_args("((random() & 9007199254740991) / 9007199254740992.0)");
    if (same_word(name, "UNIX_TIMESTAMP")) return wrapped("unixepoch(", args, update_clause, ")");
    if (same_word(name, "CONCAT")) return concat(args, update_clause);
    if (same_word(name, "VALUES")) {
        if (args.size() != 1) return refuse(kTimestampOrRandom);
        // SQLite's name for the row that could not be inserted is excluded, so VALUES(price)
        // becomes excluded.price. A single token is required because it must be a column name.
        return "excluded." + std::string(args[0]);
    }
    if (same_word(name, "DATE_ADD")) return date_add(args, false, update_clause);
    if (same_word(name, "DATE_SUB")) return date_add(args, true, update_clause);
    if (same_word(name, "JSON_UNQUOTE")) return json_unquote(args, update_clause);
    if (same_word(name, "CAST")) return cast(args, update_clause);
    // MySQL's LENGTH counts bytes, SQLite's length characters.
    if (same_word(name, "LENGTH") || same_word(name, "OCTET_LENGTH")) {
        return wrapped("length(CAST((", args, update_clause, ") AS BLOB))");
    }
    if (same_word(name, "CHAR_LENGTH") || same_word(name, "CHARACTER_LENGTH")) {
        return wrapped("length(", args, update_clause, ")");
    }
    return refuse("use MySQL.insert for the inserted id");
}

// Whether `name (` calls a function: a name, not a word of the statement
// ("WHERE (", "IN (") or an operator ("= (").
bool calls(Token name) {
    // The cast to unsigned char is needed because isalpha is undefined for negative values, which
    // bytes above 127 may be.
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_' || name[0] == '`')) {
        return false;
    }
    for (std::string_view word : {"SELECT", "WHERE", "AND", "OR", "NOT", "ON", "SET", "VALUES", "VALUE", "IN", "BY",
                                  "HAVING", "WHEN", "THEN", "ELSE", "CASE", "LIMIT", "OFFSET", "AS", "FROM", "JOIN",
                                  "EXISTS", "ANY", "ALL", "DISTINCT", "INTO", "WITH", "UNION", "BETWEEN", "LIKE",
                                  "IS", "XOR", "DIV", "MOD", "RETURNING"}) {
        if (same_word(name, word)) return false;
    }
    return true;
}

// Past the operand starting at `at`: one token, or a call or a group with its parentheses.
Result<std::size_t> operand_end(Tokens tokens, std::size_t at) {
    std::size_t open = tokens[at] == "(" ? at : at + 1;
    // A lone token ends right after itself. For WHERE (a) the parenthesis is not part of the
    // operand, because calls refuses WHERE, while for f(a) the end lies past the closing one.
    if (open >= tokens.size() || tokens[open] != "(" || (open != at && !calls(tokens[at]))) return at + 1;
    auto close = closing_paren(tokens, open);
    if (!close) return close;
    return *close + 1;
}

}  // namespace

Result<std::string> expression(Tokens tokens, bool update_clause, std::vector<std::size_t>* places) {
    std::string text;
    if (places) places->assign(tokens.size() + 1, std::string::npos);
    std::size_t i = 0;
    auto emit = [&](std::string_view piece) {
        if (!text.empty()) text += ' ';
        // Records where the text of token i starts, so emit must run before i moves on. Tokens
        // swallowed by an earlier piece, such as function arguments, keep npos.
        if (places) (*places)[i] = text.size();
        text += piece;
    };
    while (i < tokens.size()) {
        if (words_at(tokens, i, {"ON", "DUPLICATE", "KEY", "UPDATE"})) {
            emit("ON CONFLICT DO UPDATE SET");
            // Stays set for the rest of the tokens, so that each later VALUES(x) is read as a
            // column of the new row. The clause names no conflict target, so a clash on any unique
            // key triggers it, as in MySQL.
            update_clause = true;
            i += 4;
            continue;
        }
        if (i == 0 && words_at(tokens, 0, {"INSERT", "IGNORE", "INTO"})) {
            emit("INSERT OR IGNORE INTO");
            i = 3;
            continue;
        }
        // a DIV b: MySQL's integer division, truncated toward zero.
        if (auto left_end = operand_end(tokens, i);
            left_end && *left_end + 1 < tokens.size() && same_word(tokens[*left_end], "DIV")) {
            // A minus after DIV is a token of its own and belongs to the right operand, so the
            // operand's end is looked for after it.
            const std::size_t right = *left_end + 1 + (tokens[*left_end + 1] == "-" ? 1 : 0);
            if (right < tokens.size()) {
                auto right_end = operand_end(tokens, right);
                if (!right_end) return Err{std::move(right_end).error()};
                auto a = expression(tokens.subspan(i, *left_end - i), update_clause);
                if (!a) return a;
                auto b = expression(tokens.subspan(*left_end + 1, *right_end - *left_end - 1), update_clause);
                if (!b) return b;
                // This "/" is written directly and so escapes the "* 1.0 /" rewrite below. 7 DIV 2
                // becomes CAST((7) / (2) AS INTEGER), which is 3, and the cast also cuts a real
                // quotient such as 3.75 to 3.
                emit("CAST((" + *a + ") / (" + *b + ") AS INTEGER)");
                i = *right_end;
                continue;
            }
        }
        // The name must be followed by a parenthesis; a bare CURRENT_TIMESTAMP is copied, as
        // SQLite knows it in that form.
        if (i + 1 < tokens.size() && tokens[i + 1] == "(" && rewritten_function(tokens[i], update_clause)) {
            auto close = closing_paren(tokens, i + 1);
            if (!close) return Err{std::move(close).error()};
            auto call = function_call(tokens[i], tokens.subspan(i + 2, *close - i - 2), update_clause);
            if (!call) return call;
            emit(*call);
            i = *close + 1;
            continue;
        }
        // MySQL's "/" divides exactly (5 / 2 is 2.5); SQLite's truncates two integers.
        emit(tokens[i] == "/" ? "* 1.0 /" : tokens[i]);
        ++i;
    }
    // The extra entry is where a further piece would start, after a space. For a / b the text is
    // "a * 1.0 / b" and places holds 0, 2, 10 and 12.
    if (places) (*places)[tokens.size()] = text.size() + 1;
    return text;
}

// Returns a view into the token without its backticks, so it lives only as long as the token's
// text. A caller that writes SQL from a name like `order` must write the token itself to keep the
// quotes.
Result<std::string_view> simple_identifier(Token token) {
    std::string_view name = token;
    if (name.size() >= 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
    if (name.empty()) return Err{std::string("use a simple identifier")};
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) return Err{std::string("use a simple identifier")};
    }
    return name;
}

Result<std::string> index_name(Token table, Token index) {
    auto bare_table = simple_identifier(table);
    if (!bare_table) return Err{std::move(bare_table).error()};
    auto bare_index = simple_identifier(index);
    if (!bare_index) return Err{std::move(bare_index).error()};
    // MySQL index names are unique per table, SQLite's per database, so the table name is added.
    // Its length removes the ambiguity of the underscores: table a_b with index c gives
    // mysql_3_a_b_c, table a with index b_c gives mysql_1_a_b_c.
    return "mysql_" + std::to_string(bare_table->size()) + "_" + std::string(*bare_table) + "_" +
           std::string(*bare_index);
}

}  // namespace tavo::translate
