/*
 * Pins the wire format of the datagrams byte by byte: state samples with their tagged extensions,
 * the headed kinds 4, 5 and 6, the two-part payload, marks with their items, and thing motions as
 * text. Fixtures written by hand in hex are compared with what the encoders write and what the
 * decoders accept, at and just beyond each length limit. Generated values then go through encoding
 * and decoding with fixed seeds, so a failure comes back on the next run.
 */
#include "proto/datagram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "proto/datagram_fixtures.hpp"

namespace norv_net::proto {
namespace {

using test::filled;
using test::hex;
using test::operator+;

// Every body field distinct, so a field at the wrong offset shows.
const char* const kBody =
    "01020304 05060708 090a0b0c 0000803f000000c00000003f 0000b442 0000803e 00004040000080400000a040"
    " feff 1800 1817161514131211 2100000000000000 ffffffffffffffff 00000040 000080bf ff"
    " 00000000000000000000803f 7f";

// The values that kBody spells out. Numbers are little-endian on the wire, so its first group
// 01020304 is the id 0x04030201.
StateFields golden_fields() {
    StateFields s;
    s.id = 0x04030201;
    s.seq = 0x08070605;
    s.word_b = 0x0C0B0A09;
    s.pos = {1.0f, -2.0f, 0.5f};
    s.heading = 90.0f;
    s.scalar_a = 0.25f;
    s.vector_a = {3.0f, 4.0f, 5.0f};
    s.vital = -2;
    s.flags = 0x0018;
    s.long_a = 0x1112131415161718;
    s.vehicle_key = 0x21;
    s.long_b = 0xFFFFFFFFFFFFFFFF;
    s.scalar_b = 2.0f;
    s.scalar_c = -1.0f;
    s.seat = -1;
    s.vector_b = {0.0f, 0.0f, 1.0f};
    s.byte_a = 0x7F;
    // From here on the fields are extensions, written after the 95 bytes of the body: -3 becomes
    // fdffffff.
    s.sp01 = -3;
    // The first two numbers travel as signed bytes in steps of 1/127 and the third as an unsigned
    // byte in steps of 1/255: 1.0, -64/127 and 1.0 give 7f, c0 and ff.
    s.di01 = Di01{1.0f, -64 / 127.0f, 1.0f, true};
    s.vl01 = Vl01{0x45, 3};
    s.ar01 = 1.5f;
    return s;
}

StateSample player(StateFields s) { return {StateSample::Player{std::move(s)}}; }
StateSample object(StateFields s) { return {StateSample::Object{std::move(s)}}; }

// Checks both directions against the same bytes, so an encoder and a decoder that share a mistake
// can't agree their way past it.
TEST(StateSample, GoldenBytes) {
    // An object neither writes nor reads SP01, so the number must be 0 for the decoded value to
    // equal this one.
    StateFields no_seat = golden_fields();
    no_seat.sp01 = 0;
    struct Case {
        const char* name;
        StateSample value;
        Bytes bytes;
    } cases[] = {
        {"player with every extension", player(golden_fields()),
         hex("01") + hex(kBody) + hex("53503031 fdffffff 44493031 7fc0ff01 564c3031 4503 41523031 0000c03f")},
        {"object: no seat extension", object(no_seat),
         hex("03") + hex(kBody) + hex("44493031 7fc0ff01 564c3031 4503 41523031 0000c03f")},
        {"echo",
         {EchoSample{{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}, std::byte{6}, std::byte{7},
                      std::byte{8}},
                     0x0102030405060708}},
         hex("02 0102030405060708 0807060504030201")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.encode(), c.bytes);
        EXPECT_EQ(StateSample::decode(c.bytes), c.value);
    }
}

// A state seated as driver in vehicle 0x21, so that every extension counts.
StateFields seated() {
    StateFields s;
    s.id = 7;
    s.pos = {10, 20, 30};
    // Bit 3 (0x08) is the seat flag that SP01 needs; the case with 0x10 alone shows the number
    // being skipped.
    s.flags = 0x0018;
    // -1 is the lowest seat that counts as seated; -128 stands for not seated in the cases below.
    s.seat = -1;
    s.vehicle_key = 0x21;
    return s;
}

// Fixes which flaws refuse a whole datagram, which are passed over and which end the reading with
// the fields so far kept.
TEST(StateSample, DecodeExtensions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Encodes a seated state after an edit. No extension is set, so the result is the bare 95
    // bytes, to which the cases append bytes of their own.
    auto body = [](std::uint8_t kind, std::function<void(StateFields&)> edit = {}) {
        StateFields s = seated();
        if (edit) edit(s);
        Bytes b = (kind == 1 ? player(s) : object(s)).encode();
        return b;
    };
    // Starts from the same seated state as body, so a case names just the fields that its bytes
    // change.
    auto expect = [](std::function<void(StateFields&)> edit) {
        StateFields s = seated();
        edit(s);
        return std::optional<StateFields>(s);
    };
    // This is the full body; the second case drops its last byte to get 94.
    const Bytes short_body = body(1);
    auto same = expect([](StateFields&) {});
    auto none = std::optional<StateFields>();
    auto ar01 = [&](float v) {
        Bytes b = hex("41523031 00000000");
        // Puts the float's raw bits in place, so NaN and infinity can be written. The copy is in
        // host order and matches the wire on a little-endian machine.
        std::memcpy(b.data() + 4, &v, 4);
        return b;
    };
    // One to three bytes left over are no tag and are ignored. A known tag with too few value
    // bytes refuses the datagram, DI01 even where its value would be skipped; SP01 in an object
    // merely ends the reading. An unknown tag also ends it, because its length can't be known, so
    // the AR01 behind it is not seen.
    struct Case {
        const char* name;
        std::uint8_t kind;
        Bytes datagram;
        std::optional<StateFields> want;
    } cases[] = {
        {"body only", 1, body(1), same},
        {"94 bytes", 1, Bytes(short_body.begin(), short_body.end() - 1), none},
        {"a tag in bytes 95 to 98 is no extension", 1, body(1) + hex("415230"), same},
        {"AR01 without its value", 1, body(1) + hex("41523031"), none},
        {"AR01 with 3 value bytes", 1, body(1) + hex("41523031 0000c0"), none},
        {"AR01", 1, body(1) + ar01(2.5f), expect([](StateFields& s) { s.ar01 = 2.5f; })},
        {"AR01 NaN reads as 0", 1, body(1) + ar01(nan), expect([](StateFields& s) { s.ar01 = 0.0f; })},
        {"AR01 infinite reads as 0", 1, body(1) + ar01(inf), expect([](StateFields& s) { s.ar01 = 0.0f; })},
        {"AR01 negative reads as 0", 1, body(1) + ar01(-2.5f), expect([](StateFields& s) { s.ar01 = 0.0f; })},
        {"an unknown tag ends the reading", 1, body(1) + hex("58583031") + ar01(1.0f), same},
        {"a tag twice: the later value", 1, body(1) + ar01(1.0f) + ar01(3.0f),
         expect([](StateFields& s) { s.ar01 = 3.0f; })},
        {"DI01", 1, body(1) + hex("44493031 80 7f 80 03"), expect([](StateFields& s) {
             // 80 is -128, which would be a little below -1 when divided by 127 and is held at
             // -1.0. The flag byte 03 reads as true.
             s.di01 = Di01{-1.0f, 1.0f, 128 / 255.0f, true};
         })},
        {"DI01 without a vehicle is skipped", 1,
         body(1, [](StateFields& s) { s.vehicle_key = 0; }) + hex("44493031 7f7fff01") + ar01(1.0f),
         expect([](StateFields& s) {
             // Without a vehicle the four value bytes are stepped over, and the AR01 after them is
             // still found.
             s.vehicle_key = 0;
             s.ar01 = 1.0f;
         })},
        {"DI01 short, even without a vehicle", 1,
         body(1, [](StateFields& s) { s.vehicle_key = 0; }) + hex("44493031 7f7fff"), none},
        {"SP01 of a seated player", 1, body(1) + hex("53503031 2a000000"), expect([](StateFields& s) { s.sp01 = 42; })},
        {"SP01 short for a seated player", 1, body(1) + hex("53503031 2a0000"), none},
        {"SP01 of a player not seated is skipped", 1,
         body(1, [](StateFields& s) { s.seat = -128; }) + hex("53503031 2a000000") + ar01(1.0f),
         expect([](StateFields& s) {
             // Skipping SP01 must also move past its four value bytes, which the AR01 that follows
             // proves.
             s.seat = -128;
             s.ar01 = 1.0f;
         })},
        {"SP01 without seat flag is skipped", 1,
         body(1, [](StateFields& s) { s.flags = 0x10; }) + hex("53503031 2a000000"),
         expect([](StateFields& s) { s.flags = 0x10; })},
        {"SP01 in an object is skipped", 3, body(3) + hex("53503031 2a000000") + ar01(1.0f),
         expect([](StateFields& s) { s.ar01 = 1.0f; })},
        {"SP01 short in an object ends the reading", 3, body(3) + hex("53503031 2a0000"), same},
        {"VL01", 1, body(1) + hex("564c3031 ff09"), expect([](StateFields& s) {
             // The first byte keeps its low seven bits, ff to 7f, and the second is capped at 5.
             s.vl01 = Vl01{0x7F, 5};
         })},
        {"VL01 short", 1, body(1) + hex("564c3031 ff"), none},
        {"a position not finite", 1, body(1, [&](StateFields& s) { s.pos[1] = nan; }), none},
        {"an object's heading not finite", 3, body(3, [&](StateFields& s) { s.heading = inf; }), none},
        {"a player's heading not finite", 1, body(1, [&](StateFields& s) { s.heading = -inf; }), none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = StateSample::decode(c.datagram);
        if (!c.want) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        // Player and object are different alternatives of the sample, so a decoder that mixes up
        // the kinds fails here even with equal fields.
        EXPECT_EQ(*got, c.kind == 1 ? player(*c.want) : object(*c.want));
    }
}

TEST(StateSample, NegativeZeroAmountReadsAsPositiveZero) {
    // 00000080 is the little-endian form of 0x80000000, the float -0.0.
    Bytes d = player(seated()).encode() + hex("41523031 00000080");
    auto got = StateSample::decode(d);
    ASSERT_TRUE(got.has_value());
    auto ar01 = std::get<StateSample::Player>(got->value).ar01;
    ASSERT_TRUE(ar01.has_value());
    // The sign bit has to be asked for, since -0.0 == 0.0 is true and a comparison would show
    // nothing.
    EXPECT_FALSE(std::signbit(*ar01));
}

// The unknown kinds are given 95 bytes, enough for a state or an echo, so only the kind byte can
// be the reason to refuse. 0x82 shows that the high bit is not masked off to make a 2.
TEST(StateSample, DecodeKinds) {
    struct Case {
        const char* name;
        Bytes datagram;
        bool decodes;
    } cases[] = {
        {"empty", {}, false},
        {"echo of 16 bytes", hex("02") + filled(15), false},
        {"echo of 17 bytes", hex("02") + filled(16), true},
        {"kind 0", hex("00") + filled(94), false},
        {"kind 4", hex("04") + filled(94), false},
        {"kind 0x82", hex("82") + filled(94), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StateSample::decode(c.datagram).has_value(), c.decodes);
    }
    // An echo is 1 + 8 + 8 = 17 bytes, and whatever follows is ignored.
    auto echo = StateSample::decode(hex("02 0102030405060708 0807060504030201 aabbcc"));
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(std::get<EchoSample>(echo->value).micros, 0x0102030405060708u);
}

// The encoder leaves out an extension that the decoder would skip and brings DI01 and VL01 into
// range. AR01 is the exception: it is written as given, even where it would be read as 0.
TEST(StateSample, EncodeWritesOnlyExtensionsThatReadBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        bool player;
        std::function<void(StateFields&)> edit;
        Bytes extensions;
    } cases[] = {
        {"none present", true, [](StateFields&) {}, {}},
        {"seat number", true, [](StateFields& s) { s.sp01 = 5; }, hex("53503031 05000000")},
        {"seat number 0", true, [](StateFields& s) { s.sp01 = 0; }, {}},
        {"seat number, not seated",
         true,
         [](StateFields& s) {
             // Seated takes three things at once: the seat flag, a seat of at least -1 and a
             // vehicle. This case and the next each take one away.
             s.sp01 = 5;
             s.seat = -128;
         },
         {}},
        {"seat number, no vehicle",
         true,
         [](StateFields& s) {
             s.sp01 = 5;
             s.vehicle_key = 0;
         },
         {}},
        {"seat number of an object", false, [](StateFields& s) { s.sp01 = 5; }, {}},
        {"DI01 clamped and rounded", true,
         [](StateFields& s) {
             // 2.0 is held at 1.0 and gives 127 = 7f, -1.0 gives -127 = 81, and 0.5 * 255 = 127.5
             // rounds to 128 = 80.
             s.di01 = Di01{2.0f, -1.0f, 0.5f, false};
         },
         hex("44493031 7f 81 80 00")},
        {"DI01 rounds half away from zero", true,
         [](StateFields& s) {
             // 0.5 * 127 = 63.5 becomes 64 = 40, and -63.5 becomes -64 = c0. Adding a half and
             // rounding down would give -63 = c1 instead.
             s.di01 = Di01{0.5f, -0.5f, 2.0f, true};
         },
         hex("44493031 40 c0 ff 01")},
        {"DI01 not finite", true,
         [&](StateFields& s) {
             // NaN passes through ordinary clamping comparisons unnoticed, so it needs its own
             // rule: it is written as 0.
             s.di01 = Di01{nan, -nan, nan, false};
         },
         hex("44493031 000000 00")},
        {"DI01 without a vehicle",
         true,
         [](StateFields& s) {
             s.di01 = Di01{1, 1, 1, true};
             s.vehicle_key = 0;
         },
         {}},
        {"VL01 masked and capped", true,
         [](StateFields& s) {
             // 0xC8 & 0x7F = 0x48, and 9 is capped at 5.
             s.vl01 = Vl01{0xC8, 9};
         },
         hex("564c3031 48 05")},
        {"AR01 as it is", true, [](StateFields& s) { s.ar01 = -2.5f; }, hex("41523031 000020c0")},
        {"all in order", true,
         [](StateFields& s) {
             // Set in the reverse of the wire order, to show that the order written is fixed.
             // AR01, VL01 and DI01 are written whenever present, even when all zero, unlike an
             // SP01 of 0.
             s.ar01 = 0.0f;
             s.vl01 = Vl01{1, 1};
             s.di01 = Di01{};
             s.sp01 = 1;
         },
         hex("53503031 01000000 44493031 00000000 564c3031 0101 41523031 00000000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateFields s = seated();
        c.edit(s);
        Bytes bytes = (c.player ? player(s) : object(s)).encode();
        // The next line starts 95 bytes in, which would be out of range for a shorter result.
        ASSERT_GE(bytes.size(), 95u);
        EXPECT_EQ(Bytes(bytes.begin() + 95, bytes.end()), c.extensions);
    }
}

// Values that survive the wire unchanged: extension values on their
// quantization grid and present only where they are read back.
StateSample random_state(std::mt19937& rng) {
    auto u32 = [&] { return static_cast<std::uint32_t>(rng()); };
    auto u64 = [&] { return static_cast<std::uint64_t>(rng()) << 32 | rng(); };
    auto coin = [&] { return rng() % 2 == 0; };
    // Finite values only, as a position or heading that is not finite makes the decoder refuse the
    // datagram.
    std::uniform_real_distribution<float> any(-1e6f, 1e6f);
    StateFields s;
    s.id = u32();
    s.seq = u32();
    s.word_b = u32();
    s.pos = {any(rng), any(rng), any(rng)};
    s.heading = any(rng);
    s.scalar_a = any(rng);
    s.vector_a = {any(rng), any(rng), any(rng)};
    s.vital = static_cast<std::int16_t>(u32());
    s.flags = static_cast<std::uint16_t>(u32());
    s.long_a = u64();
    // A random 64-bit number is hardly ever 0, so half the states are given 0 outright to cover
    // those without a vehicle.
    s.vehicle_key = coin() ? 0 : u64();
    s.long_b = u64();
    s.scalar_b = any(rng);
    s.scalar_c = any(rng);
    // Half the seats are -1; the others are any signed byte, so that states not seated turn up as
    // well.
    s.seat = static_cast<std::int8_t>(coin() ? -1 : u32());
    s.vector_b = {any(rng), any(rng), any(rng)};
    s.byte_a = static_cast<std::uint8_t>(u32());
    bool is_player = coin();
    // Repeats the decoder's condition for SP01. Set in any other state, the number would be lost
    // on the wire and the comparison would fail.
    if (is_player && (s.flags & 8) && s.seat >= -1 && s.vehicle_key != 0) s.sp01 = static_cast<std::int32_t>(u32());
    if (s.vehicle_key != 0 && coin()) {
        // rng() % 255 is 0 to 254, so the axis runs from -127 to 127. -128 is left out because it
        // reads as -1.0, which is written back as -127.
        auto axis = [&] { return static_cast<int>(rng() % 255) - 127; };
        s.di01 = Di01{axis() / 127.0f, axis() / 127.0f, (rng() % 256) / 255.0f, coin()};
    }
    // Stays within seven bits and a cap of 5, so masking and capping change nothing.
    if (coin()) s.vl01 = Vl01{static_cast<std::uint8_t>(rng() % 128), static_cast<std::uint8_t>(rng() % 6)};
    // Never negative, because a negative amount reads as 0.
    if (coin()) s.ar01 = std::uniform_real_distribution<float>(0, 1e4f)(rng);
    return is_player ? player(s) : object(s);
}

// Encoding the decoded value again must give the same bytes, so each of these values has one form
// on the wire. The index is printed to find the failing value again.
TEST(StateSample, RoundTripsGeneratedValues) {
    std::mt19937 rng(20261219);
    for (int i = 0; i < 5000; ++i) {
        StateSample value = random_state(rng);
        Bytes bytes = value.encode();
        auto back = StateSample::decode(bytes);
        ASSERT_TRUE(back.has_value()) << i;
        ASSERT_EQ(*back, value) << i;
        ASSERT_EQ(back->encode(), bytes) << i;
    }
}

// The three kinds share a header of 9 bytes, the kind and two 32-bit numbers. That leaves up to
// 1100 bytes of payload for kinds 4 and 6 and up to 400 for kind 5.
TEST(HeadedDatagrams, SplitByKindAndLength) {
    // The size must be at least 1, since the first byte is overwritten with the kind.
    auto datagram = [](std::uint8_t kind, std::size_t size) {
        Bytes d = filled(size, 0xEE);
        d[0] = std::byte{kind};
        return d;
    };
    struct Case {
        const char* name;
        // Reduced to a bool so that the three split functions fit in one table.
        std::function<bool(ByteView)> split;
        std::uint8_t kind;
        std::size_t size;
        bool ok;
    } cases[] = {
        {"pose of 8", [](ByteView d) { return split_pose(d).has_value(); }, 4, 8, false},
        {"pose of 9", [](ByteView d) { return split_pose(d).has_value(); }, 4, 9, true},
        {"pose of 1109", [](ByteView d) { return split_pose(d).has_value(); }, 4, 1109, true},
        {"pose of 1110", [](ByteView d) { return split_pose(d).has_value(); }, 4, 1110, false},
        {"pose of kind 5", [](ByteView d) { return split_pose(d).has_value(); }, 5, 100, false},
        {"relay of 8", [](ByteView d) { return split_relay(d).has_value(); }, 5, 8, false},
        {"relay of 9", [](ByteView d) { return split_relay(d).has_value(); }, 5, 9, true},
        {"relay of 409", [](ByteView d) { return split_relay(d).has_value(); }, 5, 409, true},
        {"relay of 410", [](ByteView d) { return split_relay(d).has_value(); }, 5, 410, false},
        {"relay of kind 6", [](ByteView d) { return split_relay(d).has_value(); }, 6, 100, false},
        {"kind 6 of 8", [](ByteView d) { return split_kind6(d).has_value(); }, 6, 8, false},
        {"kind 6 of 1109", [](ByteView d) { return split_kind6(d).has_value(); }, 6, 1109, true},
        {"kind 6 of 1110", [](ByteView d) { return split_kind6(d).has_value(); }, 6, 1110, false},
        {"kind 6 of kind 4", [](ByteView d) { return split_kind6(d).has_value(); }, 4, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.split(datagram(c.kind, c.size)), c.ok);
    }
    // With no bytes at all there is no kind to look at, so the length has to be checked first.
    EXPECT_TRUE(split_pose({}) == std::nullopt);
}

TEST(HeadedDatagrams, BuildAndSplitAgree) {
    Bytes payload = hex("aabbcc");
    // All four bytes of both numbers differ, which shows a wrong byte order or a swap of the two.
    Bytes pose = build_pose(0x01020304, 0xA0B0C0D0, payload);
    EXPECT_EQ(pose, hex("04 04030201 d0c0b0a0 aabbcc"));
    auto p = split_pose(pose);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->a, 0x01020304u);
    EXPECT_EQ(p->b, 0xA0B0C0D0u);
    EXPECT_EQ(Bytes(p->body.begin(), p->body.end()), payload);

    // An empty payload is allowed; the result is the bare header of 9 bytes, the shortest that
    // split_relay takes.
    Bytes relay = relay_datagram(9, 10, {});
    EXPECT_EQ(relay, hex("05 09000000 0a000000"));
    auto r = split_relay(relay);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->a, 9u);
    EXPECT_EQ(r->b, 10u);
    EXPECT_TRUE(r->payload.empty());

    // Written by hand, so the split is checked against the bytes themselves: 2a is 42.
    Bytes kind6 = hex("06 2a000000 01000000 ff");
    auto k = split_kind6(kind6);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->object, 42u);
    EXPECT_EQ(k->b, 1u);
    EXPECT_EQ(Bytes(k->payload.begin(), k->payload.end()), hex("ff"));
}

