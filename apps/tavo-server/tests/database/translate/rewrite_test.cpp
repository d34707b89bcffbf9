/*
 * Pins down how MySQL statements are rewritten for SQLite: the exact output text, the notes that
 * travel with it, and the refusal given when no faithful form is produced. Most tests are tables
 * of cases handed to check_cases; the others call mysql_statement themselves because they need
 * generated input, bound values or several statements against one database. Notes carry what the
 * SQL text can't, such as a seed for AUTO_INCREMENT or a column to look for before adding it. Some
 * notes hold byte positions in the rewritten statement, so even a change in spacing can matter.
 */
#include "database/translate/rewrite.hpp"

#include <gtest/gtest.h>

#include "database/translate/cases.hpp"

namespace tavo::translate {
namespace {

constexpr const char* kEmpty = "";
// Opening part of the guard around a bound LIMIT; whoever appends to it adds the placeholder, "AS
// n" and two closing parentheses. The inner SELECT gives the value a name, so the placeholder
// appears once although n is read several times. A bound 2 or 2.0 comes out as the integer 2,
// while 2.5, -1 and text become the string 'invalid limit', which SQLite refuses as a LIMIT.
// Without the guard a negative value would mean no limit at all.
constexpr const char* kLimitOf =
    "(SELECT CASE WHEN typeof(n) IN ('integer','real') AND n>=0 AND n=CAST(n AS INTEGER) THEN CAST(n AS INTEGER) "
    "ELSE 'invalid limit' END FROM (SELECT ";

// SQLite accepts AUTOINCREMENT only on a column declared INTEGER PRIMARY KEY, so a table-level
// PRIMARY KEY (id) is folded into the column and disappears from the list. With PRIMARY KEY (a,
// id) the column id alone becomes the key, and UNIQUE (a, id) keeps the pair. The added CHECK (a
// IS NOT NULL) is needed because SQLite lets NULL into primary key columns that are not INTEGER
// PRIMARY KEY, whereas MySQL does not.
TEST(MysqlRewrite, CreateTable) {
    // Named keys leave the table and become CREATE INDEX statements after it, since the table has
    // to exist first; IF NOT EXISTS is carried over to them. An unnamed UNIQUE (a) stays inside
    // the table. Key idx_name on table t becomes mysql_1_t_idx_name, where 1 is the length of the
    // table's name. The table options that are accepted vanish from the text, except that
    // AUTO_INCREMENT=100 survives as the seed note {"t", 100}.
    const Case cases[] = {
        {"CREATE TABLE t (id INT NOT NULL AUTO_INCREMENT, name VARCHAR(40), PRIMARY KEY (id), KEY idx_name (name)) "
         "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
         {"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name TEXT COLLATE NOCASE )",
          "CREATE INDEX mysql_1_t_idx_name ON t (name)"},
         "",
         {},
         kEmpty},
        {"CREATE TABLE IF NOT EXISTS t (id INT NOT NULL AUTO_INCREMENT, name VARCHAR(40), PRIMARY KEY (id), KEY "
         "idx_name (name)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
         {"CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name TEXT COLLATE NOCASE )",
          "CREATE INDEX IF NOT EXISTS mysql_1_t_idx_name ON t (name)"},
         "",
         {},
         kEmpty},
        {"CREATE TABLE IF NOT EXISTS t (id INT AUTO_INCREMENT PRIMARY KEY, KEY k (id)) AUTO_INCREMENT=100",
         {"CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT )",
          "CREATE INDEX IF NOT EXISTS mysql_1_t_k ON t (id)"},
         "",
         {.auto_increment_seed = AutoIncrementSeed{"t", 100}},
         kEmpty},
        {"CREATE TABLE t (a INT, id INT AUTO_INCREMENT, PRIMARY KEY (a, id))",
         {"CREATE TABLE t (a INT , id INTEGER PRIMARY KEY AUTOINCREMENT , UNIQUE (a, id), CHECK (a IS NOT NULL))"},
         "",
         {},
         kEmpty},
        {"CREATE TABLE t (a INT, b INT, PRIMARY KEY (a, b))",
         {"CREATE TABLE t (a INT , b INT , PRIMARY KEY ( a , b ), CHECK (a IS NOT NULL), CHECK (b IS NOT NULL))"},
         "",
         {},
         kEmpty},
        {"CREATE TABLE t (a INT, CONSTRAINT pk PRIMARY KEY (a) USING BTREE)",
         {"CREATE TABLE t (a INT , CONSTRAINT pk PRIMARY KEY ( a ), CHECK (a IS NOT NULL))"},
         "",
         {},
         kEmpty},
        {"CREATE TABLE `t` (`a` INT, UNIQUE KEY `u` (`a`) USING BTREE, INDEX i (a DESC), UNIQUE (a))",
         {"CREATE TABLE `t` (`a` INT , UNIQUE ( a ))", "CREATE UNIQUE INDEX mysql_1_t_u ON `t` (`a`)",
          "CREATE INDEX mysql_1_t_i ON `t` (a DESC)"},
         "",
         {},
         kEmpty},
        {"CREATE TABLE t (at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)",
         {"CREATE TABLE t (at TIMESTAMP TEXT DEFAULT CURRENT_TIMESTAMP)"},
         "",
         {.on_update_timestamp = true},
         kEmpty},
        {"CREATE TABLE t (a INT) ENGINE InnoDB COMMENT='x' ROW_FORMAT=DYNAMIC COLLATE utf8mb4_unicode_ci DEFAULT "
         "CHARACTER SET = utf8 CHARSET latin1 ENGINE='MyISAM'",
         {"CREATE TABLE t (a INT )"},
         "",
         {},
         kEmpty},
        {"CREATE TEMPORARY TABLE tt (a INT)", {"CREATE TEMPORARY TABLE tt ( a INT )"}, "", {}, kEmpty},
        {"CREATE TABLE t (id INT AUTO_INCREMENT, v INT)",
         {},
         "CREATE TABLE: declare the AUTO_INCREMENT field PRIMARY KEY"},
        {"CREATE TABLE t (a INT, KEY (a))", {}, "CREATE TABLE: use a simple identifier"},
        {"CREATE TABLE t (a INT, KEY)", {}, "CREATE TABLE: name the index"},
        {"CREATE TABLE t (a INT, UNIQUE INDEX)", {}, "CREATE TABLE: name the index"},
        {"CREATE TABLE t (a INT, KEY k USING BTREE (a))", {}, "CREATE TABLE: expected parenthesized list"},
        {"CREATE TABLE t (a INT, KEY k (a) COMMENT 'x')", {}, "CREATE TABLE: use a plain index"},
        {"CREATE TABLE t (a INT AUTO_INCREMENT, b INT AUTO_INCREMENT)",
         {},
         "CREATE TABLE: only one AUTO_INCREMENT allowed"},
        {"CREATE TABLE t (id INT AUTO_INCREMENT, PRIMARY KEY (id), PRIMARY KEY (id))",
         {},
         "CREATE TABLE: use one plain primary key"},
        {"CREATE TABLE t (id INT AUTO_INCREMENT, PRIMARY KEY (id) COMMENT 'x')",
         {},
         "CREATE TABLE: use one plain primary key"},
        {"CREATE TABLE t (a INT, FULLTEXT KEY f (a))",
         {},
         "CREATE TABLE: full text index isn't there, leave the line out"},
        {"create table t (a)", {}, "create table: give the column a type"},
        {"CREATE TABLE t LIKE u", {}, "CREATE TABLE: expected parenthesized list"},
        {"CREATE TABLE t AS SELECT 1", {}, "CREATE TABLE: expected parenthesized list"},
        {"CREATE TABLE", {}, "CREATE TABLE: missing table"},
        {"CREATE TABLE IF NOT EXISTS", {}, "CREATE TABLE: missing table"},
        {"CREATE TABLE `a-b` (a INT, KEY k (a))", {}, "CREATE TABLE: use a simple identifier"},
        {"CREATE TABLE `a-b` (id INT AUTO_INCREMENT PRIMARY KEY) AUTO_INCREMENT=3",
         {},
         "CREATE TABLE: use a simple identifier"},
        {"CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY) AUTO_INCREMENT=0",
         {},
         "CREATE TABLE: give one positive start for an AUTO_INCREMENT column"},
        {"CREATE TABLE t (a INT) AUTO_INCREMENT=5",
         {},
         "CREATE TABLE: give one positive start for an AUTO_INCREMENT column"},
        {"CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY) AUTO_INCREMENT=5 AUTO_INCREMENT=6",
         {},
         "CREATE TABLE: give one positive start for an AUTO_INCREMENT column"},
        {"CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY) AUTO_INCREMENT=x",
         {},
         "CREATE TABLE: invalid AUTO_INCREMENT start"},
        {"CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY) AUTO_INCREMENT=9223372036854775808",
         {},
         "CREATE TABLE: invalid AUTO_INCREMENT start"},
        {"CREATE TABLE t (a INT) COLLATE=utf8mb4_bin", {}, "CREATE TABLE: remove unsupported table options"},
        {"CREATE TABLE t (a INT) ENGINE=MEMORY", {}, "CREATE TABLE: remove unsupported table options"},
        {"CREATE TABLE t (a INT) COMMENT=x", {}, "CREATE TABLE: remove unsupported table options"},
        {"CREATE TABLE t (a INT) ENGINE", {}, "CREATE TABLE: incomplete table option"},
        {"CREATE TABLE t (a INT) DEFAULT", {}, "CREATE TABLE: incomplete table option"},
    };
    // The refusals keep meaning from being lost silently: a binary collation or the MEMORY engine
    // is turned down, while InnoDB and the plain character sets are dropped. A start value needs
    // an AUTO_INCREMENT column, may be given once and has to be at least 1.
    check_cases(cases);
}

TEST(MysqlRewrite, CreateTableSeedAtTheLargestStart) {
    auto translated = mysql_statement(
        "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY) AUTO_INCREMENT=9223372036854775807", kStatementBytes);
    ASSERT_TRUE(translated.ok()) << translated.error();
    // INT64_MAX is the last start that fits; one more, 9223372036854775808, is refused in the
    // cases above. The extra parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(translated->notes.auto_increment_seed, (AutoIncrementSeed{"t", INT64_MAX}));
}

TEST(MysqlRewrite, KeyStatementsOfOneTableAreBounded) {
    // Builds one table with the given number of keys, all on the same column. A key such as ", KEY
    // k12345 (a)" costs 16 bytes of input but 38 bytes as its own CREATE INDEX, so the output
    // grows faster than the input and needs a bound of its own.
    auto with_keys = [](int keys) {
        std::string sql = "CREATE TABLE t (a INT";
        for (int i = 0; i < keys; ++i)
            sql += ", KEY k" + std::to_string(i) + " (a)";
        return sql + ")";
    };
    // Each key statement is about 40 bytes; the dump-sized entry lets enough keys through.
    auto many = mysql_statement(with_keys(20000), kDumpStatementBytes);
    ASSERT_TRUE(many.ok()) << many.error();
    std::size_t bytes = 0;
    // Entry 0 is the CREATE TABLE itself, so the sum starts at 1. For 20000 keys it comes to
    // 748890 bytes, inside the bound of 1048576.
    for (std::size_t i = 1; i < many->statements.size(); ++i)
        bytes += many->statements[i].size();
    EXPECT_LE(bytes, 1'048'576u);
    // 40000 keys would need 1508890 bytes of index statements, which passes the bound, although
    // the input is only about 629000 bytes long.
    auto too_many = mysql_statement(with_keys(40000), kDumpStatementBytes);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error(), "CREATE TABLE: split indexes into smaller calls");
}

TEST(MysqlRewrite, AlterTable) {
    // SQLite takes one change per ALTER TABLE, so each listed change becomes its own statement, in
    // the order given. SQLite has no IF NOT EXISTS for ADD COLUMN, so the words are removed and a
    // ColumnCheck is noted at the same index as the statement. For ADD IF NOT EXISTS e followed by
    // two drops, the checks are {t, e}, nullopt, nullopt. The table in the last field of a case
    // has the columns its changes touch.
    const Case cases[] = {
        {"ALTER TABLE t ADD a INT, DROP b, RENAME COLUMN c TO d",
         {"ALTER TABLE t ADD COLUMN a INT ", "ALTER TABLE t DROP COLUMN b", "ALTER TABLE t RENAME COLUMN c TO d"},
         "",
         {},
         "CREATE TABLE t (b, c)"},
        {"ALTER TABLE `t` ADD COLUMN IF NOT EXISTS `e` VARCHAR(9), DROP COLUMN `b`, DROP `c`",
         {"ALTER TABLE `t` ADD COLUMN `e` TEXT COLLATE NOCASE ", "ALTER TABLE `t` DROP COLUMN `b`",
          "ALTER TABLE `t` DROP COLUMN c"},
         "",
         {.add_column_checks = {ColumnCheck{"t", "e"}, std::nullopt, std::nullopt}},
         "CREATE TABLE t (a, b, c)"},
        {"ALTER TABLE t ADD IF NOT EXISTS at DATETIME ON UPDATE CURRENT_TIMESTAMP",
         {"ALTER TABLE t ADD COLUMN at DATETIME TEXT "},
         "",
         {.add_column_checks = {ColumnCheck{"t", "at"}}, .on_update_timestamp = true},
         "CREATE TABLE t (a)"},
        {"ALTER TABLE t RENAME TO t2", {"ALTER TABLE t RENAME TO t2"}, "", {}, "CREATE TABLE t (a)"},
        {"ALTER TABLE t RENAME TO u, ADD x INT",
         {},
         "ALTER TABLE: use ADD, DROP or RENAME COLUMN; rebuild for MODIFY or CHANGE"},
        {"ALTER TABLE t MODIFY a INT", {}, "ALTER TABLE: use ADD, DROP or RENAME COLUMN; rebuild for MODIFY or CHANGE"},
        {"ALTER TABLE t CHANGE a b INT",
         {},
         "ALTER TABLE: use ADD, DROP or RENAME COLUMN; rebuild for MODIFY or CHANGE"},
        {"ALTER TABLE t DROP PRIMARY KEY",
         {},
         "ALTER TABLE: use ADD, DROP or RENAME COLUMN; rebuild for MODIFY or CHANGE"},
        {"ALTER TABLE t ADD INDEX i (a)", {}, "ALTER TABLE: use INTEGER, TEXT, REAL or NUMERIC"},
        {"ALTER TABLE", {}, "ALTER TABLE: missing ALTER table"},
        {"ALTER TABLE t", {}, "ALTER TABLE: empty list item"},
        {"ALTER TABLE `a-b` ADD x INT", {}, "ALTER TABLE: use a simple identifier"},
        {"ALTER TABLE t ADD", {}, "ALTER TABLE: name the added column"},
        {"ALTER TABLE t ADD COLUMN IF NOT EXISTS", {}, "ALTER TABLE: name the added column"},
        {"ALTER TABLE t ADD `x-y` INT", {}, "ALTER TABLE: use a simple identifier"},
        {"ALTER TABLE t DROP `x-y`", {}, "ALTER TABLE: use a simple identifier"},
    };
    // ADD INDEX i (a) is refused with the message for a bad column type, not one about indexes.
    // RENAME TO passes alone, but is refused when another change follows it.
    check_cases(cases);
}

TEST(MysqlRewrite, AlterTableLimits) {
    // The first column stands outside the loop because it takes no leading comma, so specs changes
    // add c0 up to c(specs - 1).
    auto with_specs = [](int specs) {
        std::string sql = "ALTER TABLE t ADD c0 INT";
        for (int i = 1; i < specs; ++i)
            sql += ", ADD c" + std::to_string(i) + " INT";
        return sql;
    };
    // 64 changes are the most one ALTER TABLE may hold. The statements are also run, so each of
    // the 64 has to be valid SQLite and not merely counted.
    auto most = mysql_statement(with_specs(64), kStatementBytes);
    ASSERT_TRUE(most.ok()) << most.error();
    EXPECT_EQ(most->statements.size(), 64u);
    EXPECT_EQ(most->notes.add_column_checks.size(), 64u);
    SqliteFile db;
    ASSERT_EQ(db.run("CREATE TABLE t (a)"), "");
    EXPECT_EQ(db.run_all(most->statements), "");
    EXPECT_EQ(mysql_statement(with_specs(65), kStatementBytes).error(),
              "ALTER TABLE: split ALTER TABLE into smaller calls");
    // The table name is repeated in every statement produced, and its length has a limit too: 255
    // bytes pass, 256 give the same refusal as too many changes.
    EXPECT_TRUE(mysql_statement("ALTER TABLE " + std::string(255, 'n') + " ADD a INT", kStatementBytes).ok());
    EXPECT_EQ(mysql_statement("ALTER TABLE " + std::string(256, 'n') + " ADD a INT", kStatementBytes).error(),
              "ALTER TABLE: split ALTER TABLE into smaller calls");
}

// Stock SQLite has no LIMIT on DELETE or UPDATE, so the WHERE, ORDER BY and LIMIT move into a
// subquery that picks rowids, and the outer statement changes just those rows. This only works for
// one plain table, hence the refusals for joins, aliases, USING and RETURNING. limit_table names
// the table whose rowid the rewrite relies on.
TEST(MysqlRewrite, TruncateAndLimit) {
    // The two closing parentheses here end the inner and the outer SELECT of the guard. The case
    // that uses this string adds a third for the rowid subquery.
    const std::string param_limit = std::string(kLimitOf) + "? AS n))";
    // TRUNCATE becomes a DELETE without WHERE, and truncated_table records that it was more than
    // an ordinary DELETE. Two spaces before LIMIT mark the place where a WHERE or ORDER BY would
    // have stood. Literal limits are copied unguarded because they are checked during the rewrite:
    // 9223372036854775807 passes and one more is refused.
    const Case cases[] = {
        {"TRUNCATE t", {"DELETE FROM t"}, "", {.truncated_table = "t"}},
        {"TRUNCATE TABLE `t`", {"DELETE FROM `t`"}, "", {.truncated_table = "t"}},
        {"TRUNCATE TABLE t CASCADE", {}, "TRUNCATE TABLE: use TRUNCATE TABLE name"},
        {"TRUNCATE", {}, "TRUNCATE: use TRUNCATE TABLE name"},
        {"TRUNCATE `a-b`", {}, "TRUNCATE: use a simple identifier"},
        {"DELETE FROM t LIMIT 5",
         {"DELETE FROM t WHERE rowid IN (SELECT rowid FROM t  LIMIT 5)"},
         "",
         {.limit_table = "t"}},
        {"DELETE FROM t WHERE a = 1 ORDER BY b DESC LIMIT 1",
         {"DELETE FROM t WHERE rowid IN (SELECT rowid FROM t WHERE a = 1 ORDER BY b DESC LIMIT 1)"},
         "",
         {.limit_table = "t"}},
        {"DELETE FROM t WHERE a IN (SELECT a FROM u) LIMIT 2",
         {"DELETE FROM t WHERE rowid IN (SELECT rowid FROM t WHERE a IN ( SELECT a FROM u ) LIMIT 2)"},
         "",
         {.limit_table = "t"}},
        {"DELETE FROM `t` ORDER BY a LIMIT :n",
         {"DELETE FROM `t` WHERE rowid IN (SELECT rowid FROM `t` ORDER BY a LIMIT " + std::string(kLimitOf) +
          ":n AS n)))"},
         "",
         {.limit_table = "t"}},
        {"UPDATE t SET a = 1 WHERE b = 2 ORDER BY c LIMIT ?",
         {"UPDATE t SET a = 1 WHERE rowid IN (SELECT rowid FROM t WHERE b = 2 ORDER BY c LIMIT " + param_limit + ")"},
         "",
         {.limit_table = "t"}},
        {"UPDATE t SET a = NOW() LIMIT 9223372036854775807",
         {"UPDATE t SET a = CURRENT_TIMESTAMP WHERE rowid IN (SELECT rowid FROM t  LIMIT 9223372036854775807)"},
         "",
         {.limit_table = "t"}},
        {"UPDATE t SET a = (SELECT a FROM u LIMIT 1)", {"UPDATE t SET a = ( SELECT a FROM u LIMIT 1 )"}, ""},
        {"DELETE FROM t x WHERE a = 1 LIMIT 1", {}, "DELETE FROM: use a simple WHERE and ORDER BY before LIMIT"},
        {"UPDATE t SET a LIMIT 1", {}, "UPDATE t: use a simple WHERE and ORDER BY before LIMIT"},
        {"UPDATE t SET a = 1 ORDER BY b WHERE c = 1 LIMIT 1",
         {},
         "UPDATE t: use a simple WHERE and ORDER BY before LIMIT"},
        {"UPDATE t JOIN u ON t.id = u.id SET t.a = 1 LIMIT 1",
         {},
         "UPDATE t: LIMIT needs one table without aliases or joins"},
        {"DELETE t FROM t LIMIT 1", {}, "DELETE t: LIMIT needs one table without aliases or joins"},
        {"DELETE FROM t USING t JOIN u LIMIT 1", {}, "DELETE FROM: LIMIT needs a single-table change"},
        {"UPDATE t SET a = 1 WHERE b = 1 RETURNING a LIMIT 1", {}, "UPDATE t: LIMIT needs a single-table change"},
        {"DELETE FROM `a-b` LIMIT 1", {}, "DELETE FROM: use a simple identifier"},
        {"DELETE FROM t LIMIT ?1", {}, "DELETE FROM: use LIMIT with one nonnegative integer"},
        {"DELETE FROM t LIMIT -1", {}, "DELETE FROM: use LIMIT with one nonnegative integer"},
        {"DELETE FROM t LIMIT 1, 2", {}, "DELETE FROM: use LIMIT with one nonnegative integer"},
        {"DELETE FROM t LIMIT 1 OFFSET 2", {}, "DELETE FROM: use LIMIT with one nonnegative integer"},
        {"DELETE FROM t LIMIT 9223372036854775808", {}, "DELETE FROM: use LIMIT with one nonnegative integer"},
        {"DELETE FROM t LIMIT", {}, "DELETE FROM: use LIMIT with one nonnegative integer"},
    };
    // A LIMIT inside parentheses belongs to the subquery, so UPDATE t SET a = (SELECT a FROM u
    // LIMIT 1) keeps its shape and gets no limit_table note.
    check_cases(cases);
}

// The rows a bound LIMIT picks, and the bound values it refuses.
TEST(MysqlRewrite, BoundLimit) {
    auto translated = mysql_statement("DELETE FROM t WHERE a > 0 ORDER BY a LIMIT ?", kStatementBytes);
    ASSERT_TRUE(translated.ok());
    SqliteFile db;
    run_setup(db, kSchema);
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(db.run("INSERT INTO t (a) VALUES (" + std::to_string(i) + ")"), "");
    // ORDER BY a with a limit of 2 picks the rows 1 and 2, which leaves 3, 4 and 5.
    EXPECT_EQ(db.run(translated->statements[0], "2"), "");
    EXPECT_EQ(db.value("SELECT group_concat(a) FROM t"), "3,4,5");
    // Both values reach the ELSE branch of the guard, -1 through n>=0 and x through typeof. The
    // text that comes back stops the DELETE before it removes a row, so the count below is still
    // 3.
    EXPECT_EQ(db.run(translated->statements[0], "-1"), "datatype mismatch");
    EXPECT_EQ(db.run(translated->statements[0], "x"), "datatype mismatch");
    EXPECT_EQ(db.value("SELECT count(*) FROM t"), "3");
}

TEST(MysqlRewrite, IndexesAndOtherStatements) {
    // A prefix length such as name(10) can be dropped from a plain index, because that changes no
    // query result. In a UNIQUE index it would change which rows collide: two names sharing their
    // first 10 characters clash in MySQL but not under an index on the whole value, so that form
    // is refused. DROP INDEX i without ON is passed through unchanged, since the generated name
    // can't be built without the table.
    const Case cases[] = {
        {"INSERT INTO t SET a = 1", {"INSERT INTO t (a) VALUES (1) "}, ""},
        {"CREATE FULLTEXT INDEX f ON t (a)", {}, "CREATE FULLTEXT: full text index isn't there, leave the line out"},
        {"CREATE INDEX i USING BTREE ON t (a)", {"CREATE INDEX mysql_1_t_i ON t (a)"}, ""},
        {"CREATE INDEX i ON t (a) USING BTREE", {"CREATE INDEX mysql_1_t_i ON t (a)"}, ""},
        {"CREATE UNIQUE INDEX IF NOT EXISTS `k` ON `t` (`a`, b DESC)",
         {"CREATE UNIQUE INDEX IF NOT EXISTS mysql_1_t_k ON `t` (`a`, b DESC)"},
         ""},
        {"CREATE INDEX i ON t (name(10))", {"CREATE INDEX mysql_1_t_i ON t (name)"}, ""},
        {"CREATE UNIQUE INDEX i ON t (name(10))", {}, "CREATE UNIQUE: remove prefix lengths from UNIQUE indexes"},
        {"CREATE INDEX i ON t (a) WHERE a > 1", {}, "CREATE INDEX: use a plain index"},
        {"CREATE INDEX i t (a)", {}, "CREATE INDEX: use CREATE INDEX name ON table (...)"},
        {"CREATE INDEX", {}, "CREATE INDEX: use CREATE INDEX name ON table (...)"},
        {"CREATE INDEX i ON t", {}, "CREATE INDEX: expected parenthesized list"},
        {"CREATE INDEX `i-j` ON t (a)", {}, "CREATE INDEX: use a simple identifier"},
        {"DROP INDEX i ON t",
         {"DROP INDEX mysql_1_t_i"},
         "",
         {},
         "CREATE TABLE t (a); CREATE INDEX mysql_1_t_i ON t (a)"},
        {"DROP INDEX i", {"DROP INDEX i"}, "", {}, "CREATE TABLE t (a); CREATE INDEX i ON t (a)"},
        {"DROP INDEX i ON `a-b`", {}, "DROP INDEX: use a simple identifier"},
        {"REPLACE INTO users (name) VALUES ('a')", {"REPLACE INTO users ( name ) VALUES ( 'a' )"}, ""},
        {"DROP TABLE IF EXISTS t", {"DROP TABLE IF EXISTS t"}, ""},
        {"SELECT * FROM t WHERE a = 1 LIMIT 1", {"SELECT * FROM t WHERE a = 1 LIMIT 1"}, ""},
    };
    check_cases(cases);
}

// Every form names an index the same way, and the names of a_b/c and a/b_c differ.
TEST(MysqlRewrite, IndexNamesMeetAcrossForms) {
    // All five statements share one database, because index names in SQLite are unique across the
    // whole database and not per table as in MySQL. The DROP has to find the index made by the
    // inline KEY, and the last CREATE would fail if that index were still there.
    SqliteFile db;
    for (const char* sql : {"CREATE TABLE a_b (x INT, KEY c (x))", "CREATE TABLE a (x INT)",
                            "CREATE INDEX b_c ON a (x)", "DROP INDEX c ON a_b", "CREATE INDEX c ON a_b (x)"}) {
        SCOPED_TRACE(sql);
        auto translated = mysql_statement(sql, kStatementBytes);
        ASSERT_TRUE(translated.ok()) << translated.error();
        EXPECT_EQ(db.run_all(translated->statements), "");
    }
    // The length in the name keeps the two apart: a_b with c gives mysql_3_a_b_c and a with b_c
    // gives mysql_1_a_b_c. Without the number both would read mysql_a_b_c and the second CREATE
    // INDEX would fail.
    EXPECT_EQ(db.value("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                       "ORDER BY name)"),
              "mysql_1_a_b_c mysql_3_a_b_c");
}

// Each foreign key's clause, cut out of the CREATE TABLE, leaves a table that
// still reads; the key names its parent.
TEST(MysqlRewrite, ForeignKeysAndWhereTheyStand) {
    // want is the full rewritten text and without is the same text after the cuts, so the pair
    // fixes the spans without listing any offsets.
    struct KeyCase {
        std::string sql;
        std::string want;
        // The statement with every noted clause cut out.
        std::string without;
        std::vector<ForeignKey> keys;  // spans not compared
    };
    // A table-level clause is cut together with its CONSTRAINT name and one neighbouring comma, so
    // the list that remains has no empty item. A column's clause is cut with the single space
    // before it, turning "a INT NOT NULL REFERENCES u ( id ) ON DELETE NO ACTION, b" into "a INT
    // NOT NULL, b". Moving REFERENCES behind NOT NULL is what lets one span cover it with nothing
    // else inside.
    const KeyCase cases[] = {
        {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u (id), CHECK (a > 0))",
         "CREATE TABLE t (a INT , FOREIGN KEY ( a ) REFERENCES u ( id ), CHECK ( a > 0 ))",
         "CREATE TABLE t (a INT , CHECK ( a > 0 ))",
         {{"t (a)", "u", {"id"}, {}}}},
        {"CREATE TABLE `t` (CONSTRAINT fk FOREIGN KEY (`a`, b) REFERENCES `u` (`id`, a) ON DELETE SET NULL ON "
         "UPDATE CASCADE, a INT, b INT)",
         "CREATE TABLE `t` (CONSTRAINT fk FOREIGN KEY ( `a` , b ) REFERENCES `u` ( `id` , a ) ON DELETE SET NULL "
         "ON UPDATE CASCADE, a INT , b INT )",
         "CREATE TABLE `t` (a INT , b INT )",
         {{"t (a, b)", "u", {"id", "a"}, {}}}},
        // A column's REFERENCES goes to the end of its definition.
        {"CREATE TABLE t (a INT REFERENCES u (id) ON DELETE NO ACTION NOT NULL, b INT REFERENCES u (a) MATCH FULL)",
         "CREATE TABLE t (a INT NOT NULL REFERENCES u ( id ) ON DELETE NO ACTION, b INT  REFERENCES u ( a ) MATCH "
         "FULL)",
         "CREATE TABLE t (a INT NOT NULL, b INT )",
         {{"t (a)", "u", {"id"}, {}}, {"t (b)", "u", {"a"}, {}}}},
        {"CREATE TABLE t (id INT AUTO_INCREMENT, p INT REFERENCES t (id), PRIMARY KEY (id))",
         "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT , p INT  REFERENCES t ( id ))",
         "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT , p INT )",
         {{"t (p)", "t", {"id"}, {}}}},
        // Parents not named by simple identifiers are left as they are, unnoted.
        {"CREATE TABLE t (a INT, b INT REFERENCES u, FOREIGN KEY (a) REFERENCES u)",
         "CREATE TABLE t (a INT , b INT REFERENCES u, FOREIGN KEY ( a ) REFERENCES u)",
         "CREATE TABLE t (a INT , b INT REFERENCES u, FOREIGN KEY ( a ) REFERENCES u)",
         {}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.sql);
        auto translated = mysql_statement(c.sql, kStatementBytes);
        ASSERT_TRUE(translated.ok()) << translated.error();
        ASSERT_EQ(translated->statements, std::vector<std::string>{c.want});
        const auto& keys = translated->notes.foreign_keys;
        // This has to stop the test on a mismatch, because the loop below indexes both lists with
        // the same i.
        ASSERT_EQ(keys.size(), c.keys.size());
        std::string without = c.want;
        // Cutting runs from the last clause to the first, since removing text shifts everything
        // behind it and would spoil the later offsets. The i-- > 0 form reaches index 0 without
        // wrapping and also copes with an empty list.
        for (std::size_t i = keys.size(); i-- > 0;) {
            EXPECT_EQ(keys[i].child, c.keys[i].child);
            EXPECT_EQ(keys[i].parent, c.keys[i].parent);
            EXPECT_EQ(keys[i].parent_columns, c.keys[i].parent_columns);
            // erase shortens a size that runs past the end without complaint and throws if the
            // start lies beyond it, so the bounds are checked first.
            ASSERT_LE(keys[i].clause.at + keys[i].clause.size, without.size());
            without.erase(keys[i].clause.at, keys[i].clause.size);
        }
        EXPECT_EQ(without, c.without);
        SqliteFile db;
        // The parent offers id and a as unique columns. Running the shortened CREATE TABLE beside
        // it shows that the cuts left valid SQL.
        run_setup(db, "CREATE TABLE u (id INTEGER PRIMARY KEY, a UNIQUE)");
        EXPECT_EQ(db.run(without), "");
    }
}

