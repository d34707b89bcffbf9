/*
 * Checks that same_lines takes CRLF and LF as the same line end and ignores a missing last one,
 * while other differences in the text count.
 */
#include <gtest/gtest.h>

#include "bundled/same_lines.hpp"

namespace tavo::bundled {
namespace {

TEST(SameLines, LineEndsAsideTheLinesDecide) {
    struct Case {
        std::string_view a, b;
        bool same;
    } cases[] = {
        {"a\nb\n", "a\nb\n", true},  {"a\r\nb\r\n", "a\nb", true},
        {"a\nb", "a\nb\n", true},    {"", "", true},
        {"a\n\n", "a\n", false},     {"\n", "", false},
        {"a\r", "a", false},  // a lone carriage return at the end is text
        {"a\r\r\n", "a\r\n", false}, {"a\nb\n", "a\nc\n", false},
        {"a\nb\n", "a\n", false},    {"a b\n", "a  b\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + "|" + std::string(c.b));
        EXPECT_EQ(same_lines(c.a, c.b), c.same);
        // Swapped arguments must give the same answer, so the table lists each pair once.
        EXPECT_EQ(same_lines(c.b, c.a), c.same);
    }
}

}  // namespace
}  // namespace tavo::bundled