// The two-part form has 'a' at byte 0 and 'b' at byte 161. The first part is bytes 0 to 160 with
// its marker; the second starts at 162, after the 'b', and is 1 to 180 bytes long.
TEST(PairDatagram, SplitsOnlyTheTwoPartForm) {
    // Sets each marker only where the payload is long enough to hold it.
    auto payload = [](std::size_t size, char first = 'a', char second = 'b') {
        Bytes p = filled(size, 0x11);
        if (size > 0) p[0] = std::byte(first);
        if (size > 161) p[161] = std::byte(second);
        return p;
    };
    struct Case {
        const char* name;
        Bytes payload;
        std::size_t second_size;  // 0: not two-part
    } cases[] = {
        {"162 bytes", payload(162), 0},
        {"163 bytes", payload(163), 1},
        {"342 bytes", payload(342), 180},
        {"343 bytes", payload(343), 0},
        {"no a", payload(200, 'x'), 0},
        {"no b", payload(200, 'a', 'x'), 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = split_pair(c.payload);
        ASSERT_EQ(pair.has_value(), c.second_size != 0);
        if (!pair) continue;
        EXPECT_EQ(pair->first.size(), 161u);
        // Comparing addresses shows that the parts are views into the payload and not copies, so
        // the payload must outlive them.
        EXPECT_EQ(pair->first.data(), c.payload.data());
        EXPECT_EQ(pair->second.size(), c.second_size);
        EXPECT_EQ(pair->second.data(), c.payload.data() + 162);
    }
    // What a receiver without wideband voice gets: 9 + 161 bytes.
    Bytes whole = payload(342);
    auto pair = split_pair(whole);
    ASSERT_TRUE(pair.has_value());
    // The header of 9 bytes and the first part, marker included, make 170.
    EXPECT_EQ(relay_datagram(1, 2, pair->first).size(), 170u);
}

// Kind 7, sub-kind 1, subject 10, carried 11, flags 02 and 16 bytes of data, 27 in all. The last
// four data bytes are 0x0036ee80 = 3600000 in little-endian order.
const char* const kMarkFixed = "07 01 0a000000 0b000000 02 000102030405060708090a0b 80ee3600";

TEST(MarkDatagram, Parse) {
    Bytes fixed = hex(kMarkFixed);
    ASSERT_EQ(fixed.size(), 27u);
    auto m = parse_mark(fixed);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->sub_kind, 1);
    EXPECT_EQ(m->subject, 10u);
    EXPECT_EQ(m->carried, 11u);
    EXPECT_EQ(m->flags, 2);
    EXPECT_EQ(Bytes(m->data.begin(), m->data.end()), hex("000102030405060708090a0b 80ee3600"));

    auto with_kind = [&](std::uint8_t kind, std::uint8_t sub_kind, Bytes extra = {}) {
        Bytes d = fixed + extra;
        d[0] = std::byte{kind};
        d[1] = std::byte{sub_kind};
        return d;
    };
    // A mark is 27 to 64 bytes long, which leaves at most 37 for items. Sub-kinds 0 and 1 are
    // known.
    struct Case {
        const char* name;
        Bytes datagram;
        bool ok;
    } cases[] = {
        {"26 bytes", Bytes(fixed.begin(), fixed.end() - 1), false},
        {"27 bytes", fixed, true},
        {"64 bytes", fixed + filled(37), true},
        {"65 bytes", fixed + filled(38), false},
        {"sub-kind 0", with_kind(7, 0), true},
        {"sub-kind 2", with_kind(7, 2), false},
        {"kind 6", with_kind(6, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_mark(c.datagram).has_value(), c.ok);
    }
}

// The last four data bytes are a duration only when bit 1 of the flags is set; then 3600000 is the
// most allowed. 0xFD sets every other bit, and 0x03 shows that a further bit does not lift the
// limit.
TEST(MarkDatagram, DurationOfAtMostAnHour) {
    struct Case {
        std::uint8_t flags;
        const char* last_four;
        bool allowed;
    } cases[] = {
        {0x02, "80ee3600", true},   // 3600000
        {0x02, "81ee3600", false},  // 3600001
        {0xFD, "ffffffff", true},   // not a duration without bit 1
        {0x03, "ffffffff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_four);
        Bytes d = hex("07 00 00000000 00000000 00 000000000000000000000000") + hex(c.last_four);
        // The flags are at offset 10: one byte of kind, one of sub-kind and two numbers of four
        // bytes come before them.
        d[10] = std::byte{c.flags};
        auto m = parse_mark(d);
        // A duration that is too long still parses. Whoever uses the mark has to ask
        // duration_allowed.
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->duration_allowed(), c.allowed);
    }
}

// Items follow the 27 fixed bytes, each as a type, a length and that many bytes. The search steps
// over other types by their length and wants type 1 with a length of exactly 8; an item that runs
// past the end gives nothing.
TEST(MarkDatagram, FindItem) {
    Bytes fixed = hex(kMarkFixed);
    std::optional<Bytes> none;
    struct Case {
        const char* name;
        Bytes items;
        std::optional<Bytes> item;
    } cases[] = {
        {"no items", {}, none},
        {"one byte left", hex("01"), none},
        {"type 1", hex("01 08 0102030405060708"), hex("0102030405060708")},
        {"type 1 of length 4", hex("01 04 01020304"), none},
        {"type 1 running past the end", hex("01 08 01020304050607"), none},
        {"another type first", hex("02 01 ff 01 08 1112131415161718"), hex("1112131415161718")},
        {"an empty item first", hex("03 00 01 08 1112131415161718"), hex("1112131415161718")},
        {"another type only", hex("02 03 aabbcc"), none},
        {"another type running past the end", hex("02 09 aabbcc"), none},
        {"a stray byte after an item", hex("02 01 ff 01"), none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = find_mark_item(fixed + c.items);
        ASSERT_EQ(got.has_value(), c.item.has_value());
        if (got) {
            EXPECT_EQ(Bytes(got->begin(), got->end()), *c.item);
        }
    }
    Bytes refused = fixed + hex("01 08 0102030405060708");
    // The item itself is sound, but sub-kind 2 makes the mark as a whole refused, so nothing may
    // be found in it.
    refused[1] = std::byte{2};
    EXPECT_FALSE(find_mark_item(refused).has_value());
}

TEST(MarkDatagram, Build) {
    std::array<std::byte, 16> data;
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::byte(i);
    // Overwrites the last four bytes with 3600000 in little-endian order, to match the data in
    // kMarkFixed.
    data[12] = std::byte{0x80};
    data[13] = std::byte{0xee};
    data[14] = std::byte{0x36};
    data[15] = std::byte{0x00};
    EXPECT_EQ(build_mark(1, 10, 11, data, 2), hex(kMarkFixed));
    // The last two arguments become one item of type 1: two 32-bit little-endian numbers, 8 bytes
    // together.
    Bytes with_item = build_mark_with_item(1, 10, 11, data, 2, 0x21, 0x01020304);
    EXPECT_EQ(with_item, hex(kMarkFixed) + hex("01 08 21000000 04030201"));
    auto item = find_mark_item(with_item);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(Bytes(item->begin(), item->end()), hex("21000000 04030201"));
}

TEST(ThingMotionDatagram, Build) {
    // Compares the exact text: the prefix, the order of the keys, no blanks, and a decimal point
    // even in whole coordinates, as in 0.0.
    EXPECT_EQ(text_of(thing_motion_datagram({1, 2, 3, {0.0f, -0.5f, 1.5f}})),
              R"(TH1:{"id":1,"rev":2,"seq":3,"pos":[0.0,-0.5,1.5]})");
}

// Reading is looser than writing: keys may come in any order, unknown ones are ignored, whole
// numbers do for coordinates and blanks may follow.
TEST(ThingMotionDatagram, Read) {
    const std::string motion = R"(TH1:{"id":1,"rev":2,"seq":3,"pos":[0,0,1.5]})";
    const ThingMotion want{1, 2, 3, {0.0f, 0.0f, 1.5f}};
    // The size must not be below the motion's own length, or the unsigned subtraction would wrap
    // round. Blanks after the JSON leave it valid, so the limit of 192 bytes alone decides between
    // the two padded cases.
    auto padded = [&](std::size_t size) { return motion + std::string(size - motion.size(), ' '); };
    struct Case {
        const char* name;
        std::string datagram;
        std::optional<ThingMotion> motion;
    } cases[] = {
        {"a motion", motion, want},
        {"keys a game added", R"(TH1:{"pos":[0,0,1.5],"id":1,"x":[],"rev":2,"seq":3})", want},
        {"192 bytes", padded(192), want},
        {"193 bytes", padded(193), std::nullopt},
        {"another prefix", R"(TH2:{"id":1,"rev":2,"seq":3,"pos":[0,0,1.5]})", std::nullopt},
        {"the prefix alone", "TH1:", std::nullopt},
        {"too short for the prefix", "TH1", std::nullopt},
        {"a position too large for a float", R"(TH1:{"id":1,"rev":2,"seq":3,"pos":[0,1e39,0]})", std::nullopt},
        {"two coordinates", R"(TH1:{"id":1,"rev":2,"seq":3,"pos":[0,0]})", std::nullopt},
        {"a state datagram", std::string(95, '\x01'), std::nullopt},
    };
    // 1e39 is a valid JSON number but lies beyond the largest float, about 3.4e38, so the reader
    // must refuse it and not pass on an infinity.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_thing_motion_datagram(bytes_of(c.datagram)), c.motion);
    }
}

TEST(ThingMotionDatagram, RoundTripsGeneratedMotions) {
    // A 64-bit generator, so id and rev get numbers of up to 20 digits and the text comes near its
    // greatest length.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<float> coordinate(-1e5f, 1e5f);
    for (int i = 0; i < 2000; ++i) {
        ThingMotion m{
            rng(), rng(), static_cast<std::uint32_t>(rng()), {coordinate(rng), coordinate(rng), coordinate(rng)}};
        Bytes d = thing_motion_datagram(m);
        // The reader takes at most 192 bytes, so a longer text could be built but never read.
        ASSERT_LT(d.size(), 193u);
        // Equality is exact, so the text must carry enough digits to give back the very same
        // float.
        ASSERT_EQ(read_thing_motion_datagram(d), m) << text_of(d);
    }
}

}  // namespace
}  // namespace norv_net::proto
