/*
 * Moves the keys and AUTO_INCREMENT settings that a dump adds by ALTER TABLE into the CREATE TABLE
 * before them, since SQLite can't add a primary key to a table that exists. `plan_statement` takes
 * the statements in dump order and records what it finds under lower-cased table names;
 * `unmade_drop` is asked after the last one. `fold_statement` needs the finished plan, which it
 * only reads: it writes a CREATE anew, gives no text for an ALTER that was folded and hands other
 * statements back as they are.
 */
#include "database/dump_ddl/plan.hpp"

#include <charconv>

#include "base/text.hpp"
#include "database/dump_ddl/checks.hpp"
#include "database/translate/expression.hpp"

namespace tavo {

bool DumpPlan::has_folded(std::string_view table) const {
    // The plan's keys are lower-cased, so the name must be too before the lookup.
    auto it = tables.find(norv_net::text::lower_ascii(table));
    return it != tables.end() && !it->second.folded.empty();
}

}  // namespace tavo

namespace tavo::dump_ddl {

using translate::join;
using translate::same_word;
using translate::Token;
using translate::words_at;

namespace {

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trimmed_front(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    return text;
}

// Bounds the memory a dump can make the plan take. The bytes are estimates, a text length plus a
// flat sum per entry, and callers charge them before they store anything.
Result<void> charge(DumpPlan& plan, std::uint64_t bytes, std::string_view refusal) {
    plan.metadata_bytes += bytes;
    if (plan.metadata_bytes > kMetadataBytes) return Err{std::string(refusal)};
    return {};
}

Result<void> touch(DumpPlan& plan, std::string name) {
    plan.touched.insert(std::move(name));
    // Tested after the insert: the plan may hold kTouchedTables names, and one more fails.
    if (plan.touched.size() > kTouchedTables) return Err{std::string("too many tables")};
    return {};
}

Result<void> plan_replace(DumpPlan& plan, std::string_view text) {
    // Only the text before the first parenthesis is cut into tokens, so the row values are never
    // looked at. The name is token 2 in REPLACE INTO t and token 1 in REPLACE t.
    auto tokens = translate::tokenize(text.substr(0, text.find('(')));
    if (!tokens) return Err{std::move(tokens).error()};
    auto name = folded_name(*tokens, tokens->size() > 1 && same_word((*tokens)[1], "INTO") ? 2 : 1);
    if (!name) return Err{std::move(name).error()};
    return touch(plan, std::move(*name));
}

Result<void> plan_create(DumpPlan& plan, Tokens tokens, std::uint64_t line) {
    auto name = folded_name(tokens, name_index(tokens));
    if (!name) return Err{std::move(name).error()};
    // This CREATE answers an earlier DROP of the same table, which is then no longer reported by
    // `unmade_drop`.
    plan.pending_drops.erase(*name);
    // With two CREATEs of one name it would be unclear which of them a later ALTER is to be folded
    // into.
    if (plan.tables.contains(*name)) return Err{std::string("ambiguous duplicate CREATE TABLE")};
    if (auto charged = charge(plan, name->size() + 256, "too much schema metadata"); !charged) return charged;
    plan.tables[*name].line = line;
    return {};
}

Result<void> plan_drop(DumpPlan& plan, Tokens tokens, std::uint64_t line) {
    constexpr std::string_view kSingle = "DROP must name a single table before its CREATE";
    // DROP TABLE t has three tokens and DROP TABLE IF EXISTS t has five. DROP TABLE a, b has five
    // as well, so the words IF EXISTS are checked and not just the count.
    std::size_t at = 0;
    if (tokens.size() == 3)
        at = 2;
    else if (tokens.size() == 5 && words_at(tokens, 2, {"IF", "EXISTS"}))
        at = 4;
    else
        return Err{std::string(kSingle)};
    auto name = folded_name(tokens, at);
    if (!name) return Err{std::move(name).error()};
    // A DROP after the CREATE would take away the table that the dump has just made.
    if (plan.tables.contains(*name)) return Err{std::string(kSingle)};
    if (auto charged = charge(plan, tokens[at].size() + 128, "too much schema metadata"); !charged) return charged;
    // A repeated DROP overwrites the line, so the latest one is reported. The name is copied here
    // and only then moved into `touch`.
    plan.pending_drops[*name] = line;
    return touch(plan, std::move(*name));
}

Result<std::int64_t> seed(Tokens change) {
    Tokens rest = change.subspan(1);
    // The equals sign is optional: AUTO_INCREMENT=42 and AUTO_INCREMENT 42 both give 42.
    if (!rest.empty() && rest[0] == "=") rest = rest.subspan(1);
    if (rest.size() != 1) return Err{std::string("invalid or duplicate AUTO_INCREMENT seed")};
    std::int64_t start = 0;
    auto [end, error] = std::from_chars(rest[0].data(), rest[0].data() + rest[0].size(), start);
    // An empty token already fails in from_chars, before its first character is read. The test for
    // "-" gives a negative number the same message as text that isn't a number.
    if (error != std::errc() || end != rest[0].data() + rest[0].size() || rest[0][0] == '-')
        return Err{std::string("invalid AUTO_INCREMENT start")};
    if (start <= 0) return Err{std::string("expected positive AUTO_INCREMENT start")};
    return start;
}

Result<void> plan_modify(TablePlan& table, Tokens change) {
    constexpr std::string_view kOne = "only one same-type MODIFY ... AUTO_INCREMENT is supported";
    // The word COLUMN is optional. What remains has at least three tokens: a name, a type and
    // AUTO_INCREMENT at the end.
    Tokens rest = change.subspan(change.size() > 1 && same_word(change[1], "COLUMN") ? 2 : 1);
    if (table.auto_increment_column || rest.size() < 3 || !same_word(rest.back(), "AUTO_INCREMENT"))
        return Err{std::string(kOne)};
    auto column = folded_name(rest, 0);
    if (!column) return Err{std::move(column).error()};
    // The signature is taken without the last word, so that it can be compared with the CREATE's
    // column, which doesn't have AUTO_INCREMENT yet.
    auto definition = auto_increment_signature(rest.first(rest.size() - 1));
    if (!definition) return Err{std::move(definition).error()};
    table.auto_increment_column = std::move(*column);
    table.column_definition = std::move(*definition);
    return {};
}

Result<void> plan_change(TablePlan& table, Tokens change) {
    if (is_exported_key(change)) {
        if (auto key = check_exported_key(change.subspan(1)); !key) return key;
        // Kept without its ADD, since it becomes an item in the column list: ADD KEY k (a) is
        // stored as KEY k (a).
        table.keys.push_back(join(change.subspan(1)));
        return {};
    }
    if (same_word(change[0], "MODIFY")) return plan_modify(table, change);
    if (same_word(change[0], "AUTO_INCREMENT")) {
        if (table.start) return Err{std::string("invalid or duplicate AUTO_INCREMENT seed")};
        auto start = seed(change);
        if (!start) return Err{std::move(start).error()};
        table.start = *start;
        return {};
    }
    return Err{std::string("split unrelated ALTER changes from exported keys")};
}

// The changes of ALTER TABLE t, cut at top-level commas; none when there are none.
Result<std::vector<Tokens>> changes_of(Tokens tokens) {
    // Tokens 0 to 2 are ALTER, TABLE and the name, so the changes begin at 3.
    if (tokens.size() <= 3) return std::vector<Tokens>();
    return translate::split_list(tokens.subspan(3));
}

Result<void> plan_alter(DumpPlan& plan, std::string_view text, Tokens tokens) {
    auto name = folded_name(tokens, 2);
    if (!name) return Err{std::move(name).error()};
    auto table = plan.tables.find(*name);
    if (table == plan.tables.end()) return Err{std::string("ALTER requires earlier CREATE TABLE in this dump")};
    auto changes = changes_of(tokens);
    if (!changes) return Err{std::move(changes).error()};
    // One foldable change is enough to go on. If others stand beside it, `plan_change` refuses
    // them with the advice to split the ALTER, as half a statement can't be folded.
    bool foldable = false;
    for (Tokens change : *changes)
        foldable = foldable || is_foldable_change(change);
    if (!foldable) return Err{std::string("only exported keys and AUTO_INCREMENT can be folded")};
    // Three times the text is a rough allowance for the statement itself and the pieces of it that
    // are stored.
    if (auto charged = charge(plan, 3 * text.size() + 128, "too much deferred ALTER metadata"); !charged)
        return charged;
    // A failure partway leaves the earlier changes in the table's plan, so a plan that has given
    // an error can't be used for folding.
    for (Tokens change : *changes)
        if (auto planned = plan_change(table->second, change); !planned) return planned;
    // The whole text is the key by which `fold_alter` knows this statement again in the second
    // pass, so the same ALTER twice is refused.
    if (!table->second.folded.emplace(text).second) return Err{std::string("duplicate exported ALTER")};
    return {};
}

Result<std::optional<std::string>> fold_alter(const DumpPlan& plan, std::string_view text, Tokens tokens) {
    auto name = folded_name(tokens, 2);
    if (!name) return Err{std::move(name).error()};
    auto table = plan.tables.find(*name);
    if (table == plan.tables.end()) return Err{std::string("unknown ALTER table")};
    // An empty optional means that there is nothing to run: the CREATE already carries these
    // changes.
    if (table->second.folded.contains(text)) return std::optional<std::string>();
    auto changes = changes_of(tokens);
    if (!changes) return Err{std::move(changes).error()};
    for (Tokens change : *changes)
        if (is_foldable_change(change)) return Err{std::string("ALTER changed since planning")};
    return std::optional<std::string>(std::string(text));
}

Result<std::optional<std::string>> fold_create(const DumpPlan& plan, std::string_view text, Tokens tokens) {
    const std::size_t at = name_index(tokens);
    auto name = folded_name(tokens, at);
    if (!name) return Err{std::move(name).error()};
    auto found = plan.tables.find(*name);
    if (found == plan.tables.end()) return Err{std::string("unknown CREATE TABLE")};
    const TablePlan& table = found->second;
    // Without a folded ALTER the CREATE goes on byte for byte; only the others are put together
    // again from tokens.
    if (table.folded.empty()) return std::optional<std::string>(std::string(text));

    // The column list opens right after the name, at `at` + 1, so its items start at `at` + 2 and
    // end before `close`.
    auto close = translate::closing_paren(tokens, at + 1);
    if (!close) return Err{std::move(close).error()};
    auto columns = translate::split_list(tokens.subspan(at + 2, *close - at - 2));
    if (!columns) return Err{std::move(columns).error()};
    std::vector<std::string> items;
    bool column_found = false;
    for (Tokens column : *columns) {
        std::string item = join(column);
        // Names are compared without backquotes and in lower case, so `ID` in the CREATE matches
        // id in the MODIFY.
        auto column_name = translate::simple_identifier(column[0]);
        if (table.auto_increment_column && column_name &&
            norv_net::text::lower_ascii(*column_name) == *table.auto_increment_column) {
            const std::string differs = "MODIFY differs from CREATE at line " + std::to_string(table.line);
            if (column_found) return Err{differs};
            auto definition = auto_increment_signature(column);
            // This also refuses a column that has more than a type, UNSIGNED and NOT NULL, such as
            // a DEFAULT, even if the MODIFY looks the same.
            if (!definition) return Err{std::move(definition).error()};
            if (*definition != table.column_definition) return Err{differs};
            column_found = true;
            item += " AUTO_INCREMENT";
        }
        items.push_back(std::move(item));
    }
    // Without this test a MODIFY of a column that the CREATE lacks would vanish unnoticed, as its
    // ALTER is never run.
    if (table.auto_increment_column && !column_found) return Err{std::string("MODIFY column absent in CREATE")};
    for (const std::string& key : table.keys)
        items.push_back(key);

    // Apart from spacing, CREATE TABLE t (id INT) with a planned MODIFY of id, PRIMARY KEY (id)
    // and a start of 5 becomes CREATE TABLE t (id INT AUTO_INCREMENT, PRIMARY KEY (id))
    // AUTO_INCREMENT=5.
    std::string sql = join(tokens.first(at + 1)) + " (";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += items[i];
    }
    sql += ')';
    // Table options behind the list, such as ENGINE=InnoDB, are kept and come before the start
    // value.
    if (*close + 1 < tokens.size()) sql += ' ' + join(tokens.subspan(*close + 1));
    if (table.start) sql += " AUTO_INCREMENT=" + std::to_string(*table.start);
    return std::optional<std::string>(std::move(sql));
}

}  // namespace

