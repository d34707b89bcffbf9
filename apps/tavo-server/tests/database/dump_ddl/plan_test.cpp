/*
 * Runs small dumps through a two-pass rewrite and compares the output or the refusal word for
 * word. The first pass gives each statement to plan_statement and then asks unmade_drop about the
 * whole dump; the second gives the same statements to fold_statement, which answers with the text
 * to run, or with nothing for an ALTER already merged into its CREATE. The fold relies on what
 * planning stored, so a plan must be filled before it is folded with. The last tests call the
 * token checks directly, without a plan.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "database/dump_ddl/checks.hpp"
#include "database/dump_ddl/plan.hpp"

namespace tavo::dump_ddl {
namespace {

// Plans the statements in order, then the drops; the first refusal, or "".
std::string plan_all(DumpPlan& plan, const std::vector<std::string>& statements) {
    std::uint64_t line = 0;
    for (const std::string& statement : statements)
        if (auto planned = plan_statement(plan, statement, ++line); !planned) return planned.error();
    // Asked only after the last statement, because a later CREATE can still clear a drop.
    if (auto unmade = unmade_drop(plan); !unmade) return unmade.error();
    return "";
}

// What the second pass runs of each statement; a refusal stops it.
std::vector<std::string> fold_all(const DumpPlan& plan, const std::vector<std::string>& statements) {
    std::vector<std::string> out;
    for (const std::string& statement : statements) {
        auto folded = fold_statement(plan, statement);
        // A refusal replaces everything gathered so far, so the result then has exactly one
        // element.
        if (!folded) return {"refused: " + folded.error()};
        // The outer value says the fold worked; the optional inside is empty when the statement
        // has nothing left to run.
        if (*folded) out.push_back(**folded);
    }
    return out;
}

TEST(DumpPlanTest, TheExportedKeysAndAutoIncrementAreFoldedIntoTheirCreate) {
    const std::vector<std::string> dump = {
        "DROP TABLE IF EXISTS users",
        "CREATE TABLE users (id int(11) NOT NULL, name varchar(32) NOT NULL) ENGINE=InnoDB",
        "INSERT INTO users VALUES (1,'a')",
        "ALTER TABLE users ADD PRIMARY KEY (id), ADD KEY name (name)",
        "ALTER TABLE users MODIFY id int(11) NOT NULL AUTO_INCREMENT, AUTO_INCREMENT=43",
    };
    DumpPlan plan;
    ASSERT_EQ(plan_all(plan, dump), "");
    // Five statements become three. DROP and INSERT come back unchanged, while the CREATE is put
    // together again from tokens, hence the blanks in "int ( 11 )". The MODIFY marks the id
    // column, the keys follow the last column and the seed 43 goes behind the table options.
    EXPECT_EQ(fold_all(plan, dump),
              (std::vector<std::string>{
                  "DROP TABLE IF EXISTS users",
                  "CREATE TABLE users (id int ( 11 ) NOT NULL AUTO_INCREMENT, name varchar ( 32 ) NOT NULL, PRIMARY "
                  "KEY ( id ), KEY name ( name )) ENGINE = InnoDB AUTO_INCREMENT=43",
                  "INSERT INTO users VALUES (1,'a')",
              }));
    EXPECT_TRUE(plan.has_folded("USERS"));
    // All five statements name the table, yet the set holds it once, in lower case.
    EXPECT_EQ(plan.touched, (std::set<std::string, std::less<>>{"users"}));

    // Backquoted names stay as the dump wrote them; the plan matches them without case.
    const std::vector<std::string> quoted = {
        "CREATE TABLE `Shop` (`id` int NOT NULL, `sku` varchar(8))",
        "ALTER TABLE `shop` ADD UNIQUE KEY `sku` (`sku`)",
    };
    DumpPlan other;
    ASSERT_EQ(plan_all(other, quoted), "");
    EXPECT_EQ(fold_all(other, quoted),
              (std::vector<std::string>{"CREATE TABLE `Shop` (`id` int NOT NULL, `sku` varchar ( 8 ), UNIQUE KEY "
                                        "`sku` ( `sku` ))"}));
}

// The refusal is the full expected text. For the fold it begins with "refused: ", which fold_all
// puts in front.
struct Refusal {
    std::vector<std::string> dump;
    std::string refusal;
};

TEST(DumpPlanTest, RefusalsOfThePlan) {
    const std::string create = "CREATE TABLE t (id int(11) NOT NULL, a int, b int)";
    // Where two statements are alike, as in the repeated seed or key, the first is accepted and
    // the second refused. A seed of 0 is refused as not positive, while 99999999999999999999 lies
    // above 18446744073709551615, the largest unsigned 64-bit number, and gets a text of its own.
    // In the first case both x and z stay unmade, but only x, the earlier one, is reported.
    const Refusal cases[] = {
        {{"DROP TABLE IF EXISTS x", "CREATE TABLE y (a int)", "DROP TABLE IF EXISTS z"},
         "line 1: x is dropped but never made again; is the file complete?"},
        {{"DROP TABLE a, b"}, "DROP must name a single table before its CREATE"},
        {{create, "DROP TABLE t"}, "DROP must name a single table before its CREATE"},
        {{create, create}, "ambiguous duplicate CREATE TABLE"},
        {{"ALTER TABLE t ADD KEY k (a)"}, "ALTER requires earlier CREATE TABLE in this dump"},
        {{create, "ALTER TABLE t ADD COLUMN c INT"}, "only exported keys and AUTO_INCREMENT can be folded"},
        {{create, "ALTER TABLE t ADD KEY k (a), ADD COLUMN c INT"}, "split unrelated ALTER changes from exported keys"},
        {{create, "ALTER TABLE t MODIFY id int(11) NOT NULL AUTO_INCREMENT",
          "ALTER TABLE t MODIFY a int NOT NULL AUTO_INCREMENT"},
         "only one same-type MODIFY ... AUTO_INCREMENT is supported"},
        {{create, "ALTER TABLE t MODIFY id AUTO_INCREMENT"}, "only one same-type MODIFY ... AUTO_INCREMENT is supported"},
        {{create, "ALTER TABLE t MODIFY id int AUTO_INCREMENT NOT NULL"},
         "only one same-type MODIFY ... AUTO_INCREMENT is supported"},
        {{create, "ALTER TABLE t MODIFY id varchar(8) NOT NULL AUTO_INCREMENT"},
         "only integer AUTO_INCREMENT exports can be folded"},
        {{create, "ALTER TABLE t AUTO_INCREMENT=0"}, "expected positive AUTO_INCREMENT start"},
        {{create, "ALTER TABLE t AUTO_INCREMENT=5", "ALTER TABLE t AUTO_INCREMENT=5"},
         "invalid or duplicate AUTO_INCREMENT seed"},
        {{create, "ALTER TABLE t AUTO_INCREMENT=99999999999999999999"}, "invalid AUTO_INCREMENT start"},
        {{create, "ALTER TABLE t ADD KEY k (a)", "ALTER TABLE t ADD KEY k (a)"}, "duplicate exported ALTER"},
        {{create, "ALTER TABLE t ADD KEY k (a) COMMENT 'x'"}, "unsupported trailing index options"},
        {{"CREATE TABLE `a b` (a int)"}, "use a simple identifier"},
        {{"REPLACE INTO `x-y` VALUES (1)"}, "use a simple identifier"},
    };
    for (const Refusal& c : cases) {
        // A plan remembers its tables, so sharing one between cases would turn the next CREATE of
        // t into a duplicate.
        DumpPlan plan;
        EXPECT_EQ(plan_all(plan, c.dump), c.refusal) << c.dump.back();
    }
}

// These dumps pass planning, because a MODIFY is compared with its column only when the CREATE is
// folded. In the last case id and ID are the same name without case, so the MODIFY has no single
// column to match.
TEST(DumpPlanTest, RefusalsOfTheFold) {
    const Refusal cases[] = {
        {{"CREATE TABLE t (id bigint(20) NOT NULL)", "ALTER TABLE t MODIFY id int(11) NOT NULL AUTO_INCREMENT"},
         "refused: MODIFY differs from CREATE at line 1"},
        {{"CREATE TABLE t (a int)", "ALTER TABLE t MODIFY id int NOT NULL AUTO_INCREMENT"},
         "refused: MODIFY column absent in CREATE"},
        {{"CREATE TABLE t (id int NOT NULL, ID int NOT NULL)", "ALTER TABLE t MODIFY id int NOT NULL AUTO_INCREMENT"},
         "refused: MODIFY differs from CREATE at line 1"},
    };
    for (const Refusal& c : cases) {
        DumpPlan plan;
        ASSERT_EQ(plan_all(plan, c.dump), "") << c.dump.back();
        EXPECT_EQ(fold_all(plan, c.dump), std::vector<std::string>{c.refusal}) << c.dump.back();
    }

    // A second reading that is not the dump planned.
    DumpPlan plan;
    // The plan knows table t and key k only. Each call below misses in another way: a known table
    // with an unplanned key, an ALTER of an unknown table and a CREATE of one.
    ASSERT_EQ(plan_all(plan, {"CREATE TABLE t (a int)", "ALTER TABLE t ADD KEY k (a)"}), "");
    EXPECT_EQ(fold_statement(plan, "ALTER TABLE t ADD KEY j (a)").error(), "ALTER changed since planning");
    EXPECT_EQ(fold_statement(plan, "ALTER TABLE u ADD KEY j (a)").error(), "unknown ALTER table");
    EXPECT_EQ(fold_statement(plan, "CREATE TABLE u (a int)").error(), "unknown CREATE TABLE");
}

TEST(DumpPlanTest, ADropIsClearedByALaterCreateInAnyCase) {
    DumpPlan plan;
    // Rows for y need no CREATE in the dump. REPLACE is recognised in lower case and without INTO,
    // and both statements count y once.
    EXPECT_EQ(plan_all(plan, {"DROP TABLE x", "CREATE TABLE X (a int)", "REPLACE INTO y VALUES (1)",
                              "replace y (a) VALUES (2)"}),
              "");
    EXPECT_EQ(plan.touched, (std::set<std::string, std::less<>>{"x", "y"}));
    // Being created is not enough: has_folded asks for a merged ALTER, and x had none.
    EXPECT_FALSE(plan.has_folded("x"));
}

TEST(DumpPlanTest, TouchedTablesAndMetadataAreCapped) {
    DumpPlan plan;
    std::string refusal;
    // The bound is inclusive, so one table more than the cap is tried, each under a new name; the
    // loop ends at the first refusal.
    for (std::size_t i = 0; i <= kTouchedTables && refusal.empty(); ++i)
        if (auto planned = plan_statement(plan, "REPLACE INTO t" + std::to_string(i) + " VALUES (1)", i); !planned)
            refusal = planned.error();
    EXPECT_EQ(refusal, "too many tables");
    // The name that breaks the cap is already in the set when the refusal comes, hence the one
    // extra.
    EXPECT_EQ(plan.touched.size(), kTouchedTables + 1);

    DumpPlan big;
    // Without this CREATE the ALTERs below would be refused for their missing table before the
    // size counted.
    ASSERT_TRUE(plan_statement(big, "CREATE TABLE t (a int)", 1));
    // Each ALTER costs three times its length: 3 MB of blanks make 9 MB.
    std::string refused;
    // The key name changes each time, since a repeated ALTER is refused as a duplicate. Thirty
    // rounds of 9 MB allow about 270 MB, and the cap has to be met before that.
    for (int i = 0; i < 30 && refused.empty(); ++i)
        if (auto planned = plan_statement(big, "ALTER TABLE t ADD KEY k" + std::to_string(i) + " (a)" +
                                                   std::string(3'000'000, ' '), 2);
            !planned)
            refused = planned.error();
    EXPECT_EQ(refused, "too much deferred ALTER metadata");
}

// One string serves for success and failure: want is the signature or the error text, and for keys
// an empty want means accepted.
struct CheckCase {
    std::string tokens;
    std::string want;
};

// Tokens of a text kept for the rest of the test program.
std::vector<translate::Token> tokens_of(const std::string& given) {
    // A deque does not move its elements when it grows at the end, so tokens that point into
    // earlier texts stay valid. In a vector, growth would move the strings, and short ones keep
    // their characters inside the object.
    static std::deque<std::string> texts;
    const std::string& text = texts.emplace_back(given);
    auto tokens = translate::tokenize(text);
    EXPECT_TRUE(tokens) << text;
    // The failed check above does not end the test, so an empty list is returned instead of
    // reading a result that is not there.
    return tokens ? *tokens : std::vector<translate::Token>();
}

// The signature leaves out the column name, puts words in upper case and separates tokens by one
// blank, so two spellings of a type give the same text. A width must be at least 1 and below
// 4294967296, which is 2 to the power of 32.
TEST(DumpDdlChecks, AutoIncrementSignature) {
    const CheckCase cases[] = {
        {"id int(11) unsigned NOT NULL", "INT ( 11 ) UNSIGNED NOT NULL"},
        {"id BIGINT", "BIGINT"},
        {"id mediumint(8) NOT NULL", "MEDIUMINT ( 8 ) NOT NULL"},
        {"id", "missing integer type"},
        {"id varchar(32) NOT NULL", "only integer AUTO_INCREMENT exports can be folded"},
        {"id int(0)", "invalid integer width"},
        {"id int(4294967296)", "invalid integer width"},
        {"id int(x)", "invalid integer width"},
        {"id int NOT NULL DEFAULT 1", "unsupported change to AUTO_INCREMENT column"},
        {"id int NULL", "unsupported change to AUTO_INCREMENT column"},
    };
    for (const CheckCase& c : cases) {
        auto tokens = tokens_of(c.tokens);
        auto got = auto_increment_signature(tokens);
        EXPECT_EQ(got ? *got : got.error(), c.want) << c.tokens;
    }
}

// A prefix length such as name(10) is accepted in a plain KEY but not in a PRIMARY or UNIQUE one.
// That is why lower(name) gets two texts: a plain KEY reads the parentheses as a prefix that is no
// number, a UNIQUE KEY refuses them outright.
TEST(DumpDdlChecks, ExportedKeys) {
    const CheckCase cases[] = {
        {"PRIMARY KEY (`id`)", ""},
        {"KEY name (name(10))", ""},
        {"INDEX `name` (`a` ASC, b DESC) USING BTREE", ""},
        {"UNIQUE KEY name (name(10))", "unsupported index column expression"},
        {"PRIMARY KEY (id(4))", "unsupported index column expression"},
        {"KEY name (name(0))", "invalid index prefix"},
        {"KEY name (name(a))", "invalid index prefix"},
        {"KEY name (name) COMMENT 'x'", "unsupported trailing index options"},
        {"KEY name (name) USING HASH", "unsupported trailing index options"},
        {"KEY `a-b` (name)", "use a simple identifier"},
        {"KEY name (lower(name))", "invalid index prefix"},
        {"UNIQUE KEY name (lower(name))", "unsupported index column expression"},
        {"KEY name (name + 1)", "unsupported index column expression"},
        {"KEY name", "expected parenthesized list"},
        {"UNIQUE INDEX u (a, `b`)", ""},
    };
    for (const CheckCase& c : cases) {
        auto tokens = tokens_of(c.tokens);
        auto got = check_exported_key(tokens);
        EXPECT_EQ(got ? "" : got.error(), c.want) << c.tokens;
    }
}

TEST(DumpDdlChecks, NamesAndWords) {
    EXPECT_TRUE(starts_with_ddl("\n\n  create table t (a int)"));
    // Only the leading letters are compared, after blanks and in any case, so a longer word passes
    // while the cut-off "CREAT" does not.
    EXPECT_TRUE(starts_with_ddl("DROPPED"));
    EXPECT_FALSE(starts_with_ddl("INSERT INTO t VALUES (1)"));
    EXPECT_FALSE(starts_with_ddl("  CREAT"));

    auto plain = tokens_of("CREATE TABLE t (a int)");
    auto guarded = tokens_of("CREATE TABLE IF NOT EXISTS t (a int)");
    // Tokens count from 0: CREATE, TABLE, then the name at 2. IF NOT EXISTS adds three more, which
    // moves it to 5.
    EXPECT_EQ(name_index(plain), 2u);
    EXPECT_EQ(name_index(guarded), 5u);
    EXPECT_EQ(*folded_name(guarded, 5), "t");
    auto quoted = tokens_of("ALTER TABLE `Users`");
    EXPECT_EQ(*folded_name(quoted, 2), "users");
    // The statement has three tokens, so index 3 is just past the end and must give an error, not
    // a read.
    EXPECT_EQ(folded_name(quoted, 3).error(), "missing table or column");
    EXPECT_EQ(folded_name(tokens_of("ALTER TABLE `a b`"), 2).error(), "use a simple identifier");

    auto key = tokens_of("ADD UNIQUE INDEX u (a)");
    auto modify = tokens_of("modify id int");
    auto column = tokens_of("ADD COLUMN c int");
    // MODIFY counts as foldable without being a key; ADD COLUMN is neither, although it starts
    // with ADD like a key.
    EXPECT_TRUE(is_exported_key(key));
    EXPECT_FALSE(is_exported_key(column));
    EXPECT_TRUE(is_foldable_change(modify));
    EXPECT_FALSE(is_foldable_change(column));
}

}  // namespace
}  // namespace tavo::dump_ddl
