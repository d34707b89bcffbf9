/*
 * Checks which byte strings count as well-formed UTF-8 and how broken ones are repaired, along
 * with the ends of the control ranges. The two tables share several broken inputs, so the verdict
 * and the repair can be compared.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace norv_net::text {
namespace {

TEST(Text, WellFormedUtf8) {
    struct Case {
        std::string bytes;
        bool ok;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"\xef\xbf\xbd", true},  // U+FFFD itself
        {"caf\xe9", false},
        {"\xc3", false},
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"ok\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(is_utf8(c.bytes), c.ok);
    }
    // These are ends of the two control ranges, 0 to 0x1f and 0x7f to 0x9f. U+00A0 comes just
    // after the second, and the line separator U+2028 is not a control here.
    EXPECT_TRUE(is_control(0) && is_control(0x1f) && is_control(0x7f) && is_control(0x9f));
    EXPECT_FALSE(is_control(' ') || is_control(0xa0) || is_control(0x2028));
}

TEST(Text, RepairedUtf8) {
    struct Case {
        std::string bytes;
        std::string repaired;
    } cases[] = {
        {"", ""},
        {"caf\xc3\xa9 \xef\xbf\xbd", "caf\xc3\xa9 \xef\xbf\xbd"},
        {"caf\xe9", "caf\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},   // overlong: each byte stands alone
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},   // cut short
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(repair_utf8(c.bytes), c.repaired);
        // Repaired text must itself pass the check, also where one broken sequence turned into
        // several replacements.
        EXPECT_TRUE(is_utf8(repair_utf8(c.bytes)));
    }
}

}  // namespace
}  // namespace norv_net::text
