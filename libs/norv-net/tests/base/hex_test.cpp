/*
 * Checks hex() and unhex() on fixed pairs, and tls::fingerprint() against the well-known SHA-256
 * digests of empty input and "abc".
 */
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "security/tls.hpp"

namespace norv_net {
namespace {

TEST(Hex, WritesAndReads) {
    const std::byte two[] = {std::byte{0x00}, std::byte{0xab}};
    EXPECT_EQ(hex(two), "00ab");
    EXPECT_EQ(hex({}), "");
    // No bytes means the text must be refused, for an odd length or a character that is no hex
    // digit; empty text is valid and gives empty bytes, which is not the same.
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"00AB", Bytes{std::byte{0x00}, std::byte{0xab}}},
        {"00ab", Bytes{std::byte{0x00}, std::byte{0xab}}},
        {"", Bytes{}},
        {"0", std::nullopt},
        {"zz", std::nullopt},
        {"0g", std::nullopt},
        {"abc", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unhex(c.text), c.bytes);
    }
}

TEST(Hex, FingerprintIsSha256InLowerHex) {
    EXPECT_EQ(tls::fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(tls::fingerprint(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace norv_net
