/*
 * Pins the hashes of the weather names to fixed values and checks that case folding touches ASCII
 * letters alone.
 */
#include <gtest/gtest.h>

#include "weather/hash.hpp"

namespace tavo {
namespace {

TEST(WeatherHash, KnownNamesAndCaseFolding) {
    struct Case {
        const char* name;
        std::uint32_t hash;
    } cases[] = {
        {"sunny", 1632247697u},    {"clear", 916995460u},
        {"clouds", 821931868u},    {"overcast", 3146353965u},
        {"fog", 3592150529u},      {"drizzle", 2572975940u},
        {"rain", 1420204096u},     {"thunder", 3061285535u},
        {"hurricane", 839715153u}, {"Clear", 0x36a83d84},
        {"CLEAR", 0x36a83d84},     {"0x1a", 0x6964f0a9},
        {"0X1A", 0x6964f0a9},      {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(weather::hash_of(c.name), c.hash);
    }
}

TEST(WeatherHash, OnlyAsciiLettersFold) {
    // A byte above 127 is hashed as it is, so a UTF-8 name is not mangled.
    EXPECT_NE(weather::hash_of("\xc3\x89t\xc3\xa9"), weather::hash_of("\xc3\xa9t\xc3\xa9"));
    // "[" is 0x5B and "{" is 0x7B, 0x20 apart just like "A" and "a". A fold that set that bit on
    // every byte would make them hash alike.
    EXPECT_NE(weather::hash_of("["), weather::hash_of("{"));
}

}  // namespace
}  // namespace tavo
