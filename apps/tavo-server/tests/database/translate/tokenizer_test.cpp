/*
 * Checks how MySQL text is cut into tokens and rewritten as SQLite text, comparing the statements
 * or the exact error message. A table of cases goes through a shared checker, and several results
 * also run in a SQLite database, to show that SQLite reads them with the same meaning. Other tests
 * call the tokenizer directly, for the bounds of its tokens and its limit on their number, or hand
 * its tokens to the list helpers that later steps build on.
 */
#include "database/translate/tokenizer.hpp"

#include <gtest/gtest.h>

#include "database/translate/cases.hpp"

namespace tavo::translate {
namespace {

// The C++ escape leaves a single backslash in the column name. Inside backquotes it must survive
// as an ordinary character, while in a quoted string it starts an escape.
constexpr const char* kQuirkyColumn = "CREATE TABLE q (`a\\b` INTEGER)";

TEST(MysqlTokenizer, StatementsAndRefusals) {
    // A case gives the input, then either the expected statement or the expected error. Tokens
    // come out joined by one space, so "a<=b," becomes "a <= b ,". That space also matters for "5
    // - -1": written without it, the two minus signs would start a comment in SQLite.
    const Case cases[] = {
        {"SELECT 1;", {"SELECT 1"}, ""},
        {"SELECT 1 ; ", {"SELECT 1"}, ""},
        {"SELECT 1; SELECT 2", {}, "one statement per call"},
        {"SELECT 1;;", {}, "one statement per call"},
        {"SELECT (1;)", {}, "one statement per call"},
        {"", {}, "provide one balanced statement"},
        {" ; ", {}, "provide one balanced statement"},
        {"-- only a comment", {}, "provide one balanced statement"},
        {"SELECT (1", {}, "provide one balanced statement"},
        {"SELECT 1)", {}, "unmatched parenthesis"},
        {"SELECT 5--1", {}, "separate subtraction signs with spaces"},
        {"SELECT 5 - -1", {"SELECT 5 - - 1"}, ""},
        {"SELECT 5 -- minus one\n- 1", {"SELECT 5 - 1"}, ""},
        {"SELECT 5 --\t1", {"SELECT 5"}, ""},
        {"SELECT 5 --", {"SELECT 5"}, ""},
        {"SELECT 1 # note\r+ 2", {"SELECT 1 + 2"}, ""},
        {"SELECT /* a; b */ 1 /**/", {"SELECT 1"}, ""},
        {"SELECT /*+ hint */ 1", {"SELECT 1"}, ""},
        {"SELECT /*!40101 1 */ 2", {}, "expand version comments first"},
        {"SELECT 1 /* open", {}, "close the comment"},
        {"SELECT 1 /*/", {}, "close the comment"},
        // Quotes, escapes and backquotes.
        {"SELECT \"it's\"", {"SELECT 'it''s'"}, ""},
        {"SELECT 'it\\'s'", {"SELECT 'it''s'"}, ""},
        {"SELECT 'it''s'", {"SELECT 'it''s'"}, ""},
        {"SELECT \"say \"\"hi\"\"\"", {"SELECT 'say \"hi\"'"}, ""},
        {"SELECT \"a\\\"b\"", {"SELECT 'a\"b'"}, ""},
        {"SELECT '50\\%', 'a\\_b'", {"SELECT '50\\%' , 'a\\_b'"}, ""},
        {"SELECT 'a\\\\b'", {"SELECT 'a\\b'"}, ""},
        {"SELECT 'a\\nb\\tc\\rd'", {"SELECT 'a\nb\tc\rd'"}, ""},
        {"SELECT 'héllo', \"wörld\"", {"SELECT 'héllo' , 'wörld'"}, ""},
        {"SELECT 'a\\0'", {}, "NUL escape is not supported"},
        {"SELECT 'a\\x41'", {}, "unsupported MySQL string escape; bind a value"},
        {"SELECT \"a\\b\"", {}, "unsupported MySQL string escape; bind a value"},
        {"SELECT 'a\\", {}, "unsupported MySQL string escape; bind a value"},
        {"SELECT 'abc", {}, "close the quoted value"},
        {"SELECT \"abc", {}, "close the quoted value"},
        {"SELECT `abc", {}, "close the quoted value"},
        {"SELECT ''''", {"SELECT ''''"}, ""},
        {"SELECT `a\\b` FROM q", {"SELECT `a\\b` FROM q"}, "", {}, kQuirkyColumn},
        {"SELECT `a``b` AS `x y` FROM q", {"SELECT `a``b` AS `x y` FROM q"}, "", {}, "CREATE TABLE q (`a``b`)"},
        // Parameters, variables and operators.
        {"SELECT * FROM t WHERE a = :a AND b = ? AND c = ?2 AND d = @d AND x = $x",
         {"SELECT * FROM t WHERE a = :a AND b = ? AND c = ?2 AND d = @d AND x = $x"},
         ""},
        {"SET @a := 1", {}, "use IS, OR, AND or explicit assignment"},
        {"SELECT a <=> b FROM t", {}, "use IS, OR, AND or explicit assignment"},
        {"SELECT a || b FROM t", {}, "use IS, OR, AND or explicit assignment"},
        {"SELECT a && b FROM t", {}, "use IS, OR, AND or explicit assignment"},
        {"SELECT a<=b, a>=b, a!=b, a<>b, a<<1, a>>1, a<b FROM t",
         {"SELECT a <= b , a >= b , a != b , a <> b , a << 1 , a >> 1 , a < b FROM t"},
         ""},
        {"SELECT doc->>'$.a', doc->'$.a' FROM t", {"SELECT doc ->> '$.a' , doc -> '$.a' FROM t"}, ""},
        {"SELECT 1.5e3, .5, 2E-2, t.a FROM t", {"SELECT 1.5e3 , .5 , 2E-2 , t . a FROM t"}, ""},
        // A number runs on into letters: hex stays hex, never a number and an alias.
        {"SELECT 0x1F", {"SELECT 0x1F"}, ""},
        // SQLite would read [ , '] as a name and '; DROP TABLE t' as a second statement.
        {"SELECT 1 AS [ , '] ; DROP TABLE t ; x'", {}, "use backquotes around names"},
        {"SELECT a FROM t WHERE a = ']'", {"SELECT a FROM t WHERE a = ']'"}, ""},
    };
    check_cases(cases);
    SqliteFile db;
    // SQLite reads the token as one hex number, 16 + 15 = 31. Split after the 0, the text would
    // select 0 under the alias x1F.
    EXPECT_EQ(db.value("SELECT 0x1F"), "31");
    // And a name that begins with a digit reaches SQLite whole, which refuses it.
    auto digit_name = mysql_statement("SELECT 1abc", kStatementBytes);
    // The translator accepts this text, so the refusal checked below comes from SQLite itself.
    ASSERT_TRUE(digit_name.ok());
    EXPECT_EQ(digit_name->statements, std::vector<std::string>{"SELECT 1abc"});
    EXPECT_EQ(db.run(digit_name->statements[0]), "unrecognized token: \"1abc\"");
}

TEST(MysqlTokenizer, TokensAreSlicesWithoutBlanksOrComments) {
    // Holds a quoted name straight after a keyword, a vertical tab, two question marks in a row
    // and both kinds of comment.
    const std::string text = "SELECT`a b`,\v?12 :name @x $y ? ?\n-- c\n/* d */ x->>'$'";
    auto tokens = tokenize(text);
    ASSERT_TRUE(tokens.ok()) << tokens.error();
    // The blank inside the backquotes belongs to the name, the vertical tab is a token of its own
    // rather than a blank, and ->> stays whole.
    const std::vector<Token> want = {"SELECT", "`a b`", ",", "\v", "?12", ":name", "@x",
                                     "$y",     "?",     "?", "x",  "->>", "'$'"};
    EXPECT_EQ(*tokens, want);
    // Each token must point into the source text, so that text has to outlive the tokens.
    for (auto token : *tokens) {
        EXPECT_GE(token.data(), text.data());
        EXPECT_LE(token.data() + token.size(), text.data() + text.size());
    }
}

TEST(MysqlTokenizer, NestingLimit) {
    // A depth of 2 gives "SELECT ((1))".
    auto nested = [](std::size_t depth) { return "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')'); };
    auto deepest = mysql_statement(nested(kMaxDepth), kStatementBytes);
    ASSERT_TRUE(deepest.ok()) << deepest.error();
    // The expected text has a blank before each parenthesis, as the join writes it: depth 2 would
    // be "SELECT ( ( 1 ) )".
    std::string want = "SELECT";
    for (std::size_t i = 0; i < kMaxDepth; ++i)
        want += " (";
    want += " 1";
    for (std::size_t i = 0; i < kMaxDepth; ++i)
        want += " )";
    EXPECT_EQ(deepest->statements, std::vector<std::string>{want});
    SqliteFile db;
    // The deepest accepted statement must also be within what SQLite's own parser takes.
    EXPECT_EQ(db.value(deepest->statements[0]), "1");

    auto deeper = mysql_statement(nested(kMaxDepth + 1), kStatementBytes);
    ASSERT_FALSE(deeper.ok());
    EXPECT_EQ(deeper.error(), "reduce nesting");
    // Only parentheses open at once count.
    std::string side_by_side = "SELECT 1";
    // Each pair closes before the next one opens, so the depth stays at one through all 100 pairs.
    for (int i = 0; i < 100; ++i)
        side_by_side += " + (1)";
    EXPECT_TRUE(mysql_statement(side_by_side, kStatementBytes).ok());
}

TEST(MysqlTokenizer, TokenLimit) {
    // One word here and kMaxTokens - 1 more from the loop land exactly on the limit.
    std::string words = "a";
    for (std::size_t i = 1; i < kMaxTokens; ++i)
        words += " a";
    auto most = tokenize(words);
    ASSERT_TRUE(most.ok()) << most.error();
    EXPECT_EQ(most->size(), kMaxTokens);
    // The closing semicolon counts as a token too, so it alone pushes a full text over the limit.
    EXPECT_EQ(tokenize(words + ";").error(), "split statement: over one million tokens");
    EXPECT_EQ(tokenize(words + " a").error(), "split statement: over one million tokens");

    // The same limit through the dump-sized entry, and the statement SQLite runs.
    // SELECT 1 IN ( 1 , ... , 1 ): 2k + 4 tokens for k ones.
    std::string list = "SELECT 1 IN (1";
    // Each round adds a comma and a one. With a limit of 1000000 the list ends with 499998 ones,
    // and 2 * 499998 + 4 is the limit again.
    for (std::size_t k = 1; k < (kMaxTokens - 4) / 2; ++k)
        list += ",1";
    list += ")";
    auto listed = tokenize(list);
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), kMaxTokens);
    auto translated = mysql_statement(list, kDumpStatementBytes);
    ASSERT_TRUE(translated.ok()) << translated.error();
    SqliteFile db;
    EXPECT_EQ(db.value(translated->statements[0]), "1");
    // One more word makes one token too many, and the error of the tokenizer comes through
    // unchanged.
    auto over = mysql_statement(list + " x", kDumpStatementBytes);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "split statement: over one million tokens");
}