Result<void> plan_statement(DumpPlan& plan, std::string_view text, std::uint64_t line) {
    // Of the statements that aren't DDL only REPLACE is planned, as it can take rows away from a
    // table that is already there.
    if (!starts_with_ddl(text)) {
        std::string_view head = trimmed_front(text);
        if (head.size() >= 7 && same_word(head.substr(0, 7), "REPLACE")) return plan_replace(plan, head);
        return {};
    }
    auto tokens = translate::tokenize(text);
    if (!tokens) return Err{std::move(tokens).error()};
    if (words_at(*tokens, 0, {"CREATE", "TABLE"})) return plan_create(plan, *tokens, line);
    if (words_at(*tokens, 0, {"DROP", "TABLE"})) return plan_drop(plan, *tokens, line);
    if (words_at(*tokens, 0, {"ALTER", "TABLE"})) return plan_alter(plan, text, *tokens);
    return {};
}

Result<void> unmade_drop(const DumpPlan& plan) {
    auto first = plan.pending_drops.end();
    // The drops aren't searched in line order, so all of them are compared to find the one that
    // comes first in the dump.
    for (auto it = plan.pending_drops.begin(); it != plan.pending_drops.end(); ++it)
        if (first == plan.pending_drops.end() || it->second < first->second) first = it;
    if (first == plan.pending_drops.end()) return {};
    return Err{"line " + std::to_string(first->second) + ": " + first->first +
               " is dropped but never made again; is the file complete?"};
}

Result<std::optional<std::string>> fold_statement(const DumpPlan& plan, std::string_view text) {
    // The same test as in `plan_statement`, so both passes agree on what is DDL, and row data is
    // passed on without being cut into tokens.
    if (!starts_with_ddl(text)) return std::optional<std::string>(std::string(text));
    auto tokens = translate::tokenize(text);
    if (!tokens) return Err{std::move(tokens).error()};
    if (tokens->size() < 2) return std::optional<std::string>(std::string(text));
    if (words_at(*tokens, 0, {"ALTER", "TABLE"})) return fold_alter(plan, text, *tokens);
    if (words_at(*tokens, 0, {"CREATE", "TABLE"})) return fold_create(plan, text, *tokens);
    return std::optional<std::string>(std::string(text));
}

}  // namespace tavo::dump_ddl
