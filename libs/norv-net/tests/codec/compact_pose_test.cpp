/*
 * Checks that a full pose datagram can be turned into a shorter form and back, and that malformed
 * input is refused on both ways. Poses are described as Pose values, written out by bytes() and
 * passed through compress, expand and proto::build_pose; parse then reads the result without using
 * the code under test. Packing rounds the bone components, so those are compared within a
 * tolerance and the other parsed fields exactly. Most table cases change one thing in a default
 * pose of 40 bones, the fewest that check accepts.
 */
#include "codec/compact_pose.hpp"

#include <gtest/gtest.h>

#include <random>

#include "proto/datagram_fixtures.hpp"
#include "proto/datagram.hpp"

namespace norv_net::compact_pose {
namespace {

using test::filled;
using test::hex;
using test::operator+;

// Low byte first. Bits above the lower 16 are dropped, which lets put32 split its value into two
// calls.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(std::byte(v & 0xFF));
    out.push_back(std::byte(v >> 8 & 0xFF));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Tests fill this by position, as in {0, 3, 32766, 32766, 32766, true}, so the order of the fields
// matters. The selector has 2 bits and a, b and c have 15 bits each.
struct Bone {
    std::uint16_t index = 0;
    std::uint32_t selector = 0;
    std::uint32_t a = 0, b = 0, c = 0;
    bool flag = false;
};

// A full pose written field by field.
struct Pose {
    // How many bones the mask covers, not how many are present: the default pose has 40 bones out
    // of 48.
    std::uint16_t count = 48;
    std::vector<Bone> bones;
    std::vector<std::uint16_t> trailing;  // the bone index of each trailing record
    Bytes tail;

