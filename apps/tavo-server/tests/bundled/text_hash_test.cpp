/*
 * Checks text_hash against a plain SHA-256 of the text it should stand for, so that CRLF and LF
 * copies of a file hash alike, and checks how known_hash finds a path with its hash in a list.
 */
#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "bundled/text_hash.hpp"
#include "security/sha256.hpp"

namespace tavo::bundled {
namespace {

std::string sha(std::string_view text) { return norv_net::update::sha256_hex(norv_net::bytes_of(text)); }

TEST(TextHash, OnlyACarriageReturnBeforeALineFeedIsDropped) {
    struct Case {
        std::string_view bytes, hashed_as;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n"}, {"a\nb", "a\nb"},   {"a\r", "a\r"},
        {"a\rb", "a\rb"},         {"a\r\r\n", "a\r\n"}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        EXPECT_EQ(text_hash(c.bytes), sha(c.hashed_as));
    }
    EXPECT_EQ(text_hash("x").size(), 64u);
}

TEST(KnownHash, APathAndItsHashOnOneLine) {
    const std::string h = text_hash("x"), other = text_hash("y");
    // Mixes CRLF and LF ends and puts extra blanks around the second hash. The last line has no
    // blank and so no hash: asking for `noblank` with an empty hash must still fail.
    const std::string known = "chat/server.luau " + h + "\r\nREADME.md  " + other + " \r\nnoblank\n";
    struct Case {
        std::string_view path, hash;
        bool known;
    } cases[] = {
        {"chat/server.luau", h, true},
        {"chat/server.luau", other, false},
        {"chat/server", h, false},  // the whole path, not a prefix
        {"README.md", other, true},  // white space around the hash is trimmed
        {"noblank", "", false},
        {"", h, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(known_hash(known, c.path, c.hash), c.known);
    }
}

}  // namespace
}  // namespace tavo::bundled
