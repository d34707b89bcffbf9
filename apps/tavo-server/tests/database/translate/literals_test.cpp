/*
 * Checks how MySQL string literals and LIKE patterns are rewritten for SQLite, first as text and
 * then by the rows they find. MySQL's LIKE takes a backslash as its escape character by default,
 * while SQLite has none until an ESCAPE clause names it, and most of the cases turn on that
 * difference. The first test compares translated statements or refusals, the second runs
 * translated patterns against a small table, and the third hands single tokens to sqlite_literal.
 */
#include "database/translate/literals.hpp"

#include <gtest/gtest.h>

#include "database/translate/cases.hpp"

namespace tavo::translate {
namespace {

// Both LIKE tests build their table from this text: the first passes it along with its cases, the
// second runs it through run_setup.
constexpr const char* kWords = "CREATE TABLE w (v TEXT)";

// ESCAPE '\' is added after a literal pattern that holds a backslash, and after a placeholder,
// whose value is unknown at this point. A literal without a backslash stays as it is, and an
// explicit ESCAPE is kept. Where a backslash sits in a collated or computed pattern, the statement
// must name its own ESCAPE or it is refused.
TEST(MysqlLiterals, LikePatterns) {
    // In MySQL the literal '\\' is one backslash, so ESCAPE '\\' becomes ESCAPE '\' for SQLite.
    // Written as '\' in MySQL, the backslash escapes the closing quote and the literal never ends,
    // hence the refusal.
    const Case cases[] = {
        {R"(SELECT v FROM w WHERE v LIKE 'a\%')", {R"(SELECT v FROM w WHERE v LIKE 'a\%' ESCAPE '\')"}, "", {}, kWords},
        {R"(SELECT v FROM w WHERE v like "a\_b" AND v <> '')",
         {R"(SELECT v FROM w WHERE v like 'a\_b' ESCAPE '\' AND v <> '')"},
         "",
         {},
         kWords},
        {R"(SELECT v FROM w WHERE v NOT LIKE 'a\%')",
         {R"(SELECT v FROM w WHERE v NOT LIKE 'a\%' ESCAPE '\')"},
         "",
         {},
         kWords},
        {R"(SELECT v FROM w WHERE v LIKE 'a\%' ESCAPE '\\')",
         {R"(SELECT v FROM w WHERE v LIKE 'a\%' ESCAPE '\')"},
         "",
         {},
         kWords},
        {R"(SELECT v FROM w WHERE v LIKE 'a\%' ESCAPE '\')", {}, "close the quoted value"},
        {R"(SELECT v FROM w WHERE v LIKE 'a|%' ESCAPE '|')",
         {R"(SELECT v FROM w WHERE v LIKE 'a|%' ESCAPE '|')"},
         "",
         {},
         kWords},
        {"SELECT v FROM w WHERE v LIKE 'a%'", {"SELECT v FROM w WHERE v LIKE 'a%'"}, "", {}, kWords},
        {"SELECT v FROM w WHERE v LIKE 'a%' COLLATE NOCASE",
         {"SELECT v FROM w WHERE v LIKE 'a%' COLLATE NOCASE"},
         "",
         {},
         kWords},
        {"SELECT v FROM w WHERE v LIKE ?", {R"(SELECT v FROM w WHERE v LIKE ? ESCAPE '\')"}, "", {}, kWords},
        {"SELECT v FROM w WHERE v LIKE :p OR v LIKE @q",
         {R"(SELECT v FROM w WHERE v LIKE :p ESCAPE '\' OR v LIKE @q ESCAPE '\')"},
         "",
         {},
         kWords},
        {"SELECT v FROM w WHERE v LIKE ? ESCAPE '!'", {"SELECT v FROM w WHERE v LIKE ? ESCAPE '!'"}, "", {}, kWords},
        {"SELECT v FROM w WHERE v LIKE CONCAT('%', ?, '%')",
         {"SELECT v FROM w WHERE v LIKE (CAST(('%') || (?) || ('%') AS TEXT))"},
         "",
         {},
         kWords},
        {R"(SELECT v FROM w WHERE v LIKE CONCAT('a\%', v) ESCAPE '\\')",
         {R"(SELECT v FROM w WHERE v LIKE (CAST(('a\%') || (v) AS TEXT)) ESCAPE '\')"},
         "",
         {},
         kWords},
        {R"(SELECT v FROM w WHERE v LIKE 'a\%' COLLATE NOCASE)", {}, "use explicit ESCAPE with a collated pattern"},
        {"SELECT v FROM w WHERE v LIKE ? COLLATE NOCASE", {}, "use explicit ESCAPE with a collated pattern"},
        {R"(SELECT v FROM w WHERE v LIKE CONCAT('a\%', v))", {}, "use explicit ESCAPE with a computed pattern"},
        {R"(SELECT v FROM w WHERE v LIKE ('a\%'))", {}, "use explicit ESCAPE with a computed pattern"},
    };
    check_cases(cases);
}

// The rows each translated pattern finds are the rows MySQL's LIKE finds.
TEST(MysqlLiterals, LikeMatchesAsMysqlDoes) {
    struct Match {
        // Backslashes are read twice, once by the string literal and once by LIKE. The four in
        // 'a\\\\b' become two in the string, and LIKE takes those as one plain backslash, which
        // finds a\b.
        std::string condition;
        // A bound value skips the literal reading, so its single backslash reaches LIKE directly
        // as the escape.
        std::string param;
        // The values found, in the order of v and joined by spaces.
        std::string rows;
    } matches[] = {
        {R"(v LIKE 'a\%')", "", "a%"},
        {R"(v LIKE 'a\_b')", "", "a_b"},
        {R"(v LIKE 'a_b')", "", R"(a\b a_b axb)"},
        {R"(v LIKE 'a\\\\b')", "", R"(a\b)"},
        {R"(v LIKE 'a\\\\%')", "", R"(a\b)"},
        {R"(v LIKE "a\%")", "", "a%"},
        {R"(v NOT LIKE 'a\%')", "", R"(a\b a_b ab axb)"},
        {"v LIKE 'a|%' ESCAPE '|'", "", "a%"},
        {"v LIKE 'A%'", "", R"(a% a\b a_b ab axb)"},
        {"v LIKE ?", R"(a\%)", "a%"},
        {"v LIKE ?", R"(a\_b)", "a_b"},
        {"v LIKE :p", "a%", R"(a% a\b a_b ab axb)"},
    };
    SqliteFile db;
    run_setup(db, kWords);
    // The rows are near misses of one another: an unescaped a_b also finds axb and a\b, an escaped
    // one finds just a_b.
    for (const char* row : {"a%", "ab", "a_b", "axb", R"(a\b)"}) {
        ASSERT_EQ(db.run("INSERT INTO w VALUES (?)", row), "");
    }
    for (const auto& m : matches) {
        SCOPED_TRACE(m.condition + " with " + m.param);
        auto translated = mysql_statement("SELECT v FROM w WHERE " + m.condition + " ORDER BY v", kStatementBytes);
        ASSERT_TRUE(translated.ok()) << translated.error();
        // value() yields one value, so the translated SELECT is wrapped as a subquery and its rows
        // are joined. The order expected in m.rows rests on the inner ORDER BY.
        EXPECT_EQ(db.value("SELECT group_concat(v, ' ') FROM (" + translated->statements[0] + ")", m.param), m.rows);
    }
}

TEST(MysqlLiterals, SqliteLiteral) {
    struct Literal {
        std::string token;
        std::optional<std::string> want;  // nothing: the token stands as written
        // When this is set, it is the exact error and want is not looked at. 'a'b' has no
        // backslash and passes untouched, while 'a'b\n' has to be rewritten, which brings its
        // stray quote to light.
        std::string refusal;
    } literals[] = {
        {"'plain'", std::nullopt, ""},
        {"'it''s'", std::nullopt, ""},
        {"`a\\b`", std::nullopt, ""},
        {"name", std::nullopt, ""},
        {"12", std::nullopt, ""},
        {"\"it's\"", "'it''s'", ""},
        {"\"\"", "''", ""},
        {"'\\''", "''''", ""},
        {"'\\\"'", "'\"'", ""},
        {"'\\%\\_'", "'\\%\\_'", ""},
        {"'\\n\\r\\t\\\\'", "'\n\r\t\\'", ""},
        {"'a'b'", std::nullopt, ""},
        {"'a'b\\n'", std::nullopt, "unpaired string delimiter"},
        {"\"a\"b\"", std::nullopt, "unpaired string delimiter"},
        {"\"a", std::nullopt, "unpaired string delimiter"},
        {"'a\\q'", std::nullopt, "unsupported MySQL string escape"},
        {"'a\\'", std::nullopt, "unsupported MySQL string escape"},
    };
    for (const auto& l : literals) {
        SCOPED_TRACE(l.token);
        auto literal = sqlite_literal(l.token);
        if (!l.refusal.empty()) {
            ASSERT_FALSE(literal.ok());
            EXPECT_EQ(literal.error(), l.refusal);
        } else {
            ASSERT_TRUE(literal.ok()) << literal.error();
            // The result is itself an optional, so "leave the token alone" differs from a rewrite
            // that yields the same text, as '\%\_' does.
            EXPECT_EQ(*literal, l.want);
        }
    }
}

}  // namespace
}  // namespace tavo::translate