    // Nothing is validated here, so a test can write a malformed pose on purpose. Bones must be in
    // rising index order, because a reader pairs the records with the set mask bits in that order.
    Bytes bytes() const {
        // The kind is byte 0, the two numbers 0x15 and 0x16 are bytes 1 to 8 and the tag is bytes
        // 9 to 12. With the filler, the bone count lands at byte 21 and the mask at byte 27.
        Bytes out = hex("04 15000000 16000000") + to_bytes("TVQ2") + hex("a1a2a3a4a5a6a7a8");
        put16(out, count);
        out = out + hex("b1b2b3b4");
        // Rounded up to whole bytes: 44 bones take 6 bytes, which leaves four spare bits that a
        // well-formed pose must not set.
        Bytes mask((count + 7) / 8);
        for (const Bone& b : bones)
            mask[b.index / 8] |= std::byte(1u << (b.index % 8));
        out = out + mask;
        for (const Bone& b : bones) {
            // The selector takes bits 0 and 1, a bits 2 to 16 and b bits 17 to 31. A value wider
            // than 15 bits in a would spill into b.
            put32(out, b.selector | b.a << 2 | b.b << 17);
            // c uses the lower 15 bits and the flag the top one, which brings a bone record to 6
            // bytes.
            put16(out, b.c | (b.flag ? 0x8000u : 0u));
        }
        out.push_back(std::byte(trailing.size()));
        for (std::uint16_t index : trailing) {
            // A trailing record is 8 bytes: its bone index and six bytes of filler.
            put16(out, index);
            out = out + hex("c1c2c3c4c5c6");
        }
        return out + tail;
    }
};

// Reads a little-endian number of up to 4 bytes, starting from its highest byte. The whole width
// must lie inside d.
std::uint32_t get(ByteView d, std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = width; i > 0; --i)
        v = v << 8 | std::to_integer<std::uint32_t>(d[at + i - 1]);
    return v;
}

// The test's own reading of a well-formed full pose.
Pose parse(ByteView d) {
    Pose p;
    p.count = static_cast<std::uint16_t>(get(d, 21, 2));
    // The bone records start after the mask: 27 + 6 = 33 for 48 bones, 27 + 25 = 52 for 200.
    std::size_t at = 27 + (p.count + 7) / 8;
    for (std::uint16_t bone = 0; bone < p.count; ++bone) {
        // A clear bit means the bone has no record, so the read position moves on only for bones
        // that are present.
        if ((get(d, 27 + bone / 8, 1) >> (bone % 8) & 1) == 0) continue;
        std::uint32_t f = get(d, at, 4), g = get(d, at + 4, 2);
        p.bones.push_back({bone, f & 3, f >> 2 & 0x7FFF, f >> 17, g & 0x7FFF, (g & 0x8000) != 0});
        at += 6;
    }
    // The count byte is read and stepped over in the initialiser. Each round then keeps the index
    // and skips the whole 8-byte record, and what remains afterwards is the tail.
    for (std::size_t i = get(d, at++, 1); i > 0; --i, at += 8)
        p.trailing.push_back(static_cast<std::uint16_t>(get(d, at, 2)));
    p.tail.assign(d.begin() + at, d.end());
    return p;
}

Bytes first(const Bytes& d, std::size_t n) { return Bytes(d.begin(), d.begin() + n); }

// Bones 0 to n-1 with distinct components.
Pose pose(std::size_t n = 40, std::uint16_t count = 48) {
    Pose p;
    p.count = count;
    // The remainder by 32767 keeps the components at 32766 or less, so none has all 15 bits set, a
    // value that compress refuses. The selectors run through their four values.
    for (std::size_t i = 0; i < n; ++i) {
        auto v = static_cast<std::uint32_t>(i);
        p.bones.push_back(
            {static_cast<std::uint16_t>(i), v % 4, v * 100 % 32767, v * 200 % 32767, v * 300 % 32767, false});
    }
    return p;
}

// A tail is 16 bytes per block, a count byte and a two-byte mark, so one block gives 19 bytes. The
// count and mark are separate parameters so that a test can make them disagree with the blocks.
Bytes tail_of(std::size_t blocks, std::uint8_t count_byte, std::uint16_t mark = 0x1C5C) {
    Bytes t = filled(blocks * 16, 0x77);
    t.push_back(std::byte{count_byte});
    put16(t, mark);
    return t;
}

// The pose is taken by value, so an edit changes a copy and each case starts from a fresh pose.
template <class Edit>
Pose edited(Pose p, Edit edit) {
    edit(p);
    return p;
}

// A Layout holds the offset just past the mask and the number of bones present. Bone 44 is
// accepted with a count of 45 and refused with 44, though the mask has 6 bytes in both.
TEST(CompactPose, CheckFullPoses) {
    Bytes wrong_tag = pose().bytes();
    wrong_tag[12] = std::byte{'3'};
    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<Layout> layout;
    } cases[] = {
        {"40 bones", pose().bytes(), Layout{33, 40}},
        {"39 bones", pose(39).bytes(), std::nullopt},
        {"bone count 39", pose(40, 39).bytes(), std::nullopt},
        {"bone count 4095", pose(40, 4095).bytes(), Layout{27 + 512, 40}},
        {"bone count 4096", pose(40, 4096).bytes(), std::nullopt},
        {"a mask bit above the last bone", edited(pose(40, 44), [](Pose& p) { p.bones.push_back({44}); }).bytes(),
         std::nullopt},
        {"the last bone of 45", edited(pose(40, 45), [](Pose& p) { p.bones.push_back({44}); }).bytes(), Layout{33, 41}},
        {"no tag", wrong_tag, std::nullopt},
        {"no trailing count", first(pose().bytes(), pose().bytes().size() - 1), std::nullopt},
        {"tail of one block", edited(pose(), [](Pose& p) { p.tail = tail_of(1, 1); }).bytes(), Layout{33, 40}},
        {"tail of two blocks", edited(pose(), [](Pose& p) { p.tail = tail_of(2, 2); }).bytes(), Layout{33, 40}},
        {"tail of three blocks", edited(pose(), [](Pose& p) { p.tail = tail_of(3, 3); }).bytes(), Layout{33, 40}},
        {"tail of four blocks", edited(pose(), [](Pose& p) { p.tail = tail_of(4, 4); }).bytes(), std::nullopt},
        {"tail that miscounts", edited(pose(), [](Pose& p) { p.tail = tail_of(1, 2); }).bytes(), std::nullopt},
        {"tail without its mark", edited(pose(), [](Pose& p) { p.tail = tail_of(1, 1, 0x1C5D); }).bytes(),
         std::nullopt},
        {"tail of 20 bytes", edited(pose(), [](Pose& p) { p.tail = hex("00") + tail_of(1, 1); }).bytes(), std::nullopt},
        {"six trailing records", edited(pose(), [](Pose& p) { p.trailing = {0, 1, 2, 3, 4, 47}; }).bytes(),
         Layout{33, 40}},
        {"seven trailing records", edited(pose(), [](Pose& p) { p.trailing = {0, 1, 2, 3, 4, 5, 6}; }).bytes(),
         std::nullopt},
        {"a trailing record at the bone count", edited(pose(), [](Pose& p) { p.trailing = {48}; }).bytes(),
         std::nullopt},
        {"trailing records with a tail",
         edited(pose(),
                [](Pose& p) {
                    p.trailing = {7, 8};
                    p.tail = tail_of(3, 3);
                })
             .bytes(),
         Layout{33, 40}},
        {"a trailing record missing",
         [] {
             // Byte 33 + 240 = 273 is the trailing count, after 40 bones of 6 bytes. It now
             // announces two records while one follows.
             Bytes d = edited(pose(), [](Pose& p) { p.trailing = {1}; }).bytes();
             d[33 + 240] = std::byte{2};
             return d;
         }(),
         std::nullopt},
        {"1109 bytes", pose(176, 200).bytes(), Layout{52, 176}},
        {"1110 bytes", pose(176, 200).bytes() + hex("00"), std::nullopt},
        {"22 bytes", first(pose().bytes(), 22), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.datagram, false), c.layout);
    }
    // 52 + 176 * 6 + 1 = 1109. Without this check a change to the builder could move the two size
    // cases off the limit unnoticed.
    EXPECT_EQ(pose(176, 200).bytes().size(), 1109u);
}

