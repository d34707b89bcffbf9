/*
 * Checks the two steps that turn a stored SQLite value into a typed one: the declared type of a
 * column picks a kind, and the kind decides the conversion. Timestamp text becomes milliseconds
 * since 1970 in UTC, boolean integers become true or false, plain values stay as they are, and
 * null stays null. The first step is also tried on the declared types SQLite reports for real
 * tables, and the strict digit parser is tested by itself.
 */
#include "database/translate/typed.hpp"

#include <gtest/gtest.h>

#include "database/sqlite_file.hpp"
#include "database/translate/mysql.hpp"

namespace tavo::typed {
namespace {

// The one message for all refused timestamp text, whether its shape is wrong or a field is out of
// range.
constexpr const char* kTimestampShape = "expected a UTC timestamp YYYY-MM-DD HH:MM:SS[.fff]";

// These helpers name the alternative outright, so a literal cannot land in another one. Equality
// compares the alternative as well, so integer(1) differs from boolean(true).
DbValue text(const char* value) { return DbValue(std::in_place_type<std::string>, value); }
DbValue integer(std::int64_t value) { return DbValue(std::in_place_type<std::int64_t>, value); }
DbValue boolean(bool value) { return DbValue(std::in_place_type<bool>, value); }

TEST(TypedColumns, Timestamps) {
    // Fractions count as decimal places: .5 is 500 ms, .12 is 120 ms, and digits after the third
    // are cut, so .123456 is 123 ms. Times before 1970 are negative: one second before it is
    // -1000. February 29 exists in 2000 but not in 1900, and the accepted years run from 0001 to
    // 9999.
    struct Case {
        const char* stored;
        std::optional<std::int64_t> millis;  // nothing: refused
    } cases[] = {
        {"1970-01-01", 0},
        {"1970-01-01 00:00:01", 1000},
        {"1970-01-01T00:00:00.5Z", 500},
        {"1970-01-01 00:00:00.12", 120},
        {"1970-01-01 00:00:00.123456", 123},
        {"1970-01-01 00:00:00.123", 123},
        {"1969-12-31 23:59:59", -1000},
        {"1969-12-31", -86'400'000},
        {"2024-02-29 12:00:00", 1'709'208'000'000},
        {"2000-02-29", 951'782'400'000},
        {"2024-03-01", 1'709'251'200'000},
        {"0001-01-01", -62'135'596'800'000},
        {"9999-12-31 23:59:59.999Z", 253'402'300'799'999},
        {"2024-01-01Z", 1'704'067'200'000},
        {"2023-02-29 12:00:00", std::nullopt},
        {"1900-02-29", std::nullopt},
        {"0000-01-01", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-04-31", std::nullopt},
        {"2024-01-00", std::nullopt},
        {"2024-01-01 10:00", std::nullopt},
        {"2024-01-01 24:00:00", std::nullopt},
        {"2024-01-01 23:60:00", std::nullopt},
        {"2024-01-01 23:59:60", std::nullopt},
        {"2024-01-01 10:00:00.", std::nullopt},
        {"2024-01-01 10:00:00.1234567", std::nullopt},
        {"2024-01-01 10:00:00.12a", std::nullopt},
        {"2024-01-01 10:00:00+02:00", std::nullopt},
        {"2024-01-01 10:00:00ZZ", std::nullopt},
        {"2024-01-01x10:00:00", std::nullopt},
        {"2024-1-01 10:00:00", std::nullopt},
        {"2024/01/01", std::nullopt},
        {"+024-01-01", std::nullopt},
        {"2024-01-01 1:00:00 ", std::nullopt},
        {"20２4-01-01", std::nullopt},
        {"", std::nullopt},
    };
    // Some refused texts have the right length and only a wrong character, such as "+024-01-01" or
    // "2024-01-01 1:00:00 ", so a check of the length alone would let them through.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto value = column_value(TypedKind::timestamp, text(c.stored));
        if (c.millis) {
            ASSERT_TRUE(value.ok()) << value.error();
            EXPECT_EQ(*value, integer(*c.millis));
        } else {
            ASSERT_FALSE(value.ok());
            EXPECT_EQ(value.error(), kTimestampShape);
        }
    }
    // A number is not taken as a time since 1970. It fails with a message about the type, not the
    // one about the shape.
    EXPECT_EQ(column_value(TypedKind::timestamp, integer(0)).error(), "expected text in a timestamp column");
    EXPECT_EQ(column_value(TypedKind::timestamp, DbValue(1.5)).error(), "expected text in a timestamp column");
    EXPECT_EQ(*column_value(TypedKind::timestamp, DbValue()), DbValue());
}

TEST(TypedColumns, Booleans) {
    // Any integer other than 0 is true, negative ones included.
    EXPECT_EQ(*column_value(TypedKind::boolean, integer(2)), boolean(true));
    EXPECT_EQ(*column_value(TypedKind::boolean, integer(-1)), boolean(true));
    EXPECT_EQ(*column_value(TypedKind::boolean, integer(0)), boolean(false));
    EXPECT_EQ(*column_value(TypedKind::boolean, DbValue()), DbValue());
    // A real is refused even when it is whole, and so is text holding a digit.
    EXPECT_EQ(column_value(TypedKind::boolean, DbValue(1.0)).error(), "expected an integer in a boolean column");
    EXPECT_EQ(column_value(TypedKind::boolean, text("1")).error(), "expected an integer in a boolean column");
    // The comparison covers the alternative too, so an integer 2 must come back as an integer and
    // not as a boolean.
    for (const DbValue& plain : {integer(2), DbValue(1.0), text("1"), DbValue()}) {
        EXPECT_EQ(*column_value(TypedKind::plain, plain), plain);
    }
}

TEST(TypedColumns, KindFromDeclaredType) {
    // Case and surrounding blanks do not matter, nor do blanks around the parentheses. The width
    // does: TINYINT(1) is boolean while TINYINT(4) is plain. DATETIME and TIMESTAMP may be
    // followed by TEXT, but DATETIME(3) is plain, and so is a column without a declared type.
    struct Case {
        std::optional<std::string_view> declared;
        TypedKind kind;
    } cases[] = {
        {"BOOLEAN", TypedKind::boolean},
        {"bool", TypedKind::boolean},
        {"TINYINT(1)", TypedKind::boolean},
        {"tinyint ( 1 )", TypedKind::boolean},
        {"\tTinyInt(1)\r\n", TypedKind::boolean},
        {"TINYINT(4)", TypedKind::plain},
        {"DATETIME", TypedKind::timestamp},
        {"timestamp", TypedKind::timestamp},
        {"DATETIME TEXT", TypedKind::timestamp},
        {"TIMESTAMP\fTEXT", TypedKind::timestamp},
        {"DATETIME(3)", TypedKind::plain},
        {"DATE", TypedKind::plain},
        {"INTEGER", TypedKind::plain},
        {"", TypedKind::plain},
        {std::nullopt, TypedKind::plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.declared.value_or("(none)")));
        EXPECT_EQ(column_kind(c.declared), c.kind);
    }
}

// The declared types SQLite reports for translated and hand-written columns.
TEST(TypedColumns, DeclaredTypesAsSqliteReportsThem) {
    SqliteFile db;
    auto translated = translate::mysql_statement(
        "CREATE TABLE t (ok BOOL, at DATETIME, stamp TIMESTAMP, small TINYINT(1), wide TINYINT(4))",
        translate::kStatementBytes);
    ASSERT_TRUE(translated.ok()) << translated.error();
    // An empty string from the database helper means that the statements ran without an error.
    ASSERT_EQ(db.run_all(translated->statements), "");
    // This table skips the translator, so SQLite keeps the type with its blanks and its precision
    // as written.
    ASSERT_EQ(db.run("CREATE TABLE h (spaced tinyint ( 1 ), precise DATETIME(3))"), "");
    // The last column is an expression. SQLite reports no declared type for one, so max(at) is
    // plain although at is a timestamp.
    struct Column {
        const char* sql;
        TypedKind kind;
    } columns[] = {
        {"SELECT ok FROM t", TypedKind::boolean},      {"SELECT at FROM t", TypedKind::timestamp},
        {"SELECT stamp FROM t", TypedKind::timestamp}, {"SELECT small FROM t", TypedKind::boolean},
        {"SELECT wide FROM t", TypedKind::plain},      {"SELECT spaced FROM h", TypedKind::boolean},
        {"SELECT precise FROM h", TypedKind::plain},   {"SELECT max(at) FROM t", TypedKind::plain},
    };
    for (const auto& c : columns) {
        SCOPED_TRACE(c.sql);
        sqlite3_stmt* statement = nullptr;
        // Preparing is enough to learn the declared type, so the empty tables need no rows and the
        // statement is never stepped.
        ASSERT_EQ(sqlite3_prepare_v2(db.get(), c.sql, -1, &statement, nullptr), SQLITE_OK);
        const char* declared = sqlite3_column_decltype(statement, 0);
        // SQLite returns a null pointer where there is no declared type, and a string_view must
        // not be built from null.
        EXPECT_EQ(column_kind(declared ? std::optional<std::string_view>(declared) : std::nullopt), c.kind);
        // The declared text belongs to the statement, so it may be released only after the
        // comparison.
        sqlite3_finalize(statement);
    }
}

TEST(TypedColumns, ParseDigits) {
    EXPECT_EQ(parse_digits("0"), 0u);
    // Leading zeros are allowed and do not mean octal.
    EXPECT_EQ(parse_digits("0042"), 42u);
    EXPECT_EQ(parse_digits("18446744073709551615"), UINT64_MAX);
    // One above the largest 64-bit value gives nothing instead of wrapping round to 0.
    EXPECT_EQ(parse_digits("18446744073709551616"), std::nullopt);
    // Empty text is nothing, not 0. A sign or a blank is refused as well, so the whole text has to
    // be digits.
    EXPECT_EQ(parse_digits(""), std::nullopt);
    EXPECT_EQ(parse_digits("+1"), std::nullopt);
    EXPECT_EQ(parse_digits("1 "), std::nullopt);
}

}  // namespace
}  // namespace tavo::typed
