/*
 * Exercises the outer contract of mysql_statement, which turns SQL text and a byte limit into
 * either SQLite statements with notes or a refusal text, and of created_table, which finds the
 * table of a CREATE TABLE IF NOT EXISTS. The size limit is tried on both sides of its edge.
 * Refusals are compared word for word, so a reworded message fails here. One accepted statement is
 * also run in SQLite to show that its literal came through whole.
 */
#include "database/translate/mysql.hpp"

#include <gtest/gtest.h>

#include "database/translate/cases.hpp"

namespace tavo::translate {
namespace {

// The head takes 8 bytes and the closing quote 1, so bytes must be at least 9 or the unsigned
// subtraction wraps.
std::string literal_statement(std::size_t bytes) {
    const std::string head = "SELECT '";
    return head + std::string(bytes - head.size() - 1, 'a') + "'";
}

TEST(MysqlStatement, ByteLimit) {
    const auto most = literal_statement(kStatementBytes);
    ASSERT_EQ(most.size(), 65'536u);
    auto passed = mysql_statement(most, kStatementBytes);
    ASSERT_TRUE(passed.ok()) << passed.error();
    SqliteFile db;
    // substr(7) drops the SELECT and its space and keeps the quoted literal, whose text is 65536 -
    // 9 = 65527 letters.
    EXPECT_EQ(db.value("SELECT length(" + passed->statements[0].substr(7) + ")"), "65527");

    EXPECT_EQ(mysql_statement(literal_statement(kStatementBytes + 1), kStatementBytes).error(),
              "invalid or oversized SQL");
    EXPECT_TRUE(mysql_statement(literal_statement(kStatementBytes + 1), kDumpStatementBytes).ok());
    // The explicit length keeps the NUL in the string; without it the constructor would stop just
    // before that byte.
    EXPECT_EQ(mysql_statement(std::string("SELECT 1\0", 9), kStatementBytes).error(), "invalid or oversized SQL");
    EXPECT_EQ(mysql_statement(std::string("SELECT '\0'", 10), kStatementBytes).error(), "invalid or oversized SQL");
}

TEST(MysqlStatement, NotesHaveOneEntryPerStatement) {
    auto translated = mysql_statement("CREATE TABLE t (a INT, KEY k1 (a), KEY k2 (a))", kStatementBytes);
    ASSERT_TRUE(translated.ok());
    EXPECT_EQ(translated->statements.size(), 3u);
    EXPECT_EQ(translated->notes.add_column_checks.size(), 3u);
    auto select = mysql_statement("SELECT 1", kStatementBytes);
    EXPECT_EQ(select->notes, TranslationNotes{.add_column_checks = {std::nullopt}});
}

TEST(MysqlStatement, Labels) {
    // A label repeats the statement's opening words in the caller's own letter case. A backticked
    // name is left out of it, so the UPDATE on `t` is labelled with one word.
    struct Label {
        std::string sql;
        std::string refusal;
    } labels[] = {
        {"create table t (a)", "create table: give the column a type"},
        {"CREATE TABLE `t` (a)", "CREATE TABLE: give the column a type"},
        {"UPDATE `t` SET a LIMIT 1", "UPDATE: use a simple WHERE and ORDER BY before LIMIT"},
        {"INSERT INTO t SET", "INSERT INTO: use INSERT SET column=value"},
        {"((SELECT NOW(1)))", "use SQLite timestamp or random functions"},
        // Refusals before the rewrite carry no label.
        {"CREATE TABLE t (a) ;;", "one statement per call"},
        {"SELECT 'a\\q'", "unsupported MySQL string escape; bind a value"},
    };
    for (const auto& l : labels) {
        SCOPED_TRACE(l.sql);
        EXPECT_EQ(mysql_statement(l.sql, kStatementBytes).error(), l.refusal);
    }
}

TEST(MysqlStatement, CreatedTable) {
    // The star opens the result and leaves an optional: the name without backticks, or nullopt for
    // a statement that is not CREATE TABLE IF NOT EXISTS.
    EXPECT_EQ(*created_table("create table if not exists `Players` (a INT)"), std::optional<std::string>("Players"));
    EXPECT_EQ(*created_table("CREATE TABLE IF NOT EXISTS t_1"), std::optional<std::string>("t_1"));
    EXPECT_EQ(*created_table("CREATE TABLE t (a INT)"), std::nullopt);
    EXPECT_EQ(*created_table("SELECT 1"), std::nullopt);
    EXPECT_EQ(created_table("CREATE TABLE IF NOT EXISTS").error(), "missing table");
    EXPECT_EQ(created_table("CREATE TABLE IF NOT EXISTS ``(a)").error(), "use a simple identifier");
    EXPECT_EQ(created_table("CREATE TABLE IF NOT EXISTS `a-b` (a)").error(), "use a simple identifier");
    EXPECT_EQ(created_table("CREATE TABLE IF NOT EXISTS t (a").error(), "provide one balanced statement");
}

}  // namespace
}  // namespace tavo::translate
