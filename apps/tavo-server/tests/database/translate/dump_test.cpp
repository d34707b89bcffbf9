/*
 * Checks the translation of statements from a database dump, which takes two paths. INSERT and
 * REPLACE rows made of plain literals are copied token by token, and other values or clauses in
 * them are refused. Table definitions go through the ordinary translation, after a limit on their
 * tokens. Results are compared as text or by their notes, and no statement is run in SQLite.
 */
#include <gtest/gtest.h>

#include <string>

#include "database/translate/dump.hpp"
#include "database/translate/mysql.hpp"

namespace tavo::translate {
namespace {

// A row with an empty `refusal` must be accepted and give exactly one statement, equal to `want`.
struct DumpCase {
    std::string sql;
    std::string want;
    std::string refusal;
};

// Copied tokens are joined by single spaces, so -1.5 comes out as "- 1.5". Strings are requoted
// for SQLite: "it's" becomes 'it''s', and a backslash escape becomes the character it stands for.
// One sign before a number is taken and two are refused; 1e3 passes, but 1e999, beyond the range
// of a double, does not.
TEST(DumpStatement, RowsOfLiteralsAreCopiedAndAnythingElseRefused) {
    const DumpCase cases[] = {
        {"INSERT IGNORE `users` (`id`,`name`) VALUES (1,'a'),(2,'b')",
         "INSERT OR IGNORE INTO `users` ( `id` , `name` ) VALUES ( 1 , 'a' ) , ( 2 , 'b' )", ""},
        {"INSERT INTO t VALUES (-1.5,null,\"it's\",+2,TRUE,false,1e3)",
         "INSERT INTO t VALUES ( - 1.5 , null , 'it''s' , + 2 , TRUE , false , 1e3 )", ""},
        {"REPLACE INTO t (a) VALUES ('x\\ny')", "REPLACE INTO t ( a ) VALUES ( 'x\ny' )", ""},
        {"insert t values (1)", "INSERT INTO t values ( 1 )", ""},
        {"INSERT INTO t VALUES (NOW())", "", "expected a literal value"},
        {"INSERT INTO t VALUES (1,,2)", "", "expected a literal value"},
        {"INSERT INTO t VALUES ()", "", "expected a literal value"},
        {"INSERT INTO t VALUES (0x1F)", "", "expected a literal value"},
        {"INSERT INTO t VALUES (_binary 'x')", "", "expected a literal value"},
        {"INSERT INTO t VALUES (1e999)", "", "expected a literal value"},
        {"INSERT INTO t VALUES (- - 1)", "", "expected a literal value"},
        {"INSERT INTO t VALUES ((1))", "", "expected a literal value"},
        {"INSERT INTO t SELECT * FROM u", "", "export literal VALUES only"},
        {"INSERT INTO t SET a=1", "", "export literal VALUES only"},
        {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a=1", "", "unexpected text after VALUES"},
        {"INSERT INTO t VALUES (1) (2)", "", "unexpected text after VALUES"},
        {"INSERT INTO", "", "expected table"},
        {"INSERT INTO main.t VALUES (1)", "", "export literal VALUES only"},
        {"INSERT INTO `a b` VALUES (1)", "", "use a simple identifier"},
        {"INSERT INTO t () VALUES (1)", "", "expected column name"},
        {"INSERT INTO t (a b) VALUES (1)", "", "expected column name"},
        {"INSERT INTO t (a,) VALUES (1)", "", "expected column name"},
        {"INSERT INTO t (`a-b`) VALUES (1)", "", "use a simple identifier"},
        {"REPLACE IGNORE INTO t VALUES (1)", "", "export literal VALUES only"},
    };
    for (const DumpCase& c : cases) {
        auto got = dump_statement(c.sql);
        if (c.refusal.empty()) {
            ASSERT_TRUE(got) << c.sql << ": " << got.error();
            ASSERT_EQ(got->statements.size(), 1u) << c.sql;
            EXPECT_EQ(got->statements[0], c.want) << c.sql;
            // Copied rows leave this list empty, which tells them apart from statements that took
            // the ordinary path.
            EXPECT_TRUE(got->notes.add_column_checks.empty()) << c.sql;
        } else {
            ASSERT_FALSE(got) << c.sql << " gave " << got->statements[0];
            EXPECT_EQ(got.error(), c.refusal) << c.sql;
        }
    }
}

TEST(DumpStatement, SizeAndTokenLimits) {
    // The string literal alone fills the limit, so the text around it takes the statement over.
    std::string oversized = "INSERT INTO t VALUES ('" + std::string(kDumpStatementBytes, 'x') + "')";
    EXPECT_EQ(dump_statement(oversized).error(), "oversized import");
    // The explicit length of 28 counts the zero byte; without it the string would end at that
    // byte. Such a statement gets the same refusal as one that is too long.
    EXPECT_EQ(dump_statement(std::string("INSERT INTO t VALUES ('a\0b')", 28)).error(), "oversized import");

    // CREATE TABLE t (a,a,...) of exactly `tokens` tokens (an even number).
    auto create = [](std::size_t tokens) {
        // With the closing parenthesis this makes 6 tokens, and each ",a" adds 2: create(10) goes
        // round twice, at n = 6 and n = 8.
        std::string sql = "CREATE TABLE t (a";
        for (std::size_t n = 6; n < tokens; n += 2)
            sql += ",a";
        return sql + ")";
    };
    // Two over is the nearest count above the limit that `create` can build when the limit is
    // even.
    EXPECT_EQ(dump_statement(create(kDumpDefinitionTokens + 2)).error(), "split oversized table definition");
    // At the limit the ordinary translation takes it (and says what it thinks of the columns).
    auto at_limit = dump_statement(create(kDumpDefinitionTokens));
    EXPECT_NE(at_limit ? "" : at_limit.error(), "split oversized table definition");

    // A bulk insert may hold far more tokens than a definition.
    std::string rows = "INSERT INTO t VALUES (1)";
    // Each round adds 4 bytes that are also 4 tokens, so the statement ends with roughly a million
    // tokens.
    while (rows.size() < 1'000'000)
        rows += ",(1)";
    EXPECT_TRUE(dump_statement(rows));
}

TEST(DumpStatement, OtherStatementsGoThroughTheOrdinaryTranslation) {
    auto created = dump_statement("CREATE TABLE `t` (`id` int(11) NOT NULL AUTO_INCREMENT, PRIMARY KEY (`id`))");
    ASSERT_TRUE(created) << created.error();
    // Filled notes show that the definition went through the ordinary translation.
    EXPECT_FALSE(created->notes.add_column_checks.empty());
    // A script statement over 64 KiB is still a dump statement.
    std::string big = "CREATE TABLE t (a TEXT DEFAULT '" + std::string(100'000, 'x') + "')";
    EXPECT_TRUE(dump_statement(big)) << dump_statement(big).error();
}

}  // namespace
}  // namespace tavo::translate