TEST(MysqlTokenizer, TokenListOperations) {
    // Positions used below: f is 0, its parentheses are 1 and 9, the inner pair is 4 and 8, the
    // outer comma is 10, and the ORDER BY pairs start at 12, 15 and 18.
    auto tokens = tokenize("f(a, (b, c)), d ORDER BY (ORDER BY) ORDER BY");
    ASSERT_TRUE(tokens.ok());
    const Tokens all = *tokens;
    // Words match without regard to case.
    EXPECT_TRUE(words_at(all, 0, {"F", "("}));
    // BY matches the last token, but the second word would lie past the end, which is a plain
    // mismatch and not a read out of range.
    EXPECT_FALSE(words_at(all, all.size() - 1, {"BY", "x"}));
    // A start past the end is false even when there are no words to match.
    EXPECT_FALSE(words_at(all, all.size() + 1, {}));
    EXPECT_EQ(*closing_paren(all, 1), 9u);
    EXPECT_EQ(closing_paren(all, 0).error(), "expected parenthesized list");
    // The first five tokens end at the inner opening parenthesis, so neither level closes.
    EXPECT_EQ(closing_paren(all.first(5), 1).error(), "unclosed list");
    // Only the comma at 10 splits the list, as those at 3 and 6 are inside parentheses.
    auto runs = split_list(all);
    ASSERT_TRUE(runs.ok());
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ(join((*runs)[0]), "f ( a , ( b , c ) )");
    EXPECT_EQ(join((*runs)[1]), "d ORDER BY ( ORDER BY ) ORDER BY");
    // The outer dereference is for the result and the inner one for the optional position in it.
    EXPECT_EQ(**find_words(all, {"order", "by"}), 12u);
    // The c at 7 is inside parentheses, so the search passes over it and succeeds with no
    // position.
    EXPECT_FALSE(*find_words(all, {"c"}));
    // No tokens at all count as one empty item, not as an empty list.
    EXPECT_EQ(split_list({}).error(), "empty list item");
    auto trailing = tokenize("a, b,");
    EXPECT_EQ(split_list(*trailing).error(), "empty list item");
    auto leading = tokenize(", b");
    EXPECT_EQ(split_list(*leading).error(), "empty list item");
}

}  // namespace
}  // namespace tavo::translate