// Where every value of an INSERT IGNORE stands, and its column in the statement's list.
TEST(MysqlRewrite, InsertIgnoreValuesAndWhereTheyStand) {
    // columns holds the names from the statement's own list and stays empty when there is none. A
    // value's column is its position within its row, so it starts again at 0 for every row: two
    // rows of two values give 0, 1, 0, 1.
    struct IgnoreCase {
        std::string sql;
        std::string want;
        std::vector<std::string> columns;
        // Each value's text and its column.
        std::vector<std::pair<std::string, std::size_t>> values;
    };
    // Values are listed as they read after the rewrite, so IF(1, 2, NULL) is found as its iif
    // form, one value despite its inner commas. VALUES(score) in the ON DUPLICATE KEY part is not
    // a row and adds no entry. The SET form is first turned into a column list and one row.
    const IgnoreCase cases[] = {
        {"INSERT IGNORE INTO users (name, `score`) VALUES ('a', NULL), (?, IF(1, 2, NULL)) ON DUPLICATE KEY UPDATE "
         "score = VALUES(score)",
         "INSERT OR IGNORE INTO users ( name , `score` ) VALUES ( 'a' , NULL ) , ( ? , iif(1 , 2 , NULL) ) ON "
         "CONFLICT DO UPDATE SET score = excluded.score",
         {"name", "score"},
         {{"'a'", 0}, {"NULL", 1}, {"?", 0}, {"iif(1 , 2 , NULL)", 1}}},
        {"insert ignore into t values (1, (2 + 3))",
         "INSERT OR IGNORE INTO t values ( 1 , ( 2 + 3 ) )",
         {},
         {{"1", 0}, {"( 2 + 3 )", 1}}},
        {"INSERT IGNORE INTO users SET name = 'a', score = NULL",
         "INSERT OR IGNORE INTO users (name, score) VALUES ('a', NULL) ",
         {"name", "score"},
         {{"'a'", 0}, {"NULL", 1}}},
    };
    for (const IgnoreCase& c : cases) {
        SCOPED_TRACE(c.sql);
        auto translated = mysql_statement(c.sql, kStatementBytes);
        ASSERT_TRUE(translated.ok()) << translated.error();
        ASSERT_EQ(translated->statements, std::vector<std::string>{c.want});
        // The note is optional, so its presence has to be settled before it is dereferenced on the
        // next line.
        ASSERT_TRUE(translated->notes.ignored_insert);
        const IgnoredInsert& ignored = *translated->notes.ignored_insert;
        EXPECT_EQ(ignored.columns, c.columns);
        ASSERT_EQ(ignored.values.size(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // Spans count bytes in the rewritten statement, which was just found equal to want. In
            // "INSERT OR IGNORE INTO t values ( 1 , ( 2 + 3 ) )" the 1 stands at 33 with size 1,
            // and the sum at 37 with size 9, its parentheses included.
            EXPECT_EQ(c.want.substr(ignored.values[i].span.at, ignored.values[i].span.size), c.values[i].first);
            EXPECT_EQ(ignored.values[i].column, c.values[i].second);
        }
    }
    // Shapes whose values are not listed run as the plain rewrite makes them.
    for (const char* sql : {"INSERT IGNORE INTO users (name) SELECT name FROM t",
                            "INSERT IGNORE INTO users (name) VALUES ('a') RETURNING id", "INSERT IGNORE INTO `a-b` VALUES (1)",
                            "INSERT INTO users (name) VALUES (NULL)"}) {
        SCOPED_TRACE(sql);
        auto translated = mysql_statement(sql, kStatementBytes);
        ASSERT_TRUE(translated.ok()) << translated.error();
        // A missing note is not a refusal: the statement is still translated, and a caller has to
        // cope with having no list of values.
        EXPECT_FALSE(translated->notes.ignored_insert);
    }
}

TEST(MysqlRewrite, PrimaryKeyWords) {
    // The two words match in any letter case and anywhere among the tokens.
    auto tokens = tokenize("a PRIMARY key b");
    EXPECT_TRUE(has_primary_key(*tokens));
    // Both words are present but not next to each other, so they do not declare a key.
    auto apart = tokenize("PRIMARY a KEY");
    EXPECT_FALSE(has_primary_key(*apart));
}

}  // namespace
}  // namespace tavo::translate