TEST(CompactPose, CompressAndExpand) {
    struct Case {
        const char* name;
        Pose pose;
        bool compresses;
    } cases[] = {
        {"plain", pose(), true},
        {"flags on the first 40 bones",
         edited(pose(45, 48),
                [](Pose& p) {
                    // The short form has 40 flag bits, one for each of the first 40 bones present.
                    // A flag on a later bone has no place there, so the next case must not
                    // compress.
                    for (std::size_t j = 0; j < 40; ++j)
                        p.bones[j].flag = true;
                }),
         true},
        {"a flag on the 41st bone", edited(pose(45, 48), [](Pose& p) { p.bones[40].flag = true; }), false},
        {"A all ones", edited(pose(), [](Pose& p) { p.bones[3].a = 32767; }), false},
        {"B all ones", edited(pose(), [](Pose& p) { p.bones[3].b = 32767; }), false},
        {"C all ones", edited(pose(), [](Pose& p) { p.bones[39].c = 32767; }), false},
        {"largest components", edited(pose(), [](Pose& p) { p.bones[0] = {0, 3, 32766, 32766, 32766, true}; }), true},
        {"trailing records and a tail",
         edited(pose(),
                [](Pose& p) {
                    p.trailing = {1, 47};
                    p.tail = tail_of(2, 2);
                }),
         true},
        {"1109 bytes", pose(176, 200), true},
        {"not well formed", pose(39), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes full = c.pose.bytes();
        auto small = compress(full);
        ASSERT_EQ(small.has_value(), c.compresses);
        if (!small) continue;
        std::size_t n = c.pose.bones.size();
        // Each bone shrinks from 6 bytes to 4 and the flags add 5 bytes. With 40 bones that saves
        // 2 * 40 - 5 = 75 bytes.
        EXPECT_EQ(small->size(), full.size() - (2 * n - 5));
        EXPECT_EQ(std::to_integer<int>((*small)[0]), 0x81);
        // The short form keeps the header and mask lengths, so both forms report the same offset
        // and bone count.
        EXPECT_EQ(check(*small, true), check(full, false));

        auto back = expand(*small);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->a, 0x15u);
        EXPECT_EQ(back->b, 0x16u);
        // expand returns the two header numbers apart from the body, so the body is 9 bytes
        // shorter than the datagram that build_pose makes of them.
        ASSERT_EQ(back->body.size(), full.size() - 9);
        Bytes rebuilt = proto::build_pose(back->a, back->b, back->body);
        EXPECT_EQ(first(rebuilt, 27), first(full, 27));
        // Every bone comes back in its place with its selector and flag, its components within 16.
        Pose got = parse(rebuilt);
        EXPECT_EQ(got.count, c.pose.count);
        EXPECT_EQ(got.trailing, c.pose.trailing);
        EXPECT_EQ(got.tail, c.pose.tail);
        ASSERT_EQ(got.bones.size(), n);
        for (std::size_t j = 0; j < n; ++j) {
            const Bone &was = c.pose.bones[j], &now = got.bones[j];
            EXPECT_EQ(now.index, was.index);
            EXPECT_EQ(now.selector, was.selector);
            EXPECT_EQ(now.flag, was.flag);
            // The components are unsigned, so the smaller is taken from the larger; a plain
            // difference could wrap to a huge number.
            for (auto [x, y] : {std::pair{was.a, now.a}, {was.b, now.b}, {was.c, now.c}})
                EXPECT_LE(x > y ? x - y : y - x, 16u);
        }
    }
}

