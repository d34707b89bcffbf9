/*
 * Pins the short code made from a hex key, the typed variants that are read back as that code, and
 * the texts that count as naming a key. One sample key and its code serve all three tests.
 */
#include "reach/join_code.hpp"

#include <gtest/gtest.h>

namespace norv_net::meet {
namespace {

const std::string kKey = "0123456789abcdef" + std::string(48, '7');

TEST(JoinCode, MadeFromTheTopSixtyBits) {
    // Each symbol holds five bits: the digits 01234 are 00000 00100 10001 10100, so 0, 4, 17 and
    // 20, written 04hm.
    EXPECT_EQ(join_code(kKey), "tavo-04hm-asw9-nf6y");
    EXPECT_EQ(join_code(std::string(64, 'f')), "tavo-zzzz-zzzz-zzzz");
    EXPECT_EQ(join_code(std::string(64, '0')), "tavo-0000-0000-0000");
    // Only the sixteenth digit and the tail differ from kKey, and both lie below the top sixty
    // bits.
    EXPECT_EQ(join_code("0123456789abcde0" + std::string(48, '1')), "tavo-04hm-asw9-nf6y");
    EXPECT_EQ(join_code("0123456789ABCDEF"), "tavo-04hm-asw9-nf6y");
    // Fifteen digits would hold sixty bits, yet sixteen are required.
    EXPECT_EQ(join_code("0123456789abcde"), "tavo-0000-0000-0000");
    EXPECT_EQ(join_code("0123456789abcdeg" + std::string(48, '1')), "tavo-0000-0000-0000");
}

TEST(JoinCode, TypedForms) {
    struct Case {
        std::string typed;
        std::optional<std::string> code;
    };
    // An o reads as 0, i and l as 1, and the Kelvin sign as k; u is no symbol.
    const Case cases[] = {
        {"TAVO-04HM-ASW9-NF6Y", "tavo-04hm-asw9-nf6y"},
        {"tavo 04hm asw9 nf6y", "tavo-04hm-asw9-nf6y"},
        {"tavo04hmasw9nf6y", "tavo-04hm-asw9-nf6y"},
        {"  tavo_04hm_asw9_nf6y \t", "tavo-04hm-asw9-nf6y"},
        {"tavo-oooo-iiii-llll", "tavo-0000-1111-1111"},
        {"tavo-04hm-\u212a000-0000", "tavo-04hm-k000-0000"},
        {"tavo-04hm-asw9-nf6", std::nullopt},
        {"tavo-04hm-asw9-nf6yy", std::nullopt},
        {"tavo-04hm-asw9-nf6u", std::nullopt},
        {"tava-04hm-asw9-nf6y", std::nullopt},
        {"tavo-04hm-asw9-nf6\u00e9", std::nullopt},
        {"tav", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(parse_join_code(c.typed), c.code);
    }
}

TEST(JoinCode, Matching) {
    std::string upper = kKey;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(code_matches(upper, kKey));
    EXPECT_TRUE(code_matches(" TAVO 04HM ASW9 NF6Y ", kKey));
    EXPECT_FALSE(code_matches("tavo-04hm-asw9-nf6z", kKey));
    EXPECT_FALSE(code_matches("someone", kKey));
}

}  // namespace
}  // namespace norv_net::meet
