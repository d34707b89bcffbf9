/*
 * Runs the JSON reader over tables of texts and compares either the parsed value or the exact
 * error text with its line and column. The accepted texts fix how numbers, escapes and repeated
 * keys are kept; the refused ones fix which fault is named and where. Separate tests cover NUL
 * bytes, which are ordinary input and not an end mark, and the limit on nesting. The cases don't
 * depend on each other, and the trace in each loop tells which one failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "proto/json_read.hpp"

namespace norv_net::proto {
namespace {

using Obj = JsonValue::Object;
using Arr = JsonValue::Array;

// A whole number becomes unsigned, or signed if negative, and falls back to a double when 64 bits
// can't hold it: 18446744073709551615 stays an integer, one more does not. A fraction or exponent
// makes a double even for 7.0. A value too small for a double becomes 0. Objects keep their
// members in text order, repeated keys included. The escape pair d83d de00 joins into code point
// 1F600, four bytes of UTF-8.
TEST(JsonRead, KeepsValuesAsTheTextGaveThem) {
    struct Case {
        std::string text;
        JsonValue want;
    } cases[] = {
        {"7", JsonValue{std::uint64_t{7}}},
        {"7.0", JsonValue{7.0}},
        {"1e2", JsonValue{100.0}},
        {"-7", JsonValue{std::int64_t{-7}}},
        {"18446744073709551615", JsonValue{UINT64_MAX}},
        {"18446744073709551616", JsonValue{18446744073709551616.0}},
        {"-9223372036854775808", JsonValue{INT64_MIN}},
        {"-9223372036854775809", JsonValue{-9223372036854775809.0}},
        {"1e-400", JsonValue{0.0}},
        {"-1.5E+3", JsonValue{-1500.0}},
        {"true", JsonValue{true}},
        {" \t\r\nnull \n", JsonValue{nullptr}},
        {R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", JsonValue{"a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80"}},
        {R"("\u0000")", JsonValue{std::string(1, '\0')}},
        {"[]", JsonValue{Arr{}}},
        {"{}", JsonValue{Obj{}}},
        {R"({"b":1,"a":[true,{}],"b":2})",
         JsonValue{Obj{{"b", std::uint64_t{1}}, {"a", Arr{true, Obj{}}}, {"b", std::uint64_t{2}}}}},
        {R"({"\u0074":"x"})", JsonValue{Obj{{"t", "x"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = read_json(c.text);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, c.want);
    }
    // -0 is a float, not the integer 0.
    auto zero = read_json("-0");
    ASSERT_TRUE(zero.ok());
    ASSERT_TRUE(std::holds_alternative<double>(zero->value));
    // -0.0 compares equal to 0.0, so only the sign bit can tell them apart.
    EXPECT_TRUE(std::signbit(std::get<double>(zero->value)));
}

TEST(JsonRead, RefusesWithTheFaultAndItsPosition) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"("ab)", "EOF while parsing a string at line 1 column 3"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"[x]", "expected value at line 1 column 2"},
        {"[,1]", "expected value at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e3", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12g4")", "invalid escape at line 1 column 7"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"[\n", "EOF while parsing a list at line 2 column 0"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\f1", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = read_json(c.text);
        ASSERT_FALSE(got.ok());
        // The whole text is compared, so rewording a message or moving its position by one column
        // fails here.
        EXPECT_EQ(got.error(), c.want);
    }
}

TEST(JsonRead, NulByteAfterTheDocumentIsTrailing) {
    // The lengths are given because a string built from the bare literal would end at the first
    // NUL.
    for (std::string text : {std::string("{}\0x", 4), std::string("1\0", 2), std::string("[] \0", 4)}) {
        SCOPED_TRACE(text.size());
        auto got = read_json(text);
        ASSERT_FALSE(got.ok());
        // rfind from position 0 tests for a prefix. The column is left out as it differs: 3, 2 and
        // 4.
        EXPECT_EQ(got.error().rfind("trailing characters at line 1 column ", 0), 0u) << got.error();
    }
}

// A NUL gets the error that any other unexpected byte would get at that place. "[1," alone is an
// EOF error, but with a NUL after the comma it is "expected value" at column 4.
TEST(JsonRead, NulByteInsideTheDocumentIsAByteThere) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {std::string("[1,\0]", 5), "expected value at line 1 column 4"},
        {std::string("\0", 1), "expected value at line 1 column 1"},
        {std::string("{\0}", 3), "key must be a string at line 1 column 2"},
        {std::string("{\"a\"\0:1}", 7), "expected `:` at line 1 column 5"},
        {std::string("[1\0]", 4), "expected `,` or `]` at line 1 column 3"},
        {std::string("{\"a\":1,\0}", 9), "key must be a string at line 1 column 8"},
    };
    for (const auto& c : cases) {
        // Traces the expected error, as the text itself contains NUL bytes.
        SCOPED_TRACE(c.want);
        auto got = read_json(c.text);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.want);
    }
}

// Arrays and objects count alike. The 128th opening bracket is the one refused, before anything
// inside it is looked at.
TEST(JsonRead, NestsAtMost127Deep) {
    for (std::string open : {"[", "{\"k\":"}) {
        std::string close = open == "[" ? "]" : "}";
        // Puts n openings, a 0 and n closings together, valid JSON for both kinds of container.
        auto nested = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i)
                s += open;
            s += "0";
            for (int i = 0; i < n; ++i)
                s += close;
            return s;
        };
        SCOPED_TRACE(open);
        auto ok = read_json(nested(127));
        EXPECT_TRUE(ok.ok()) << ok.error();
        auto deep = read_json(nested(128));
        ASSERT_FALSE(deep.ok());
        // The 127 accepted openings come first, so the fault is at column 128 for "[" and at 127 *
        // 5 + 1 = 636 for the five bytes of {"k":.
        EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(127 * open.size() + 1));
    }
    // Depth is nesting, not a count of containers.
    std::string wide;
    // Gives 2001 arrays but only three levels. A depth that was not lowered again on each closing
    // bracket would pass 127 early on.
    for (int i = 0; i < 1000; ++i)
        wide += "[[]],";
    // The final 1 follows the last comma, which would otherwise be refused as trailing.
    EXPECT_TRUE(read_json("[" + wide + "1]").ok());
}

}  // namespace
}  // namespace norv_net::proto
