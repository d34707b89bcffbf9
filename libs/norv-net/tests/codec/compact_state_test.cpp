/*
 * Checks that full state datagrams shrink to a compact form and come back byte for byte, and that
 * both directions refuse what they cannot carry. full() and compact() build the two forms by hand
 * from the same head and flag bytes, so the tables fix the wire bytes themselves. A seeded
 * generator then repeats the round trip over mixed fields and extensions.
 */
#include "codec/compact_state.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "proto/datagram_fixtures.hpp"

namespace norv_net::compact_state {
namespace {

using test::filled;
using test::hex;
using test::operator+;

// Bytes 1 to 28 (id, seq, word_b, a finite position and heading).
const char* const kHead = "01020304 05060708 090a0b0c 0000803f0000004000004040 0000b442";
const char* const kVitalFlags = "0500 0800";

// A full state of `kind` with every field at its default unless replaced.
Bytes full(std::uint8_t kind, std::initializer_list<std::pair<std::size_t, const char*>> fields = {}) {
    // 1 + 28 + 16 + 4 + 32 + 1 + 13 = 95 bytes. Byte 81 is the one optional field whose default is
    // not zero.
    Bytes d = hex("00") + hex(kHead) + filled(16) + hex(kVitalFlags) + filled(32) + hex("80") + filled(13);
    d[0] = std::byte{kind};
    // The copy never grows the datagram, so a replacement has to end within the 95 bytes.
    for (auto [at, bytes] : fields) {
        Bytes b = hex(bytes);
        std::copy(b.begin(), b.end(), d.begin() + at);
    }
    return d;
}

// Gives 33 bytes and then what the caller adds, starting with the two mask bytes, low byte first.
Bytes compact(std::uint8_t kind, const char* mask_and_fields) {
    Bytes d = hex("00") + hex(kHead) + hex(kVitalFlags) + hex(mask_and_fields);
    d[0] = std::byte{kind};
    return d;
}

// Mask bit n stands for field n in order of offset, counted from 0: 9102 reads as 0x0291, bits 0,
// 4, 7 and 9, so the fields at 29, 65, 81 and 94 follow.
TEST(CompactState, Forms) {
    struct Case {
        const char* name;
        Bytes full;
        Bytes compact;
    } cases[] = {
        {"every field at its default", full(1), compact(0x82, "0000")},
        {"an object", full(3), compact(0x83, "0000")},
        {"extensions travel unchanged", full(1) + hex("564c3031 0102 58585858 ee"),
         compact(0x82, "0000 564c3031 0102 58585858 ee")},
        {"seat 0 is not the default", full(1, {{81, "00"}}), compact(0x82, "8000 00")},
        {"a field with one byte set goes whole", full(1, {{33, "000000000000000000000001"}}),
         compact(0x82, "0200 000000000000000000000001")},
        {"several fields in bit order", full(3, {{29, "11000000"}, {65, "0100000000000000"}, {81, "ff"}, {94, "ff"}}),
         compact(0x83, "9102 11000000 0100000000000000 ff ff")},
        {"every field",
         full(1, {{29, "01000000"},
                  {33, "020000000000000000000000"},
                  {49, "0300000000000000"},
                  {57, "0400000000000000"},
                  {65, "0500000000000000"},
                  {73, "06000000"},
                  {77, "07000000"},
                  {81, "08"},
                  {82, "090000000000000000000000"},
                  {94, "0a"}}),
         compact(0x82,
                 "ff03 01000000 020000000000000000000000 0300000000000000 0400000000000000 0500000000000000"
                 " 06000000 07000000 08 090000000000000000000000 0a")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compress(c.full), c.compact);
        EXPECT_EQ(expand(c.compact), c.full);
    }
}

// The limit of 256 bytes holds for input and result alike. The default state padded to 257 bytes
// would shrink to 197 and is still refused; with every field set, 254 bytes give exactly 256 and
// 255 give one too many.
TEST(CompactState, CompressRefuses) {
    Bytes all_fields = full(1, {{29, "01"},
                                {33, "01"},
                                {49, "01"},
                                {57, "01"},
                                {65, "01"},
                                {73, "01"},
                                {77, "01"},
                                {81, "01"},
                                {82, "01"},
                                {94, "01"}});
    auto padded = [](Bytes d, std::size_t size) {
        // An unknown tag ends the extensions, so the rest is carried as it is.
        d = d + hex("58585858");
        d.resize(size, std::byte{0xEE});
        return d;
    };
    Bytes last_byte_short = full(1);
    last_byte_short.pop_back();
    // The echo and the compact state are filled up to 95 bytes, so their kind and not their length
    // decides. 0000c07f is a NaN as a little-endian float.
    struct Case {
        const char* name;
        Bytes datagram;
        bool compresses;
    } cases[] = {
        {"empty", {}, false},
        {"94 bytes", last_byte_short, false},
        {"256 bytes", padded(full(1), 256), true},
        {"257 bytes", padded(full(1), 257), false},
        {"an echo", hex("02") + filled(94), false},
        {"a compact state", compact(0x82, "0000") + filled(60), false},
        {"a state that does not decode", full(1) + hex("41523031 0000"), false},
        {"a position not finite", full(1, {{13, "0000c07f"}}), false},
        // With all ten fields the compact form is 2 bytes longer than the full one.
        {"254 bytes with every field", padded(all_fields, 254), true},
        {"255 bytes with every field", padded(all_fields, 255), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = compress(c.datagram);
        ASSERT_EQ(got.has_value(), c.compresses);
        if (got) {
            EXPECT_LE(got->size(), 256u);
            EXPECT_EQ(expand(*got), c.datagram);
        }
    }
}

TEST(CompactState, ExpandRefuses) {
    Bytes mask_only = compact(0x82, "0000");
    Bytes short_head(mask_only.begin(), mask_only.end() - 1);
    // The bad masks come with 62 bytes, enough for all ten fields, so missing data cannot be the
    // cause. 1024 is bit 10, the first without a field.
    struct Case {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"34 bytes", short_head},
        {"257 bytes", compact(0x82, "0000 58585858") + filled(218)},
        {"mask 1024", compact(0x82, "0004") + filled(62)},
        {"mask 0xffff", compact(0x82, "ffff") + filled(62)},
        {"field 1 with 8 of its 12 bytes", compact(0x82, "0200 0102030405060708")},
        {"a result that does not decode", compact(0x82, "0000 41523031")},
        {"a full state", full(1)},
        {"a compact pose", compact(0x81, "0000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(expand(c.datagram).has_value());
    }
    // The limit is on the input alone: 35 + 221 = 256 bytes in become 95 + 221 = 316 out.
    EXPECT_EQ(expand(compact(0x82, "0000") + filled(221)), full(1) + filled(221));
}

TEST(CompactState, RoundTripsGeneratedStates) {
    constexpr std::size_t kAt[] = {29, 33, 49, 57, 65, 73, 77, 81, 82, 94};
    constexpr std::size_t kSize[] = {4, 12, 8, 8, 8, 4, 4, 1, 12, 1};
    const char* const kExtensions[] = {"53503031", "44493031", "564c3031", "41523031"};
    // These sizes include the four tag bytes.
    constexpr std::size_t kExtensionSize[] = {8, 8, 6, 8};
    std::mt19937 rng(7);
    auto random_bytes = [&](std::byte* at, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            at[i] = std::byte(rng() & 0xFF);
    };
    int compressed = 0;
    for (int i = 0; i < 5000; ++i) {
        Bytes d = full(rng() % 2 ? 1 : 3);
        // Stops at byte 12, since random bytes from 13 on could make the position not finite,
        // which compress refuses.
        random_bytes(d.data() + 1, 12);
        random_bytes(d.data() + 45, 4);
        for (std::size_t f = 0; f < 10; ++f)
            if (rng() % 2) random_bytes(d.data() + kAt[f], kSize[f]);
        for (int e = rng() % 6; e > 0; --e) {
            std::size_t pick = rng() % 4;
            Bytes ext = hex(kExtensions[pick]) + filled(kExtensionSize[pick] - 4);
            random_bytes(ext.data() + 4, ext.size() - 4);
            d = d + ext;
        }
        if (rng() % 4 == 0) d = d + hex("58585858") + filled(rng() % 150, 0xAB);

        auto small = compress(d);
        // The compact form is at most 35 + 62 = 97 bytes against 95, so a state of up to 254 has
        // to fit. Longer ones depend on how many fields are at their default.
        if (d.size() <= 254) {
            ASSERT_TRUE(small.has_value()) << i;
        }
        if (!small) continue;
        ++compressed;
        ASSERT_EQ(expand(*small), d) << i;
    }
    // States skipped above prove nothing, so enough of them have to get here.
    EXPECT_GT(compressed, 4000);
}

}  // namespace
}  // namespace norv_net::compact_state
