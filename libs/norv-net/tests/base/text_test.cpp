/*
 * Runs the text functions over tables of inputs: cleaning of lines and names, cutting by
 * characters, trimming of white space, and the escaped form of outside text. Limits count
 * characters rather than bytes, so an accented letter of two bytes takes up one place. The looped
 * tables run each row under a trace, so a failure names the row it came from.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace norv_net {
namespace {

TEST(TextCleaners, KeepAndCutByCharacters) {
    struct Case {
        const char* what;
        // One pointer type fits the three functions, so a single table drives them. For clean_text
        // the limit counts what is kept, not what is read: three breaks before "abcd" with a limit
        // of 2 still give "ab".
        std::string (*clean)(std::string_view, std::size_t);
        std::string in;
        std::size_t n;
        std::string out;
    };
    const Case cases[] = {
        {"line: controls and breaks go", text::clean_text,
         "a\tb\nc\x7f"
         "d\u0085e",
         32, "abcde"},
        {"line: direction overrides go", text::clean_text, "ab\u202Ecd\u2066e\u2069", 32, "abcde"},
        {"line: other marks stay", text::clean_text, "\u200Eab\u061C", 32, "\u200Eab\u061C"},
        {"line: cut counts characters", text::clean_text, "\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
        {"line: removed ones do not count", text::clean_text, "\n\n\nabcd", 2, "ab"},
        {"line: broken bytes become a replacement", text::clean_text,
         "a\xff"
         "b",
         32,
         "a\uFFFD"
         "b"},
        {"name: plain characters only", text::name_chars, "Ann-Lee_2 !\u00e9", 32, "Ann-Lee_2 "},
        {"name: 40 letters keep 32", text::name_chars, std::string(40, 'x'), 32, std::string(32, 'x')},
        {"name: zero keeps nothing", text::name_chars, "abc", 0, ""},
        {"first: shorter text whole", text::first_chars, "ab\u00e9", 5, "ab\u00e9"},
        {"first: cut never splits a character", text::first_chars, "\u00e9\u20ac\U0001F600x", 3,
         "\u00e9\u20ac\U0001F600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.clean(c.in, c.n), c.out);
    }
}

TEST(OutsideText, EscapedAndCut) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string shown;
    } cases[] = {
        {"plain words", 200, "plain words"},
        {"a\nb\rc\td", 200, "a\\nb\\rc\\td"},
        {std::string("nul\0here", 8), 200, "nul\\0here"},
        {"\x1b[2J\x7f\xc2\x85", 200, "\\u{1b}[2J\\u{7f}\\u{85}"},
        {"\u2028\u202e\u2066", 200, "\\u{2028}\\u{202e}\\u{2066}"},
        {"bad \xff\xc3 bytes", 200, "bad \\x{ff}\\x{c3} bytes"},
        {"back\\slash \"quoted\"", 200, "back\\\\slash \"quoted\""},
        {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
        {"abc", 3, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(text::outside(c.text, c.max), c.shown);
    }
    // The last argument also escapes double quotes, which the table above shows outside() leaving
    // bare.
    std::string quoted;
    text::append_outside(quoted, "say \"hi\"", 200, true);
    EXPECT_EQ(quoted, "say \\\"hi\\\"");
    // Without a limit given, 200 characters are kept. The 3 added are the UTF-8 bytes of the
    // ellipsis that marks a cut, since size() counts bytes.
    EXPECT_EQ(text::outside(std::string(200'000, 'x')).size(), 200u + 3);
}

TEST(TextCleaners, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim_white_space("\u3000 \t a b\u00a0\n"), "a b");
    EXPECT_EQ(text::trim_white_space(" \u2028 "), "");
    EXPECT_EQ(text::trim_white_space_end("\u00a0a b \u2003"), "\u00a0a b");
    EXPECT_EQ(text::trim_white_space("\u200bx"), "\u200bx");  // a zero-width space is not white space
}

}  // namespace
}  // namespace norv_net
