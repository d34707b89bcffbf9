/*
 * Picks the rewrite for a statement by its leading words and builds the SQLite statements for it.
 * CREATE TABLE goes through TableBuilder, which collects definitions, separate index statements
 * and foreign keys before it joins them; ALTER, TRUNCATE, INSERT, index statements and changes
 * with a LIMIT have functions of their own, and the rest passes through `expression` as a whole.
 * What the SQL text can't carry, such as an AUTO_INCREMENT start or the place of a clause, is left
 * in the notes.
 */
#include "database/translate/rewrite.hpp"

#include <cstdint>

#include "database/translate/columns.hpp"
#include "database/translate/expression.hpp"
#include "database/translate/insert_set.hpp"
#include "database/translate/typed.hpp"
#include "base/text.hpp"

namespace tavo::translate {
namespace {

using Statements = std::vector<std::string>;

// The key statements of one CREATE TABLE may hold this many bytes together.
constexpr std::size_t kMaxKeyBytes = 1'048'576;
// An ALTER TABLE may hold this many changes, on a table name shorter than kMaxAlterName.
constexpr std::size_t kMaxAlterSpecs = 64;
constexpr std::size_t kMaxAlterName = 256;

constexpr std::string_view kNoFullText = "full text index isn't there, leave the line out";

Result<Statements> refuse(std::string_view text) { return Err{std::string(text)}; }

// Takes off one pair of backquotes without checking the characters inside, unlike
// simple_identifier, and so can't fail. It serves to compare names that may be written with or
// without them.
std::string_view bare(Token token) {
    if (token.size() >= 2 && token.front() == '`' && token.back() == '`') return token.substr(1, token.size() - 2);
    return token;
}

std::optional<std::int64_t> signed_number(Token token) {
    auto number = typed::parse_digits(token);
    // SQLite integers are signed 64-bit, so 9223372036854775808 and above are refused before the
    // cast could turn them negative.
    if (!number || *number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

std::string joined(const std::vector<std::string>& pieces, std::string_view between) {
    std::string text;
    for (const auto& piece : pieces) {
        if (!text.empty()) text += between;
        text += piece;
    }
    return text;
}

// The statement being built from a CREATE TABLE: its definition items, and the
// indexes its KEY items become.
class TableBuilder {
public:
    // Holds a view of the tokens and a reference to the notes, so both must outlive the builder.
    // The members fill up during build(), which makes a builder good for one statement.
    TableBuilder(Tokens tokens, TranslationNotes& notes) : tokens_(tokens), notes_(notes) {}

    Result<Statements> build() {
        if_not_exists_ = tokens_.size() > 4 && words_at(tokens_, 2, {"IF", "NOT", "EXISTS"});
        // The table name follows CREATE TABLE, or the three words IF NOT EXISTS after it.
        const std::size_t name_at = if_not_exists_ ? 5 : 2;
        if (name_at >= tokens_.size()) return refuse("missing table");
        table_ = tokens_[name_at];
        auto close = closing_paren(tokens_, name_at + 1);
        if (!close) return Err{std::move(close).error()};
        // The items lie between the parentheses: in CREATE TABLE t ( a INT ) the name is token 2
        // and the closing parenthesis token 6, which leaves the two tokens from 4 on.
        auto items = split_list(tokens_.subspan(name_at + 2, *close - name_at - 2));
        if (!items) return Err{std::move(items).error()};
        // Must be known before the first item is added, since a PRIMARY KEY item, a column and the
        // table options are all treated differently beside an AUTO_INCREMENT column, in whatever
        // order they stand.
        const auto auto_increment = auto_increment_columns(*items);
        if (auto_increment.size() > 1) return refuse("only one AUTO_INCREMENT allowed");
        if (!auto_increment.empty()) auto_increment_ = auto_increment[0];

        for (auto item : *items) {
            if (auto added = add_item(item); !added) return Err{std::move(added).error()};
        }
        if (auto options = read_options(tokens_.subspan(*close + 1)); !options) return Err{options.error()};

        // The table comes first because the index statements after it need it to exist.
        Statements statements{table_statement(join(tokens_.first(name_at + 1)))};
        statements.insert(statements.end(), keys_.begin(), keys_.end());
        return statements;
    }

private:
    // A foreign key found in the definition at `definition`; its clause is
    // the end of that definition from `from`, or the whole item when 0.
    struct FoundKey {
        // Index into definitions_. The keys are added in rising order, on which the single pass in
        // table_statement relies.
        std::size_t definition;
        std::size_t from;
        ForeignKey key;
    };

    // The definitions joined, each foreign key's clause placed in the text.
    std::string table_statement(std::string head) {
        std::string text = std::move(head) + " (";
        auto found = found_keys_.begin();
        for (std::size_t i = 0; i < definitions_.size(); ++i) {
            // Taken before the separator, so that cutting a whole item also takes the ", " in
            // front of it and leaves a valid list.
            const std::size_t start = text.size();
            if (i > 0) text += ", ";
            text += definitions_[i];
            for (; found != found_keys_.end() && found->definition == i; ++found) {
                ForeignKey key = std::move(found->key);
                if (found->from > 0) {
                    // A clause at the end of a column is cut without the separator. With a head of
                    // 16 bytes, a first definition of 5 and a second whose column part takes 5,
                    // start is 21 and the clause begins at 21 + 2 + 5 = 28, the blank before
                    // REFERENCES.
                    key.clause = {start + (i > 0 ? 2 : 0) + found->from, definitions_[i].size() - found->from};
                } else if (i > 0) {
                    key.clause = {start, text.size() - start};
                } else {
                    // The first item goes with the separator after it.
                    key.clause = {start, text.size() - start + 2};
                }
                notes_.foreign_keys.push_back(std::move(key));
            }
        }
        return text + ")";
    }

    // The parent of REFERENCES at `at`: a simple table and a list of simple
    // columns; and the index after the clause (its MATCH and ON actions too).
    std::optional<std::pair<ForeignKey, std::size_t>> references(Tokens item, std::size_t at) {
        // Nothing is returned for a shape that can't be noted, such as REFERENCES without a column
        // list. That is no refusal: callers then keep the text and leave out the note.
        if (at + 2 >= item.size() || item[at + 2] != "(") return std::nullopt;
        auto parent = simple_identifier(item[at + 1]);
        auto close = closing_paren(item, at + 2);
        if (!parent || !close) return std::nullopt;
        ForeignKey key;
        key.parent = *parent;
        auto columns = split_list(item.subspan(at + 3, *close - at - 3));
        if (!columns) return std::nullopt;
        for (auto column : *columns) {
            auto name = simple_identifier(column[0]);
            if (column.size() != 1 || !name) return std::nullopt;
            key.parent_columns.emplace_back(*name);
        }
        std::size_t end = *close + 1;
        // Steps over the actions in any order and number. ON DELETE CASCADE takes three tokens, ON
        // DELETE SET NULL four; the first word that fits neither form ends the clause.
        while (end < item.size()) {
            if (same_word(item[end], "MATCH") && end + 1 < item.size()) {
                end += 2;
            } else if (same_word(item[end], "ON") && end + 2 < item.size() &&
                       (same_word(item[end + 1], "DELETE") || same_word(item[end + 1], "UPDATE"))) {
                end += 2;
                const bool two = words_at(item, end, {"SET", "NULL"}) || words_at(item, end, {"SET", "DEFAULT"}) ||
                                 words_at(item, end, {"NO", "ACTION"});
                end += two ? 2 : 1;
            } else {
                break;
            }
        }
        return std::pair{std::move(key), std::min(end, item.size())};
    }

    // The child's side as a log line shows it, when the names are simple.
    std::optional<std::string> child_text(Tokens columns) {
        auto table = simple_identifier(table_);
        if (!table) return std::nullopt;
        std::vector<std::string> names;
        for (Token column : columns) {
            // The commas are dropped here and put back by `joined`, which gives "orders (a, b)". A
            // column with anything more than a name, such as a length, yields nothing.
            if (column == ",") continue;
            auto name = simple_identifier(column);
            if (!name) return std::nullopt;
            names.emplace_back(*name);
        }
        return std::string(*table) + " (" + joined(names, ", ") + ")";
    }

    // [CONSTRAINT name] FOREIGN KEY [name] (columns) REFERENCES parent (columns) ...
    void note_table_key(Tokens item) {
        // CONSTRAINT and its name take two tokens; an unnamed constraint isn't read here.
        std::size_t at = same_word(item[0], "CONSTRAINT") ? 2 : 0;
        if (!words_at(item, at, {"FOREIGN", "KEY"})) return;
        at += 2;
        if (at < item.size() && item[at] != "(") ++at;
        if (at >= item.size() || item[at] != "(") return;
        auto close = closing_paren(item, at);
        if (!close || *close + 1 >= item.size() || !same_word(item[*close + 1], "REFERENCES")) return;
        auto found = references(item, *close + 1);
        auto child = child_text(item.subspan(at + 1, *close - at - 1));
        // The clause must reach the end of the item, because the whole item is what the note marks
        // for cutting.
        if (!found || !child || found->second != item.size()) return;
        found->first.child = std::move(*child);
        // The definition has been pushed just before, so it is the last one; the 0 marks the whole
        // item as the clause.
        found_keys_.push_back({definitions_.size() - 1, 0, std::move(found->first)});
    }

    // The order of the tests matters. UNIQUE KEY and UNIQUE INDEX must be seen before the plain
    // UNIQUE constraint, and PRIMARY KEY beside an AUTO_INCREMENT column before the general
    // constraints. An item that starts with none of these words is a column.
    Result<void> add_item(Tokens item) {
        if (same_word(item[0], "FULLTEXT")) return Err{std::string(kNoFullText)};
        // Where the word KEY or INDEX would stand. For UNIQUE (a) there is none at 1, so the item
        // falls through to the constraints.
        const std::size_t key = same_word(item[0], "UNIQUE") ? 1 : 0;
        if (key < item.size() && (same_word(item[key], "KEY") || same_word(item[key], "INDEX"))) {
            return add_key(item, key == 1, key + 1);
        }
        if (auto_increment_ && words_at(item, 0, {"PRIMARY", "KEY"})) return add_primary_key(item);
        for (std::string_view word : {"UNIQUE", "PRIMARY", "FOREIGN", "CHECK", "CONSTRAINT"}) {
            if (same_word(item[0], word)) return add_constraint(item);
        }
        return add_column(item);
    }

    // [UNIQUE] KEY|INDEX name (columns) [USING BTREE], made into its own CREATE INDEX.
    Result<void> add_key(Tokens item, bool unique, std::size_t name_at) {
        // The item is just KEY or INDEX with nothing after it.
        if (name_at == item.size()) return Err{std::string("name the index")};
        if (auto name = simple_identifier(item[name_at]); !name) return Err{std::move(name).error()};
        auto close = closing_paren(item, name_at + 1);
        if (!close) return Err{std::move(close).error()};
        const Tokens after = item.subspan(*close + 1);
        if (!after.empty() && !(after.size() == 2 && words_at(after, 0, {"USING", "BTREE"}))) {
            return Err{std::string("use a plain index")};
        }
        // SQLite index names are shared by the whole database, while MySQL's belong to a table, so
        // two tables may both have a key of the same name here.
        auto index = index_name(table_, item[name_at]);
        if (!index) return Err{std::move(index).error()};
        auto columns = index_columns(item.subspan(name_at + 2, *close - name_at - 2), unique);
        if (!columns) return Err{std::move(columns).error()};
        // IF NOT EXISTS is carried over from the table, so that running the same script again
        // doesn't fail on the index after the table was passed over.
        std::string statement = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " +
                                (if_not_exists_ ? "IF NOT EXISTS " : "") + *index + " ON " + std::string(table_) +
                                " (" + *columns + ")";
        // Counted over all keys of the table, as the table's name is repeated in each statement.
        key_bytes_ += statement.size();
        if (key_bytes_ > kMaxKeyBytes) return Err{std::string("split indexes into smaller calls")};
        keys_.push_back(std::move(statement));
        return {};
    }

    // PRIMARY KEY (columns) beside an AUTO_INCREMENT column, which is the
    // table's key itself: another key list stays a unique, not-null set.
    Result<void> add_primary_key(Tokens item) {
        constexpr std::string_view kOneKey = "use one plain primary key";
        if (++primary_keys_ > 1) return Err{std::string(kOneKey)};
        auto close = closing_paren(item, 2);
        if (!close) return Err{std::move(close).error()};
        const Tokens after = item.subspan(*close + 1);
        if (!after.empty() && !(after.size() == 2 && words_at(after, 0, {"USING", "BTREE"}))) {
            return Err{std::string(kOneKey)};
        }
        // In PRIMARY KEY ( id ) the list starts at token 3 and the closing parenthesis is token 4,
        // which leaves one token.
        const Tokens list = item.subspan(3, *close - 3);
        // Nothing to add: add_column puts PRIMARY KEY on the AUTO_INCREMENT column itself, and a
        // second one would be an error in SQLite.
        if (list.size() == 1 && same_word(bare(list[0]), bare(*auto_increment_))) return {};
        auto columns = index_columns(list, true);
        if (!columns) return Err{std::move(columns).error()};
        // PRIMARY KEY (shop, id) with id as AUTO_INCREMENT becomes UNIQUE over both columns,
        // followed by CHECK (shop IS NOT NULL).
        definitions_.push_back("UNIQUE (" + *columns + ")");
        auto elements = split_list(list);
        if (!elements) return Err{std::move(elements).error()};
        for (auto element : *elements) {
            auto name = simple_identifier(element[0]);
            if (!name) return Err{std::move(name).error()};
            // The AUTO_INCREMENT column is the table's row number and can't be NULL, so it needs
            // no check.
            if (!same_word(*name, bare(*auto_increment_))) not_null(element[0]);
        }
        return {};
    }

    // Keeps the constraint as a table definition. A primary key comes here when the table has no
    // AUTO_INCREMENT column or when it is written with CONSTRAINT name.
    Result<void> add_constraint(Tokens item) {
        const std::size_t key_at = same_word(item[0], "CONSTRAINT") ? 2 : 0;
        const bool primary = words_at(item, key_at, {"PRIMARY", "KEY"});
        Tokens body = item;
        // SQLite doesn't know USING BTREE after a key. `primary` is tested first, which guarantees
        // the two tokens that the subtraction needs.
        if (primary && words_at(item, item.size() - 2, {"USING", "BTREE"})) body = item.first(item.size() - 2);
        auto text = expression(body);
        if (!text) return Err{std::move(text).error()};
        definitions_.push_back(std::move(*text));
        // Must directly follow the push, since the note refers to the last definition.
        note_table_key(body);
        // SQLite lets NULL into a primary key that is not its row number; MySQL does not.
        if (!primary) return {};
        auto close = closing_paren(item, key_at + 2);
        // The constraint has already been added at this point, so a list that can't be read just
        // gets no NULL checks.
        if (!close) return {};
        auto elements = split_list(item.subspan(key_at + 3, *close - key_at - 3));
        if (!elements) return {};
        for (auto element : *elements)
            not_null(element[0]);
        return {};
    }

    Result<void> add_column(Tokens item) {
        // `item` may be made a view of this list, so it is declared outside the branch and lives
        // to the end of the function. The same holds for `rest` below.
        std::vector<Token> keyed;
        // In id INT AUTO_INCREMENT, PRIMARY KEY (id) the key stands in another item. The words are
        // moved onto the column here, and add_primary_key leaves that item out.
        if (auto_increment_ && has_auto_increment(item) && !has_primary_key(item)) {
            // Searches the whole statement, so a key declared in any item will do.
            if (!has_primary_key(tokens_)) return Err{std::string("declare the AUTO_INCREMENT field PRIMARY KEY")};
            keyed.assign(item.begin(), item.end());
            keyed.push_back("PRIMARY");
            keyed.push_back("KEY");
            item = keyed;
        }
        // A REFERENCES clause goes to the end, where it can be cut off.
        std::vector<Token> rest;
        std::optional<std::pair<ForeignKey, std::size_t>> found;
        Tokens clause;
        constexpr std::string_view kReferences = "REFERENCES";
        // Starts at 1 because token 0 is the column's name.
        for (std::size_t i = 1; i < item.size() && !found; ++i) {
            if (item[i].size() != kReferences.size() || !same_word(item[i], kReferences)) continue;
            found = references(item, i);
            // A clause that can't be read stays where it is and goes through column_definition
            // with the rest of the column.
            if (!found) break;
            clause = item.subspan(i, found->second - i);
            // For a INT REFERENCES p (id) NOT NULL this leaves a INT NOT NULL, and the clause is
            // appended again further down.
            rest.assign(item.begin(), item.begin() + i);
            rest.insert(rest.end(), item.begin() + found->second, item.end());
        }
        auto child = found ? child_text(item.first(1)) : std::nullopt;
        // Without a key to note, the column is translated in its written order.
        if (!child) {
            auto column = column_definition(item, notes_);
            if (!column) return Err{std::move(column).error()};
            definitions_.push_back(std::move(*column));
            return {};
        }
        auto column = column_definition(rest, notes_);
        if (!column) return Err{std::move(column).error()};
        auto references_text = expression(clause);
        if (!references_text) return Err{std::move(references_text).error()};
        found->first.child = std::move(*child);
        // Pushed before the definition, so the current size is the index that definition will get.
        // The clause begins where the column's own text ends, with the blank before it, so cutting
        // it leaves exactly that text.
        found_keys_.push_back({definitions_.size(), column->size(), std::move(found->first)});
        definitions_.push_back(*column + " " + *references_text);
        return {};
    }

    // A definition of its own rather than a change to the column's text, which may already have
    // been built.
    void not_null(Token column) { definitions_.push_back("CHECK (" + std::string(column) + " IS NOT NULL)"); }

    // [DEFAULT] name [=] value ... after the definition list; none is kept.
    Result<void> read_options(Tokens options) {
        constexpr std::string_view kIncomplete = "incomplete table option";
        bool seeded = false;
        for (std::size_t i = 0; i < options.size();) {
            // DEFAULT may precede an option, as in DEFAULT CHARSET=utf8, and says nothing more.
            if (same_word(options[i], "DEFAULT")) ++i;
            if (i >= options.size()) return Err{std::string(kIncomplete)};
            std::string name = ascii_upper(options[i++]);
            // CHARACTER SET is two words for what CHARSET says in one, so both share a single
            // check below.
            if (name == "CHARACTER" && i < options.size() && same_word(options[i], "SET")) {
                name = "CHARSET";
                ++i;
            }
            // The equals sign is optional: ENGINE=InnoDB and ENGINE InnoDB read the same.
            if (i < options.size() && options[i] == "=") ++i;
            if (i >= options.size()) return Err{std::string(kIncomplete)};
            // The written form is kept beside the lower-case value because the COMMENT check needs
            // to see the opening quote, which `value` loses.
            const Token raw = options[i++];
            std::string value = norv_net::text::lower_ascii(raw);
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
                value = value.substr(1, value.size() - 2);

            auto one_of = [&](std::initializer_list<std::string_view> values) {
                for (auto v : values) {
                    if (value == v) return true;
                }
                return false;
            };
            bool supported = false;
            if (name == "ENGINE") {
                supported = one_of({"innodb", "myisam"});
            } else if (name == "CHARSET") {
                supported = one_of({"utf8", "utf8mb4", "latin1"});
            } else if (name == "COLLATE") {
                // utf8mb4_general_ci passes and utf8mb4_bin is refused.
                supported = value.ends_with("_ci");
            } else if (name == "COMMENT") {
                supported = raw.starts_with('\'');
            } else if (name == "ROW_FORMAT") {
                supported = one_of({"fixed", "default", "dynamic", "compact", "redundant", "compressed"});
            } else if (name == "AUTO_INCREMENT") {
                const auto start = signed_number(value);
                if (!start) return Err{std::string("invalid AUTO_INCREMENT start")};
                // A start makes sense once and with a column to count, which build() has looked
                // for before the options are read.
                if (*start <= 0 || !auto_increment_ || seeded) {
                    return Err{std::string("give one positive start for an AUTO_INCREMENT column")};
                }
                auto table = simple_identifier(table_);
                if (!table) return Err{std::move(table).error()};
                // The start doesn't appear in the CREATE TABLE text; the note is the only place
                // that carries it.
                notes_.auto_increment_seed = AutoIncrementSeed{std::string(*table), *start};
                seeded = true;
                supported = true;
            }
            // An option name that matched none of the branches ends here too.
            if (!supported) return Err{std::string("remove unsupported table options")};
        }
        return {};
    }

    Tokens tokens_;
    TranslationNotes& notes_;
    bool if_not_exists_ = false;
    Token table_;
    // As written, possibly in backquotes, so it is compared through `bare`.
    std::optional<Token> auto_increment_;
    std::vector<std::string> definitions_;
    std::vector<FoundKey> found_keys_;
    Statements keys_;
    std::size_t key_bytes_ = 0;
    int primary_keys_ = 0;
};

// SQLite makes one change per ALTER TABLE, so every comma-separated change becomes its own
// statement, in the written order. The first change that can't be translated refuses the whole
// statement.
Result<Statements> alter_table(Tokens tokens, TranslationNotes& notes) {
    if (tokens.size() == 2) return refuse("missing ALTER table");
    auto table = simple_identifier(tokens[2]);
    if (!table) return Err{std::move(table).error()};
    auto specs = split_list(tokens.subspan(3));
    if (!specs) return Err{std::move(specs).error()};
    // The table name is repeated for every change, so the two limits together bound that
    // repetition to less than 16384 bytes.
    if (specs->size() > kMaxAlterSpecs || table->size() >= kMaxAlterName) {
        return refuse("split ALTER TABLE into smaller calls");
    }
    Statements statements;
    for (auto spec : *specs) {
        std::string change;
        std::optional<ColumnCheck> check;
        if (same_word(spec[0], "ADD")) {
            std::size_t at = 1;
            if (at < spec.size() && same_word(spec[at], "COLUMN")) ++at;
            // SQLite's ADD COLUMN has no IF NOT EXISTS. The words are skipped in the text, and a
            // check with the table and column names takes their place.
            const bool if_not_exists = words_at(spec, at, {"IF", "NOT", "EXISTS"});
            if (if_not_exists) at += 3;
            if (at >= spec.size()) return refuse("name the added column");
            auto column = simple_identifier(spec[at]);
            if (!column) return Err{std::move(column).error()};
            auto definition = column_definition(spec.subspan(at), notes);
            if (!definition) return Err{std::move(definition).error()};
            change = "ADD COLUMN " + *definition;
            if (if_not_exists) check = ColumnCheck{std::string(*table), std::string(*column)};
        } else if (words_at(spec, 0, {"DROP", "COLUMN"}) || words_at(spec, 0, {"RENAME", "COLUMN"}) ||
                   (words_at(spec, 0, {"RENAME", "TO"}) && specs->size() == 1)) {
            // These forms are the same in SQLite. RENAME TO must stand alone, since statements
            // made from later changes would still use the old table name.
            change = join(spec);
        } else if (same_word(spec[0], "DROP") && spec.size() == 2) {
            auto column = simple_identifier(spec[1]);
            if (!column) return Err{std::move(column).error()};
            // MySQL lets the word COLUMN be left out: DROP price becomes DROP COLUMN price. Longer
            // forms such as DROP INDEX name don't have two tokens and are refused.
            change = "DROP COLUMN " + std::string(*column);
        } else {
            return refuse("use ADD, DROP or RENAME COLUMN; rebuild for MODIFY or CHANGE");
        }
        statements.push_back("ALTER TABLE " + std::string(tokens[2]) + " " + change);
        // An empty check is added as well, so that the entry at an index belongs to the statement
        // at that index: ADD a INT, DROP b gives two statements and two entries.
        notes.add_column_checks.push_back(std::move(check));
    }
    return statements;
}

// SQLite has no TRUNCATE, so the rows go with a DELETE without WHERE, and the table's bare name
// goes into the notes.
Result<Statements> truncate(Tokens tokens, TranslationNotes& notes) {
    std::size_t name_at = 0;
    if (tokens.size() == 2) {
        name_at = 1;
    } else if (tokens.size() == 3 && same_word(tokens[1], "TABLE")) {
        name_at = 2;
    } else {
        return refuse("use TRUNCATE TABLE name");
    }
    auto table = simple_identifier(tokens[name_at]);
    if (!table) return Err{std::move(table).error()};
    notes.truncated_table = std::string(*table);
    return Statements{"DELETE FROM " + std::string(tokens[name_at])};
}

// UPDATE or DELETE with a LIMIT: the rows are picked by rowid in a sub-select
// that carries the LIMIT, which SQLite's own UPDATE and DELETE lack.
Result<Statements> limited_change(Tokens tokens, std::size_t limit, TranslationNotes& notes) {
    // `limit` is the index of the LIMIT token. What stands before it is split into a head that
    // stays outside and the WHERE and ORDER BY that move into the sub-select.
    const bool update = same_word(tokens[0], "UPDATE");
    std::size_t table_at = 0;
    std::size_t body_at = 0;
    // SET directly after one token means a single table without an alias.
    if (update && tokens.size() > 2 && same_word(tokens[2], "SET") && limit > 1) {
        table_at = 1;
        body_at = 2;
    } else if (!update && tokens.size() > 2 && same_word(tokens[1], "FROM") && limit > 2) {
        table_at = 2;
        body_at = 3;
    } else {
        return refuse("LIMIT needs one table without aliases or joins");
    }
    auto table = simple_identifier(tokens[table_at]);
    if (!table) return Err{std::move(table).error()};

    const Tokens body = tokens.subspan(body_at, limit - body_at);
    for (std::string_view word : {"FROM", "JOIN", "RETURNING", "UNION", "INTERSECT", "EXCEPT"}) {
        auto found = find_words(body, {word});
        if (!found) return Err{std::move(found).error()};
        if (*found) return refuse("LIMIT needs a single-table change");
    }
    auto order = find_words(body, {"ORDER", "BY"});
    if (!order) return Err{std::move(order).error()};
    // A missing ORDER BY counts as the end of the body, and a missing WHERE as the start of ORDER
    // BY, so the ranges below hold for every combination.
    const std::size_t o = order->value_or(body.size());
    auto where = find_words(body, {"WHERE"});
    if (!where) return Err{std::move(where).error()};
    const std::size_t w = where->value_or(o);
    // After DELETE FROM t the WHERE must follow at once, so an alias is refused; after UPDATE t at
    // least the four tokens of SET c = v come first.
    if (o < w || (!update && w != 0) || (update && w < 4))
        return refuse("use a simple WHERE and ORDER BY before LIMIT");

    // LIMIT and one token must end the statement, which leaves out LIMIT 5, 10 and OFFSET.
    if (tokens.size() - limit != 2) return refuse("use LIMIT with one nonnegative integer");
    const Token count = tokens[limit + 1];
    std::string limit_text;
    // A plain number is copied. A parameter is wrapped so that 2.0 works as 2, while -1, which
    // SQLite would take as no limit at all, turns into a text that makes the LIMIT fail.
    if (signed_number(count)) {
        limit_text = count;
    } else if (count == "?" || count.starts_with('@') || count.starts_with(':') || count.starts_with('$')) {
        // A bound LIMIT must be a whole number of at least 0.
        limit_text =
            "(SELECT CASE WHEN typeof(n) IN ('integer','real') AND n>=0 AND n=CAST(n AS INTEGER) THEN "
            "CAST(n AS INTEGER) ELSE 'invalid limit' END FROM (SELECT " +
            std::string(count) + " AS n))";
    } else {
        return refuse("use LIMIT with one nonnegative integer");
    }
    // DELETE FROM t WHERE a = 1 ORDER BY b LIMIT 5 is cut after t, and WHERE a = 1 ORDER BY b goes
    // into the sub-select. Head, clauses and limit keep their written order, so "?" parameters
    // still bind in the same order.
    auto head = expression(tokens.first(body_at + w));
    if (!head) return Err{std::move(head).error()};
    auto clauses = expression(body.subspan(w));
    if (!clauses) return Err{std::move(clauses).error()};
    notes.limit_table = std::string(*table);
    return Statements{*head + " WHERE rowid IN (SELECT rowid FROM " + std::string(tokens[table_at]) + " " + *clauses +
                      " LIMIT " + limit_text + ")"};
}

// CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON t (columns), under the name
// that CREATE TABLE's keys and DROP INDEX also use.
Result<Statements> create_index(Tokens statement) {
    // A copy, because tokens are erased from it below; the caller's list stays as it is.
    std::vector<Token> tokens(statement.begin(), statement.end());
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        // MySQL allows USING BTREE before ON as well as after the columns. Erasing it first lets
        // the positions below be fixed for both.
        if (words_at(tokens, i, {"USING", "BTREE"})) {
            tokens.erase(tokens.begin() + i, tokens.begin() + i + 2);
            break;
        }
    }
    const bool unique = same_word(tokens[1], "UNIQUE");
    std::size_t name_at = unique ? 3 : 2;
    if (words_at(tokens, name_at, {"IF", "NOT", "EXISTS"})) name_at += 3;
    // The length is tested first, so the ON and the table are there to be read.
    if (name_at + 2 >= tokens.size() || !same_word(tokens[name_at + 1], "ON")) {
        return refuse("use CREATE INDEX name ON table (...)");
    }
    const std::size_t table_at = name_at + 2;
    auto close = closing_paren(tokens, table_at + 1);
    if (!close) return Err{std::move(close).error()};
    // The column list has to end the statement; anything after it is refused.
    if (*close != tokens.size() - 1) return refuse("use a plain index");
    auto index = index_name(tokens[table_at], tokens[name_at]);
    if (!index) return Err{std::move(index).error()};
    auto columns = index_columns(Tokens(tokens).subspan(table_at + 2, *close - table_at - 2), unique);
    if (!columns) return Err{std::move(columns).error()};
    // The first part keeps CREATE, UNIQUE and IF NOT EXISTS as written, and the name is replaced
    // by the one that index_name builds.
    return Statements{join(Tokens(tokens).first(name_at)) + " " + *index + " ON " + std::string(tokens[table_at]) +
                      " (" + *columns + ")"};
}

// For statements that need no change of structure: `expression` handles the functions and clauses
// inside them.
Result<Statements> whole_statement(Tokens tokens) {
    auto text = expression(tokens);
    if (!text) return Err{std::move(text).error()};
    return Statements{std::move(*text)};
}

// INSERT IGNORE INTO t [(columns)] VALUES (...), ... [ON DUPLICATE KEY UPDATE ...]:
// the statement as any other, and where its values stand. Another shape (a
// SELECT, say) gets no notes.
Result<Statements> insert_ignore_values(Tokens tokens, TranslationNotes& notes) {
    std::vector<std::size_t> places;
    // The statement starts outside an update clause. `places` gets one offset per token and one
    // for the end, which the value spans below are made from.
    auto text = expression(tokens, false, &places);
    if (!text) return Err{std::move(text).error()};
    Statements statements{std::move(*text)};
    auto table = simple_identifier(tokens[3]);
    // From here on an early return hands back the finished statement without notes, as these are
    // assigned only after the whole shape has been read.
    if (!table) return statements;
    IgnoredInsert ignored{std::string(*table), {}, {}};
    // At most a value for every other token.
    ignored.values.reserve(tokens.size() / 2);
    std::size_t at = 4;
    if (at < tokens.size() && tokens[at] == "(") {
        ignored.columns.reserve(tokens.size() / 2);
        // Moves by a name and its separator at a time. In INSERT IGNORE INTO t ( a , b ) VALUES
        // the names are tokens 5 and 7; the loop stops at 7, and the two added below lead to
        // VALUES at 9.
        for (++at; at + 1 < tokens.size(); at += 2) {
            auto name = simple_identifier(tokens[at]);
            if (!name || (tokens[at + 1] != "," && tokens[at + 1] != ")")) return statements;
            ignored.columns.emplace_back(*name);
            if (tokens[at + 1] == ")") break;
        }
        at += 2;
    }
    if (at >= tokens.size() || !same_word(tokens[at], "VALUES")) return statements;
    ++at;
    // A row's values end at its commas and its ")", inner groups skipped.
    while (at < tokens.size() && tokens[at] == "(") {
        auto close = closing_paren(tokens, at);
        if (!close) return statements;
        std::size_t start = at + 1;
        // Starts again for every row, so a value's number is its position in the column list.
        std::size_t column = 0;
        // Runs up to the closing parenthesis itself, which ends the last value as a comma ends the
        // others.
        for (std::size_t j = start; j <= *close; ++j) {
            if (j < *close && tokens[j] == "(") {
                auto inner = closing_paren(tokens, j);
                if (!inner) return statements;
                // Jumps to the end of the inner group, so the commas of a call such as CONCAT(a,
                // b) don't split the value.
                j = *inner;
                continue;
            }
            if (j < *close && tokens[j] != ",") continue;
            // An empty value, or one that starts or ends inside a rewritten piece, has no place in
            // the text that could be noted.
            if (j == start || places[start] == std::string::npos || places[j] == std::string::npos) return statements;
            // One blank stands between the value and the token after it, hence the 1. In "( 1 ,
            // 'ab' )" the second value starts at 6 and the parenthesis is at 11, which gives a
            // length of 4.
            ignored.values.push_back({{places[start], places[j] - 1 - places[start]}, column++});
            start = j + 1;
        }
        at = *close + 1;
        if (at >= tokens.size() || tokens[at] != ",") break;
        ++at;
    }
    // Words other than ON DUPLICATE KEY UPDATE after the rows make it a shape that isn't noted.
    if (at < tokens.size() && !words_at(tokens, at, {"ON", "DUPLICATE", "KEY", "UPDATE"})) return statements;
    notes.ignored_insert = std::move(ignored);
    return statements;
}

}  // namespace

// The first match wins, so special forms stand before general ones. A statement that matches
// nothing goes through whole, and SQLite then decides whether it is valid.
Result<Statements> rewrite_statement(Tokens tokens, TranslationNotes& notes) {
    if (words_at(tokens, 0, {"CREATE", "TABLE"})) return TableBuilder(tokens, notes).build();
    if (words_at(tokens, 0, {"ALTER", "TABLE"})) return alter_table(tokens, notes);
    if (words_at(tokens, 0, {"TRUNCATE"})) return truncate(tokens, notes);
    if (words_at(tokens, 0, {"UPDATE"}) || words_at(tokens, 0, {"DELETE"})) {
        auto limit = find_words(tokens, {"LIMIT"});
        if (!limit) return Err{std::move(limit).error()};
        // Without a LIMIT, UPDATE and DELETE need no sub-select and take the ordinary way.
        if (*limit) return limited_change(tokens, **limit, notes);
        return whole_statement(tokens);
    }
    if (words_at(tokens, 0, {"INSERT", "INTO"}) && tokens.size() > 3 && same_word(tokens[3], "SET")) {
        // The number is the index of the table token, 2 here and 3 when IGNORE stands in between.
        return insert_set(tokens, 2, notes);
    }
    // Must come before the general INSERT IGNORE case, which would accept this statement as well.
    if (words_at(tokens, 0, {"INSERT", "IGNORE", "INTO"}) && tokens.size() > 4 && same_word(tokens[4], "SET")) {
        return insert_set(tokens, 3, notes);
    }
    if (words_at(tokens, 0, {"INSERT", "IGNORE", "INTO"}) && tokens.size() > 3) {
        return insert_ignore_values(tokens, notes);
    }
    if (words_at(tokens, 0, {"CREATE", "FULLTEXT"})) return refuse(kNoFullText);
    if (words_at(tokens, 0, {"CREATE", "INDEX"}) || words_at(tokens, 0, {"CREATE", "UNIQUE", "INDEX"})) {
        return create_index(tokens);
    }
    // SQLite's DROP INDEX takes no table, so the name is rebuilt from table (token 4) and index
    // (token 2) just as it was when the index was created.
    if (tokens.size() == 5 && words_at(tokens, 0, {"DROP", "INDEX"}) && same_word(tokens[3], "ON")) {
        auto index = index_name(tokens[4], tokens[2]);
        if (!index) return Err{std::move(index).error()};
        return Statements{"DROP INDEX " + *index};
    }
    return whole_statement(tokens);
}

// Looks for the two words side by side anywhere in the tokens, so it works for one column
// definition as well as for a whole CREATE TABLE.
bool has_primary_key(Tokens tokens) {
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (words_at(tokens, i, {"PRIMARY", "KEY"})) return true;
    }
    return false;
}

}  // namespace tavo::translate