// The expected values fit 1022 even steps over 0 to 32766, about 32.06 apart. 1000 is 31.19 steps,
// is rounded to 31 and comes back as 993.9, so 994; 16 falls just under half a step and goes to 0.
TEST(CompactPose, ComponentsComeBackRounded) {
    struct Case {
        std::uint32_t sent, received;
    } cases[] = {{0, 0}, {16, 0}, {17, 32}, {1000, 994}, {16383, 16383}, {32750, 32766}, {32766, 32766}};
    Pose p = pose();
    // The same value goes into a, b and c, so a fault in just one of the three fields would show.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        p.bones[i] = {p.bones[i].index, 1, cases[i].sent, cases[i].sent, cases[i].sent, false};
    auto back = expand(compress(p.bytes()).value());
    ASSERT_TRUE(back.has_value());
    Pose got = parse(proto::build_pose(back->a, back->b, back->body));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].sent);
        EXPECT_EQ(got.bones[i].a, cases[i].received);
        EXPECT_EQ(got.bones[i].b, cases[i].received);
        EXPECT_EQ(got.bones[i].c, cases[i].received);
    }
}

TEST(CompactPose, ExpandRefuses) {
    Bytes full = pose().bytes();
    Bytes small = compress(full).value();
    auto with_packed = [&](std::size_t j, std::uint32_t bits) {
        Bytes d = small;
        // The packed bones follow the mask, which ends at 33, and the 5 flag bytes, with 4 bytes
        // each. The selector is in bits 0 and 1 and the three components have 10 bits each, from
        // bits 2, 12 and 22.
        std::size_t at = 33 + 5 + 4 * j;
        std::uint32_t p = 0;
        for (int i = 3; i >= 0; --i)
            p = p << 8 | std::to_integer<std::uint32_t>(d[at + i]);
        p |= bits;
        for (int i = 0; i < 4; ++i)
            d[at + i] = std::byte(p >> (8 * i) & 0xFF);
        return d;
    };
    Bytes too_long = small;
    // Byte 33 + 5 + 160 = 198 is the trailing count, the last byte of this datagram, so the record
    // it announces is absent.
    too_long[33 + 5 + 160] = std::byte{1};
    // One trailing record more than the largest pose: its full form would be 1117 bytes.
    Bytes at_limit = compress(pose(176, 200).bytes()).value();
    // The short datagram is just 770 bytes with its added record, so it must be the size after
    // expansion that is held to the limit.
    at_limit[52 + 5 + 704] = std::byte{1};
    at_limit = at_limit + hex("0000 c1c2c3c4c5c6");
    struct Case {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"a full pose", full},
        {"A' all ones", with_packed(0, 0x3FFu << 2)},
        {"B' all ones", with_packed(5, 0x3FFu << 12)},
        {"C' all ones", with_packed(39, 0x3FFu << 22)},
        {"a trailing count without its record", too_long},
        {"a full form over 1109 bytes", at_limit},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(expand(c.datagram).has_value());
    }
}

TEST(CompactPose, RoundTripsGeneratedPoses) {
    // The fixed seed yields the same poses on each run, so the i printed on a failure identifies
    // the pose again.
    std::mt19937 rng(11);
    int tried = 0;
    for (int i = 0; i < 2000; ++i) {
        Pose p;
        p.count = static_cast<std::uint16_t>(40 + rng() % 200);
        for (std::uint16_t bone = 0; bone < p.count; ++bone) {
            if (rng() % 4 == 0) continue;
            // The limit is on bones already present, not on the index: with gaps in the mask, the
            // 40th bone present can have an index well above 39.
            bool flag = p.bones.size() < 40 && rng() % 2;
            auto component = [&] { return static_cast<std::uint32_t>(rng() % 32767); };
            p.bones.push_back({bone, component() % 4, component(), component(), component(), flag});
        }
        for (int t = rng() % 7; t > 0; --t)
            p.trailing.push_back(static_cast<std::uint16_t>(rng() % p.count));
        if (std::size_t blocks = rng() % 4) p.tail = tail_of(blocks, static_cast<std::uint8_t>(blocks));
        Bytes full = p.bytes();
        // The generator can leave too few bones or go over the size limit. Such poses are refused
        // by design, so they are skipped here.
        if (p.bones.size() < 40 || full.size() > 1109) continue;
        ++tried;
        ASSERT_TRUE(check(full, false).has_value()) << i;
        auto small = compress(full);
        ASSERT_TRUE(small.has_value()) << i;
        auto back = expand(*small);
        ASSERT_TRUE(back.has_value()) << i;
        ASSERT_EQ(back->body.size(), full.size() - 9) << i;
        // Once rounded, a pose goes through both conversions unchanged.
        ASSERT_EQ(compress(proto::build_pose(back->a, back->b, back->body)), small) << i;
    }
    // Guards against the skip above discarding so many poses that the loop proves little.
    EXPECT_GT(tried, 700);
}

}  // namespace
}  // namespace norv_net::compact_pose
