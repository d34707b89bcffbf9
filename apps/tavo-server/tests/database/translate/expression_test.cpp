/*
 * Checks how MySQL functions, operators and upserts inside whole statements are rewritten for
 * SQLite, and which forms are refused. Most cases go through check_cases, which compares text and
 * notes and then runs each accepted statement against the shared tables, so a rewrite has to be
 * valid SQLite as well as match. The rest cover back-quoted names, which are not treated as
 * functions, and the helpers that validate identifiers and build index names.
 */
#include "database/translate/expression.hpp"

#include <gtest/gtest.h>

#include "database/translate/cases.hpp"

namespace tavo::translate {
namespace {

// The start of the general JSON_UNQUOTE form, cut just before the value; a row appends the value
// and "AS v))". Naming it v lets the CASE read it several times while it is written once, as a
// repeated ? would count as another parameter. For '"x"' the text is valid JSON of type text, so
// the result is x. A direct JSON_EXTRACT gets a plain cast instead, because SQLite's own function
// already returns strings unquoted.
constexpr const char* kLongUnquote =
    "(SELECT CASE WHEN json_valid(v) THEN CASE WHEN json_type(v)='text' THEN json_extract(v,'$') ELSE CAST(v AS "
    "TEXT) END ELSE CAST(v AS TEXT) END FROM (SELECT (";

// Several rewrites keep a MySQL result that SQLite's own operator would change. Dividing the
// integers 7 / 2 gives 3 in SQLite, so a factor of 1.0 is put in to get 3.5, and DIV casts back to
// an integer. CAST(2.6 AS UNSIGNED) is 3 in MySQL, while SQLite's cast cuts it to 2, hence the
// round for numbers. LENGTH counts bytes, so its argument is cast to BLOB first; CHAR_LENGTH
// counts characters.
TEST(MysqlExpression, Functions) {
    // RAND masks random() to its low 53 bits, which also removes the sign, and divides by 2 to the
    // 53rd, giving a value from 0 up to but not including 1. DATE_SUB negates the amount and
    // shares its function with DATE_ADD; years are passed as months times 12, and hours as seconds
    // with the factor 3600. In the refusals, a prefix names plain words from the first two tokens:
    // NOW appears in it, DATE_ADD with its underscore does not, and "((" leaves no prefix at all.
    const Case cases[] = {
        {"SELECT IF(a > 1, 'x', 'y') FROM t", {"SELECT iif(a > 1 , 'x' , 'y') FROM t"}, ""},
        {"SELECT if (a, 1, 2) FROM t", {"SELECT iif(a , 1 , 2) FROM t"}, ""},
        {"SELECT NOW(), now (), CURRENT_TIMESTAMP(), CURRENT_TIMESTAMP, CURDATE(), CURRENT_DATE()",
         {"SELECT CURRENT_TIMESTAMP , CURRENT_TIMESTAMP , CURRENT_TIMESTAMP , CURRENT_TIMESTAMP , CURRENT_DATE , "
          "CURRENT_DATE"},
         ""},
        {"SELECT RAND()", {"SELECT ((random() & 9007199254740991) / 9007199254740992.0)"}, ""},
        {"SELECT UNIX_TIMESTAMP(), unix_timestamp('2024-01-01')", {"SELECT unixepoch() , unixepoch('2024-01-01')"}, ""},
        {"SELECT CONCAT('id:', name) FROM t", {"SELECT (CAST(('id:') || (name) AS TEXT)) FROM t"}, ""},
        {"SELECT CONCAT('a', IF(a, 'b', 'c'), NOW()) FROM t",
         {"SELECT (CAST(('a') || (iif(a , 'b' , 'c')) || (CURRENT_TIMESTAMP) AS TEXT)) FROM t"},
         ""},
        {"SELECT coalesce(IF(a, 1, 2), 0) FROM t", {"SELECT coalesce ( iif(a , 1 , 2) , 0 ) FROM t"}, ""},
        {"INSERT INTO users (name, score) VALUES ('a', 1) ON DUPLICATE KEY UPDATE score = VALUES(score)",
         {"INSERT INTO users ( name , score ) VALUES ( 'a' , 1 ) ON CONFLICT DO UPDATE SET score = excluded.score"},
         ""},
        {"insert ignore into users (name) values ('a')",
         {"INSERT OR IGNORE INTO users ( name ) values ( 'a' )"},
         "",
         {.ignored_insert =
              IgnoredInsert{"users", {"name"}, {{{std::string_view("INSERT OR IGNORE INTO users ( name ) values ( ").size(), 3}, 0}}}}},
        {"SELECT DATE_SUB(NOW(), INTERVAL 1 MONTH)", {"SELECT tavo_add_months(CURRENT_TIMESTAMP, (-(1)))"}, ""},
        {"SELECT DATE_ADD('2023-02-28', INTERVAL 1 YEAR)", {"SELECT tavo_add_months('2023-02-28', ((1)) * 12)"}, ""},
        {"SELECT DATE_SUB(created, interval ? Year) FROM t",
         {"SELECT tavo_add_months(created, (-(?)) * 12) FROM t"},
         ""},
        {"SELECT DATE_ADD(created, INTERVAL 2 DAY) FROM t", {"SELECT tavo_add_seconds(created, ((2)), 86400) FROM t"}, ""},
        {"SELECT DATE_ADD(created, INTERVAL ? hour) FROM t", {"SELECT tavo_add_seconds(created, ((?)), 3600) FROM t"}, ""},
        {"SELECT DATE_SUB('2024-01-01', INTERVAL 30 Second), DATE_ADD(NOW(), INTERVAL 5 MINUTE)",
         {"SELECT tavo_add_seconds('2024-01-01', (-(30)), 1) , tavo_add_seconds(CURRENT_TIMESTAMP, ((5)), 60)"},
         ""},
        {"SELECT score / 3, a / b / 2 FROM t", {"SELECT score * 1.0 / 3 , a * 1.0 / b * 1.0 / 2 FROM t"}, ""},
        {"SELECT SUM(score) DIV 2, a DIV -b FROM t",
         {"SELECT CAST((SUM ( score )) / (2) AS INTEGER) , CAST((a) / (- b) AS INTEGER) FROM t"},
         ""},
        {"SELECT CAST(a AS UNSIGNED), CAST(b AS signed integer), CAST(c AS CHAR) FROM t",
         {"SELECT (SELECT CASE WHEN typeof(v) IN ('integer','real') THEN CAST(round(v) AS INTEGER) ELSE CAST(v AS "
          "INTEGER) END FROM (SELECT (a) AS v)) , (SELECT CASE WHEN typeof(v) IN ('integer','real') THEN "
          "CAST(round(v) AS INTEGER) ELSE CAST(v AS INTEGER) END FROM (SELECT (b) AS v)) , CAST(c AS CHAR) FROM t"},
         ""},
        {"SELECT LENGTH(name), CHAR_LENGTH(name) FROM t WHERE OCTET_LENGTH(name) > 3",
         {"SELECT length(CAST((name) AS BLOB)) , length(name) FROM t WHERE length(CAST((name) AS BLOB)) > 3"},
         ""},
        {"SELECT JSON_UNQUOTE(JSON_EXTRACT(doc, '$.a')) FROM t",
         {"SELECT CAST((JSON_EXTRACT ( doc , '$.a' )) AS TEXT) FROM t"},
         ""},
        {"SELECT JSON_UNQUOTE(JSON_EXTRACT(doc, '$.a') + 0) FROM t",
         {std::string("SELECT ") + kLongUnquote + "JSON_EXTRACT ( doc , '$.a' ) + 0) AS v)) FROM t"},
         ""},
        {"SELECT JSON_UNQUOTE('\"x\"')", {std::string("SELECT ") + kLongUnquote + "'\"x\"') AS v))"}, ""},
        // Refusals carry the statement's leading words.
        {"SELECT LAST_INSERT_ID()", {}, "SELECT: use MySQL.insert for the inserted id"},
        {"SELECT last_insert_id(5)", {}, "SELECT: use MySQL.insert for the inserted id"},
        {"SELECT NOW(3)", {}, "SELECT NOW: use SQLite timestamp or random functions"},
        {"SELECT 1 + RAND(7)", {}, "SELECT: use SQLite timestamp or random functions"},
        {"SELECT 1, CURDATE(1)", {}, "SELECT: use SQLite timestamp or random functions"},
        {"INSERT INTO t (a) VALUES (1) ON DUPLICATE KEY UPDATE a = VALUES(a, b)",
         {},
         "INSERT INTO: use SQLite timestamp or random functions"},
        {"SELECT DATE_ADD(x, INTERVAL -1 DAY) FROM t", {}, "SELECT: use datetime(value, modifier)"},
        {"SELECT DATE_ADD(x) FROM t", {}, "SELECT: use datetime(value, modifier)"},
        {"SELECT DATE_ADD() FROM t", {}, "SELECT: use datetime(value, modifier)"},
        {"SELECT DATE_ADD(x, 1) FROM t", {}, "SELECT: use datetime(value, modifier)"},
        {"SELECT DATE_ADD(x, INTERVAL 1 DAY, 2) FROM t", {}, "SELECT: use datetime(value, modifier)"},
        {"SELECT DATE_ADD(x, INTERVAL 1 WEEK) FROM t", {}, "SELECT: use a supported datetime modifier"},
        {"SELECT JSON_UNQUOTE() FROM t", {}, "SELECT: JSON_UNQUOTE needs one value"},
        {"SELECT JSON_UNQUOTE(a, b) FROM t", {}, "SELECT: JSON_UNQUOTE needs one value"},
        {"SELECT CONCAT() FROM t", {}, "SELECT CONCAT: empty list item"},
        {"SELECT CONCAT(a, , b) FROM t", {}, "SELECT CONCAT: empty list item"},
        {"(SELECT NOW(1))", {}, "SELECT: use SQLite timestamp or random functions"},
        {"((SELECT NOW(1)))", {}, "use SQLite timestamp or random functions"},
    };
    // The accepted date rows depend on the SQL functions that SqliteFile registers when it opens
    // the database, and each ? is bound to the integer 1.
    check_cases(cases);
}

TEST(MysqlExpression, BackquotedNamesAreNotFunctions) {
    auto translated = mysql_statement("SELECT `NOW`(), `concat`('a')", kStatementBytes);
    ASSERT_TRUE(translated.ok());
    // The tokens are only spaced out: the back quotes stay, and neither call is rewritten.
    EXPECT_EQ(translated->statements, std::vector<std::string>{"SELECT `NOW` ( ) , `concat` ( 'a' )"});
    SqliteFile db;
    // No setup is needed, as the statement reads no table. SQLite takes the quoted name as a
    // function of its own and fails to find it.
    EXPECT_EQ(db.run(translated->statements[0]), "no such function: NOW");
}

TEST(MysqlExpression, Names) {
    EXPECT_EQ(*simple_identifier("`a`"), "a");
    EXPECT_EQ(*simple_identifier("a1_Z"), "a1_Z");
    // Covers an empty name, a quote on one side only, and characters other than ASCII letters,
    // digits and underscore, which are refused even inside back quotes.
    for (std::string_view bad : {"``", "`a", "a`", "a-b", "`a b`", "é", "'a'", "a.b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(simple_identifier(bad).error(), "use a simple identifier");
    }
    // SQLite keeps index names in one space for the whole database, while in MySQL two tables may
    // each have a k1, so the table name goes in. Its length comes first because underscores alone
    // are ambiguous: a_b with c and a with b_c would both end in a_b_c, and the 3 and 1 in front
    // keep them apart.
    EXPECT_EQ(*index_name("users", "k1"), "mysql_5_users_k1");
    EXPECT_EQ(*index_name("a_b", "c"), "mysql_3_a_b_c");
    EXPECT_EQ(*index_name("a", "b_c"), "mysql_1_a_b_c");
    // Back quotes are removed before the length is taken, so `t` counts as 1, and the letter case
    // of the key is kept.
    EXPECT_EQ(*index_name("`t`", "`Key`"), "mysql_1_t_Key");
    // Both parts have to be simple identifiers; a bad table name or a bad key is enough for a
    // refusal.
    EXPECT_EQ(index_name("``", "k").error(), "use a simple identifier");
    EXPECT_EQ(index_name("t", "my-key").error(), "use a simple identifier");
}

}  // namespace
}  // namespace tavo::translate
