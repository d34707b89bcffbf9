/*
 * Checks the wire records on their own: bundle hashes and byte counts, player key forms, the
 * limits on props and look variants, an impact's JSON and the error texts. Most tests walk a table
 * of inputs and expected results in one loop, and a trace names the row, so that a failure can be
 * tied to its case. The tests share only a NaN constant and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "proto/records.hpp"

namespace norv_net::proto {
namespace {

constexpr float nan32 = std::numeric_limits<float>::quiet_NaN();

// Digests computed once with python3's hashlib over the same framing: each
// piece behind its u64 little-endian length, files in path order.
TEST(Bundle, HashOfKnownBundles) {
    // The last two rows guard the length framing: without lengths both would feed "chatabcd" to
    // the hash, yet their digests must differ. In the second row Z.txt is listed last, though its
    // path comes first in byte order.
    struct Case {
        const char* what;
        Bundle bundle;
        const char* hash;
    } cases[] = {
        {"name only", Bundle::make("chat", {}, {}), "7345a10e01ca48fecdd8cbb32ba794a43b2eec882035b85df3462a40a8a2ee86"},
        {"scripts and files",
         Bundle::make("chat", {"client/main.lua", "client/ui.lua"},
                      {{"ui/index.html", "<p>hi</p>"}, {"client/main.lua", "print('a')\n"}, {"Z.txt", "\xc3\xa9"}}),
         "3a46a453d4148e971409674212cf7487c4bc26d4764f4e12a7fafce1d7955be5"},
        {"script ab, file c", Bundle::make("chat", {"ab"}, {{"c", "d"}}),
         "cc83a4e082152f23f957b77ed8996701c871b1ddfde6314323d8fdb3e4206286"},
        {"script a, file bc", Bundle::make("chat", {"a"}, {{"bc", "d"}}),
         "08de0a1b4b252d08e4e53beae133efd3f153f017ab109f2228ff4a6d6026b5c3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.bundle.hash, c.hash);
        // Recomputing from the bundle's parts must give the digest that make stored.
        EXPECT_EQ(Bundle::compute_hash(c.bundle.name, c.bundle.scripts, c.bundle.files), c.hash);
        EXPECT_EQ(c.bundle.resource_ref(), (ResourceRef{"chat", c.hash}));
    }
}

TEST(Bundle, TotalBytesCountsFilesOnly) {
    EXPECT_EQ(Bundle::make("long resource name", {"a.lua", "b.lua"}, {}).total_bytes(), 0u);
    // The sum is a.lua (5), its content 12345 (5) and ui/i.html (9) with empty content. The
    // resource name and the script list add nothing, even though a.lua is listed there too.
    EXPECT_EQ(Bundle::make("x", {"a.lua"}, {{"a.lua", "12345"}, {"ui/i.html", ""}}).total_bytes(), 5u + 5u + 9u);
}

TEST(PlayerKeys, GuestAndShortForms) {
    // A guest key starts with exactly "guest:", in lower case and with the colon; nothing need
    // follow. The short form is the first eight characters for guests and others alike, and a
    // shorter key comes back whole.
    struct Case {
        std::string key;
        bool guest;
        std::string short_form;
    } cases[] = {
        {"", false, ""},
        {"gue", false, "gue"},
        {"guest", false, "guest"},
        {"guest:", true, "guest:"},
        {"guest:0123abcd", true, "guest:01"},
        {"Guest:0123", false, "Guest:01"},
        {"guesT:0123", false, "guesT:01"},
        {"guest;0123", false, "guest;01"},
        {std::string(64, 'a'), false, "aaaaaaaa"},
        // Cut after 8 characters, never inside one.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false,
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(is_guest_key(c.key), c.guest);
        EXPECT_EQ(short_key(c.key), c.short_form);
    }
}

TEST(Prop, Validity) {
    // The offset limit is on length, not per axis: (0.5, 0, 0.001) is about 0.500001 long and
    // fails although no axis exceeds 0.5. NaN compares false with every number, so a check of the
    // form "reject if greater" would let it through; the NaN rows catch that.
    struct Case {
        const char* what;
        Prop prop;
        bool valid;
    } cases[] = {
        {"bare", {1, 0, std::nullopt, std::nullopt}, true},
        {"model 0", {0, 0, std::nullopt, std::nullopt}, false},
        {"bone 4095", {1, 4095, std::nullopt, std::nullopt}, true},
        {"bone 4096", {1, 4096, std::nullopt, std::nullopt}, false},
        {"offset 0.5 long", {1, 0, Vec3{0.5f, 0, 0}, std::nullopt}, true},
        {"offset on one axis", {1, 0, Vec3{0, 0, -0.5f}, std::nullopt}, true},
        {"offset too long", {1, 0, Vec3{0.5f, 0, 0.001f}, std::nullopt}, false},
        {"offset NaN", {1, 0, Vec3{nan32, 0, 0}, std::nullopt}, false},
        {"angles at 180", {1, 0, std::nullopt, Vec3{180, -180, 0}}, true},
        {"angle past 180", {1, 0, std::nullopt, Vec3{0, 180.0001f, 0}}, false},
        {"angle NaN", {1, 0, std::nullopt, Vec3{0, 0, nan32}}, false},
        {"angle infinite", {1, 0, std::nullopt, Vec3{-std::numeric_limits<float>::infinity(), 0, 0}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.prop.is_valid(), c.valid);
    }
}

TEST(LookVariants, Validate) {
    // Items 1 to 33 are all worn and all have variant 1, so the number of pairs is the only thing
    // that can fail. Without the last pair there are 32, which pass.
    std::vector<U32Pair> many(33);
    for (std::uint32_t i = 0; i < 33; ++i)
        many[i] = {i + 1, 1};
    std::vector<std::uint32_t> many_items(33);
    for (std::uint32_t i = 0; i < 33; ++i)
        many_items[i] = i + 1;
    // Bad pairs or a model of 0 reject the whole value. A preset of 0 is only cleared, and so is a
    // knocked_off list with a 0, a worn item or more than one entry. If no pairs, preset or
    // knocked_off remain after that, the result is nullopt too: preset 0 with knocked_off {0} ends
    // as nothing, while preset 0 with one good pair keeps the pair.
    struct Case {
        const char* what;
        LookVariants looks;
        std::vector<std::uint32_t> items;
        std::optional<LookVariants> result;
    } cases[] = {
        {"pairs sorted",
         {1, {{9, 1}, {3, 4}}, std::nullopt, {}},
         {3, 9},
         LookVariants{1, {{3, 4}, {9, 1}}, std::nullopt, {}}},
        {"two variants of one item", {1, {{5, 1}, {5, 2}}, std::nullopt, {}}, {5}, std::nullopt},
        {"33 pairs", {1, many, std::nullopt, {}}, many_items, std::nullopt},
        {"32 pairs",
         {1, std::vector(many.begin(), many.end() - 1), std::nullopt, {}},
         many_items,
         LookVariants{1, std::vector(many.begin(), many.end() - 1), std::nullopt, {}}},
        {"item not worn", {1, {{4, 1}}, std::nullopt, {}}, {3}, std::nullopt},
        {"item 0", {1, {{0, 1}}, std::nullopt, {}}, {0}, std::nullopt},
        {"variant 0", {1, {{3, 0}}, std::nullopt, {}}, {3}, std::nullopt},
        {"model 0", {0, {{3, 1}}, std::nullopt, {}}, {3}, std::nullopt},
        {"preset alone", {1, {}, 6, {}}, {}, LookVariants{1, {}, 6, {}}},
        {"preset 0 and nothing else", {1, {}, 0, {}}, {}, std::nullopt},
        {"preset 0 with pairs", {1, {{3, 1}}, 0, {}}, {3}, LookVariants{1, {{3, 1}}, std::nullopt, {}}},
        {"knocked off, not worn", {1, {}, std::nullopt, {7}}, {3}, LookVariants{1, {}, std::nullopt, {7}}},
        {"knocked off, worn", {1, {}, std::nullopt, {7}}, {7}, std::nullopt},
        {"knocked off worn, with pairs",
         {1, {{7, 2}}, std::nullopt, {7}},
         {7},
         LookVariants{1, {{7, 2}}, std::nullopt, {}}},
        {"knocked off 0", {1, {{3, 1}}, std::nullopt, {0}}, {3}, LookVariants{1, {{3, 1}}, std::nullopt, {}}},
        {"two knocked off", {1, {{3, 1}}, std::nullopt, {7, 8}}, {3}, LookVariants{1, {{3, 1}}, std::nullopt, {}}},
        {"preset 0, knocked off emptied", {1, {}, 0, {0}}, {}, std::nullopt},
        {"nothing at all", {1, {}, std::nullopt, {}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_look_variants(c.looks, c.items), c.result);
    }
}

TEST(Impact, ValueTreeMatchesItsText) {
    Impact hit{{ImpactTarget::Object{7}}, ImpactKind::Explosion, -5, 9, 31086, {0.1f, 2.5f, nan32}, {0, 0, -1}, true};
    // The tree must hold the double 0.1, not the widened float 0.10000000149011612, and null in
    // place of NaN.
    JsonValue expected = JsonValue::Object{
        {"target", JsonValue::Object{{"object", JsonValue(7u)}}},
        {"kind", "explosion"},
        {"damage", JsonValue(-5)},
        {"weapon", JsonValue(9u)},
        {"bone", JsonValue(31086)},
        {"at", JsonValue::Array{0.1, 2.5, nullptr}},
        {"impulse", JsonValue::Array{0.0, 0.0, -1.0}},
        {"ragdoll", true},
    };
    EXPECT_EQ(hit.to_value(), expected);
    // The record can become text through the value tree or directly. Comparing both texts keeps
    // the two routes in step when a field is added or reordered.
    JsonWriter from_tree, from_record;
    from_tree.value(hit.to_value());
    write_json(from_record, hit);
    EXPECT_EQ(std::move(from_tree).take(), std::move(from_record).take());
}

TEST(NetError, TextForms) {
    // The io detail stands bare and the socket detail follows a sentence of its own; the other
    // kinds put a name and a colon in front. That prefix stays even when the detail is empty, as
    // in "tls: ".
    struct Case {
        NetError error;
        const char* text;
    } cases[] = {
        {NetError::io("tavo-server.key: it is there but can't be read"),
         "tavo-server.key: it is there but can't be read"},
        {NetError::socket("Address in use (os error 98)"),
         "This system's network refused Tavo's socket: Address in use (os error 98)"},
        {NetError::tls(""), "tls: "},
        {NetError::key("could not make a key"), "key: could not make a key"},
        {NetError::protocol("a message of 2000000 bytes"), "protocol: a message of 2000000 bytes"},
        {NetError::refused("the server is full"), "refused: the server is full"},
        {NetError::message("missing field `key` at line 1 column 30"),
         "message: missing field `key` at line 1 column 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

}  // namespace
}  // namespace norv_net::proto
