/*
 * Checks how pieces of MySQL column syntax become SQLite text, and has SQLite run the accepted
 * definitions, index lists and inserts, so an expected string that SQLite cannot parse fails too.
 * The tests of single pieces call the column functions directly on tokens that have been through
 * tokenizing and the literal pass, in that order. The INSERT SET tests start from mysql_statement,
 * so their refusals also carry the statement's leading words. In the tables of cases, a non-empty
 * refusal decides that a row must fail, and its expected text is then not compared.
 */
#include "database/translate/columns.hpp"

#include <gtest/gtest.h>

#include "database/translate/cases.hpp"
#include "database/translate/literals.hpp"

namespace tavo::translate {
namespace {

// One column definition, given alone as it would stand between the commas of a CREATE TABLE. A row
// is either refused or accepted: with a refusal set, neither `want` nor `on_update` is looked at.
struct Piece {
    std::string mysql;
    // Compared byte for byte, including the trailing space that is left when nothing follows the
    // type, as in "v REAL ".
    std::string want;  // when accepted
    std::string refusal;
    // The expected notes.on_update_timestamp. Being false by default, it also makes the rows
    // without an ON UPDATE clause check that the note stays unset.
    bool on_update = false;
};

// The tokens of a piece of MySQL text after the literal pass; they point into `text`.
RewrittenTokens pieces_of(const std::string& text) {
    // The caller's string has to outlive the result, so pass a named string or an array element; a
    // temporary would leave the tokens dangling after the call's full expression.
    auto tokens = tokenize(text);
    // EXPECT, because gtest's ASSERT macros return no value and cannot be used in a function that
    // returns one. The result is read right after, so the text given here must be text that
    // tokenizes.
    EXPECT_TRUE(tokens.ok()) << tokens.error();
    auto rewritten = rewrite_literals(*tokens);
    EXPECT_TRUE(rewritten.ok()) << rewritten.error();
    return std::move(*rewritten);
}

// AUTO_INCREMENT turns INT(11) into INTEGER because SQLite takes AUTOINCREMENT on an INTEGER
// PRIMARY KEY alone. A plain BIGINT key becomes INT and gains NOT NULL, as SQLite otherwise lets
// NULL into such a key. UNSIGNED has no SQLite counterpart and becomes a CHECK (id >= 0).
TEST(MysqlColumns, ColumnDefinition) {
    // Widths are dropped but still have to fit 32 unsigned bits: INT(4294967295) passes and
    // INT(4294967296) is refused. TINYINT(1) keeps its name, while TINYINT(4) becomes INT.
    // DATETIME TEXT is one type name to SQLite, and the word TEXT in it gives the column text
    // affinity instead of numeric. ON UPDATE CURRENT_TIMESTAMP leaves no trace in the text and
    // survives only as a note.
    const Piece pieces[] = {
        {"`id` INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY", "`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL", ""},
        {"id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY",
         "id INTEGER CHECK (id >= 0) PRIMARY KEY AUTOINCREMENT NOT NULL", ""},
        {"`money` INT UNSIGNED DEFAULT 0", "`money` INT CHECK (`money` >= 0) DEFAULT 0", ""},
        {"ratio DOUBLE UNSIGNED", "ratio REAL CHECK (ratio >= 0) ", ""},
        {"price DECIMAL(10,2) UNSIGNED NOT NULL", "price NUMERIC CHECK (price >= 0) NOT NULL", ""},
        {"data LONGTEXT COLLATE utf8mb4_bin", "data TEXT COLLATE BINARY ", ""},
        {"data TEXT COLLATE 'binary'", "data TEXT COLLATE BINARY ", ""},
        {"flag TINYINT(1) NOT NULL DEFAULT 0", "flag TINYINT(1) NOT NULL DEFAULT 0", ""},
        {"flag tinyint(1) unsigned", "flag TINYINT(1) CHECK (flag >= 0) ", ""},
        {"level TINYINT(4)", "level INT ", ""},
        {"level TINYINT", "level INT ", ""},
        {"n SMALLINT(+6)", "", "use a numeric column width"},
        {"n MEDIUMINT(4294967295)", "n INT ", ""},
        {"n INT(4294967296)", "", "use a numeric column width"},
        {"name VARCHAR(255) NOT NULL", "name TEXT COLLATE NOCASE NOT NULL", ""},
        {"name VARCHAR(x)", "", "use a numeric column width"},
        {"name CHAR(-1)", "", "use a numeric column width"},
        {"price DECIMAL(10,2)", "price NUMERIC ", ""},
        {"ok BOOL DEFAULT 1", "ok BOOLEAN DEFAULT 1", ""},
        {"v FLOAT", "v REAL ", ""},
        {"d DATE", "d TEXT COLLATE NOCASE ", ""},
        {"j JSON", "j TEXT COLLATE NOCASE ", ""},
        {"at DATETIME DEFAULT NOW()", "at DATETIME TEXT DEFAULT CURRENT_TIMESTAMP", ""},
        {"at DATETIME(3)", "at DATETIME TEXT ", ""},
        {"at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP",
         "at TIMESTAMP TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP", "", true},
        {"at TIMESTAMP ON UPDATE current_timestamp()", "at TIMESTAMP TEXT ", "", true},
        {"at TIMESTAMP ON UPDATE CURRENT_TIMESTAMP(3)", "", "use CURRENT_TIMESTAMP without precision"},
        {"at TIMESTAMP ON UPDATE NOW()", "", "set updated time in UPDATE explicitly"},
        {"at TIMESTAMP ON UPDATE", "", "set updated time in UPDATE explicitly"},
        {"id BIGINT PRIMARY KEY", "id INT PRIMARY KEY NOT NULL ", ""},
        {"id INT AUTO_INCREMENT", "", "use a single INTEGER PRIMARY KEY for AUTO_INCREMENT"},
        {"id TINYINT(1) AUTO_INCREMENT PRIMARY KEY", "", "use a single INTEGER PRIMARY KEY for AUTO_INCREMENT"},
        {"id VARCHAR(9) AUTO_INCREMENT PRIMARY KEY", "", "use a single INTEGER PRIMARY KEY for AUTO_INCREMENT"},
        {"name VARCHAR(20) COLLATE utf8mb4_general_ci", "name TEXT COLLATE NOCASE ", ""},
        {"name VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", "name TEXT COLLATE NOCASE ", ""},
        {"name TEXT CHARSET = latin1", "name TEXT COLLATE NOCASE ", ""},
        {"name VARCHAR(20) COLLATE ascii_general", "", "use a supported UTF-8 collation"},
        {"name TEXT CHARACTER SET ascii", "", "use a supported UTF-8 collation"},
        {"name VARCHAR(20) COLLATE", "", "missing collation"},
        {"name TEXT CHARSET =", "", "missing collation"},
        {"state ENUM('a','b') NOT NULL DEFAULT 'a'",
         "state TEXT COLLATE NOCASE CHECK (state IN ('a' , 'b')) NOT NULL DEFAULT 'a'", ""},
        {"state ENUM(\"a\", 'it''s')", "state TEXT COLLATE NOCASE CHECK (state IN ('a' , 'it''s')) ", ""},
        {"state ENUM('a','b') COLLATE utf8mb4_bin", "state TEXT COLLATE BINARY CHECK (state IN ('a' , 'b')) ", ""},
        {"state ENUM(a, b)", "", "use ENUM with literal choices"},
        {"state ENUM('a' 'b')", "", "use ENUM with literal choices"},
        {"state ENUM", "", "use ENUM with literal choices"},
        {"state ENUM('a',)", "", "empty list item"},
        {"pos POINT", "", "use INTEGER, TEXT, REAL or NUMERIC"},
        {"raw BLOB", "", "use INTEGER, TEXT, REAL or NUMERIC"},
        {"a", "", "give the column a type"},
        {"note TEXT COMMENT 'shown to players' NOT NULL", "note TEXT COLLATE NOCASE NOT NULL", ""},
        {"v INT DEFAULT (1 + 2) CHECK (v < 10)", "v INT DEFAULT ( 1 + 2 ) CHECK ( v < 10 )", ""},
        {"pid INT REFERENCES p (id) ON DELETE CASCADE", "pid INT REFERENCES p ( id ) ON DELETE CASCADE", ""},
        {"v INT UNIQUE DEFAULT -1", "v INT UNIQUE DEFAULT - 1", ""},
    };
    for (const auto& p : pieces) {
        SCOPED_TRACE(p.mysql);
        auto tokens = pieces_of(p.mysql);
        // Fresh for each row, so a flag set by one definition cannot show up in the next.
        TranslationNotes notes;
        auto column = column_definition(tokens.tokens, notes);
        if (!p.refusal.empty()) {
            // The streamed value is evaluated only when the assertion fails, which is when the
            // column does hold text. A failed ASSERT also leaves the whole test, so later rows do
            // not run.
            ASSERT_FALSE(column.ok()) << *column;
            EXPECT_EQ(column.error(), p.refusal);
            continue;
        }
        ASSERT_TRUE(column.ok()) << column.error();
        EXPECT_EQ(*column, p.want);
        EXPECT_EQ(notes.on_update_timestamp, p.on_update);
        SqliteFile db;
        // The database is empty, yet the row with REFERENCES p passes: SQLite does not look for
        // the parent table when it creates the child.
        EXPECT_EQ(db.run("CREATE TABLE z (" + *column + ")"), "");
    }
}

// A prefix length is dropped for an ordinary index, which then covers the whole column. For a
// UNIQUE index that would change which rows clash: with name(10), two names sharing their first
// ten characters are duplicates, but over the whole column they are not. Such a prefix is
// therefore refused. The call lower(a) is refused in the same words as name(x), a prefix that is
// not a number.
TEST(MysqlColumns, IndexColumns) {
    struct IndexPiece {
        std::string mysql;
        // Passed on to index_columns; among these rows it changes the outcome for name(10),
        // accepted when false and refused when true.
        bool unique;
        std::string want;
        std::string refusal;
    } pieces[] = {
        {"name(10)", false, "name", ""},
        {"name(5) DESC, `a`", false, "name DESC, `a`", ""},
        {"name(+5)", false, "", "use a positive index prefix"},
        {"a, `b` DESC, c asc", true, "a, `b` DESC, c asc", ""},
        {"name(10)", true, "", "remove prefix lengths from UNIQUE indexes"},
        {"name(0)", false, "", "use a positive index prefix"},
        {"name(x)", false, "", "use a positive index prefix"},
        {"name(1, 2)", false, "", "use a positive index prefix"},
        {"name(4294967296)", false, "", "use a positive index prefix"},
        {"name ASC NULLS", false, "", "use plain indexed columns"},
        {"a b", false, "", "use plain indexed columns"},
        {"name(3) ASC x", false, "", "use plain indexed columns"},
        {"`a-b`", false, "", "use a simple identifier"},
        {"lower(a)", false, "", "use a positive index prefix"},
        {"a, , b", false, "", "empty list item"},
    };
    for (const auto& p : pieces) {
        SCOPED_TRACE(p.mysql);
        auto tokens = pieces_of(p.mysql);
        auto columns = index_columns(tokens.tokens, p.unique);
        if (!p.refusal.empty()) {
            ASSERT_FALSE(columns.ok()) << *columns;
            EXPECT_EQ(columns.error(), p.refusal);
            continue;
        }
        ASSERT_TRUE(columns.ok()) << columns.error();
        EXPECT_EQ(*columns, p.want);
        SqliteFile db;
        // Has the columns that the accepted rows name, so a name damaged in translation makes
        // CREATE INDEX fail.
        ASSERT_EQ(db.run("CREATE TABLE ix (a, b, c, name)"), "");
        // A plain index even for the unique rows, since the column list is the same in both forms.
        EXPECT_EQ(db.run("CREATE INDEX i ON ix (" + *columns + ")"), "");
    }
}

TEST(MysqlColumns, AutoIncrementColumns) {
    const std::string text = "(`id` INT AUTO_INCREMENT, b INT, c INT auto_increment, KEY k (b))";
    auto tokens = pieces_of(text);
    // Cuts off the outer parentheses, the first and last tokens, so that the commas between the
    // four items are at the top level. The parentheses of KEY k (b) stay inside their item.
    auto items = split_list(Tokens(tokens.tokens).subspan(1, tokens.tokens.size() - 2));
    ASSERT_TRUE(items.ok());
    // Names come back as written, back quotes included, and the keyword counts in either letter
    // case.
    EXPECT_EQ(auto_increment_columns(*items), (std::vector<Token>{"`id`", "c"}));
    EXPECT_FALSE(has_auto_increment((*items)[1]));
}

TEST(MysqlColumns, InsertSet) {
    // SET pairs are split into a column list and a VALUES list in the same order. For the IGNORE
    // row the note gives where the value stands in the SQLite text: the text before it is
    // measured, 36 bytes, and the value "1" is 1 byte long.
    const Case cases[] = {
        {"INSERT INTO users SET name = 'a', score = 2", {"INSERT INTO users (name, score) VALUES ('a', 2) "}, ""},
        {"INSERT IGNORE INTO t SET a = 1 ON DUPLICATE KEY UPDATE a = VALUES(a)",
         {"INSERT OR IGNORE INTO t (a) VALUES (1) ON CONFLICT DO UPDATE SET a = excluded.a"},
         "",
         {.ignored_insert = IgnoredInsert{"t", {"a"}, {{{std::string_view("INSERT OR IGNORE INTO t (a) VALUES (").size(), 1}, 0}}}}},
        {"INSERT INTO users SET name = 'b', score = 2 ON DUPLICATE KEY UPDATE score = score + VALUES(score)",
         {"INSERT INTO users (name, score) VALUES ('b', 2) ON CONFLICT DO UPDATE SET score = score + excluded.score"},
         ""},
        {"INSERT INTO `t` SET `a` = NOW(), b = CONCAT('x', ?), c = (1 + 2)",
         {"INSERT INTO `t` (`a`, b, c) VALUES (CURRENT_TIMESTAMP, (CAST(('x') || (?) AS TEXT)), ( 1 + 2 )) "},
         ""},
        {"INSERT INTO t SET", {}, "INSERT INTO: use INSERT SET column=value"},
        {"INSERT INTO t SET a", {}, "INSERT INTO: use INSERT SET column=value"},
        {"INSERT INTO t SET a = ", {}, "INSERT INTO: use INSERT SET column=value"},
        {"INSERT INTO t SET a = 1, b 2", {}, "INSERT INTO: use INSERT SET column=value"},
        {"INSERT INTO t SET ON DUPLICATE KEY UPDATE a = 1", {}, "INSERT INTO: use INSERT SET column=value"},
        {"INSERT INTO t SET `a-b` = 1", {}, "INSERT INTO: use a simple identifier"},
        {"INSERT INTO `` SET a = 1", {}, "INSERT INTO: use a simple identifier"},
        {"INSERT INTO t SET a = 1,", {}, "INSERT INTO: empty list item"},
        {"INSERT INTO t SET a = NOW(6)", {}, "INSERT INTO: use SQLite timestamp or random functions"},
    };
    check_cases(cases);
}

// MySQL reads a column in its own INSERT SET as the row's value so far;
// SQLite refuses the column name in VALUES, so the statement fails loudly.
TEST(MysqlColumns, InsertSetColumnInValueIsRefusedBySqlite) {
    // The translation itself succeeds and carries `score + 1` over unchanged; the refusal comes
    // later, from SQLite.
    auto translated = mysql_statement("INSERT INTO users SET name = 'a', score = score + 1", kStatementBytes);
    ASSERT_TRUE(translated.ok());
    EXPECT_EQ(translated->statements,
              std::vector<std::string>{"INSERT INTO users (name, score) VALUES ('a', score + 1) "});
    SqliteFile db;
    // Without the users table SQLite would complain of a missing table, and the error below would
    // not be about the column.
    run_setup(db, kSchema);
    EXPECT_EQ(db.run(translated->statements[0]), "no such column: score");
}

}  // namespace
}  // namespace tavo::translate
