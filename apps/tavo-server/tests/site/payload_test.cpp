/*
 * Pins down the signed JSON envelopes sent to the server list, both the listing and the gone
 * notice. Most tests build a ListingInfo, seal it with a fixed key and pass the envelope to open,
 * which checks the signature and parses the inner payload for the lookups in member and
 * players_of. The golden tests fix the exact text, while the others fix the rules for shortening
 * the player names and for when "player_count" appears. A seeded random test then holds those
 * rules against names that grow greatly when escaped.
 */
#include "site/payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/hex.hpp"
#include "proto/json_read.hpp"

namespace tavo::site {
namespace {

namespace proto = norv_net::proto;
using Names = std::vector<std::string>;

// A key with a published seed and public key, so that the signature of a payload is known in advance.
norv_net::IdentityKey fixed_key() {
    // Both halves are filled in by hand, so the seed and the public key have to be changed
    // together, along with the key text in the golden payloads.
    norv_net::IdentityKey key;
    auto seed = norv_net::unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto pub = norv_net::unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    std::copy(seed->begin(), seed->end(), key.seed.begin());
    std::copy(pub->begin(), pub->end(), key.public_key.begin());
    return key;
}

// The quotes, the tab and the é show three treatments in the golden text: a backslash escape, a
// short escape and plain UTF-8. The address and player_count are left unset, so a test adds them
// where it needs them.
proto::ListingInfo listing(Names players = {}) {
    proto::ListingInfo info;
    info.name = "Ann's \"place\"";
    info.description = "tab\there/é";
    info.tags = {"race", "pvp"};
    info.port = 30120;
    info.players = std::move(players);
    info.max_players = 32;
    info.fingerprint = std::string(64, 'a');
    info.version = 11;
    return info;
}

// The payload is kept as text beside its parsed members because the signature is over the exact
// bytes, which parsing would lose.
struct Opened {
    std::string payload;
    std::string sig;
    proto::JsonValue::Object members;  // of the payload
};

std::string text_of(const proto::JsonValue& v) { return std::get<std::string>(v.value); }

// The envelope's two members, its payload read, and the signature checked against the payload sent.
Opened open(const std::string& envelope, const norv_net::IdentityKey& key) {
    Opened out;
    auto read = proto::read_json(envelope);
    EXPECT_TRUE(read.ok()) << envelope;
    if (!read) return out;
    auto& members = std::get<proto::JsonValue::Object>(read->value);
    EXPECT_EQ(members.size(), 2u);
    EXPECT_EQ(members.at(0).first, "payload");
    EXPECT_EQ(members.at(1).first, "sig");
    out.payload = text_of(members.at(0).second);
    out.sig = text_of(members.at(1).second);
    // Checked against the unescaped payload, the same bytes a receiver has after reading the
    // envelope.
    EXPECT_TRUE(norv_net::identity::verify_hex(norv_net::identity::public_hex(key), norv_net::bytes_of(out.payload),
                                               out.sig));
    auto payload = proto::read_json(out.payload);
    EXPECT_TRUE(payload.ok()) << out.payload;
    // If the payload cannot be read, the members stay empty and each later lookup finds nothing.
    if (payload) out.members = std::get<proto::JsonValue::Object>(payload->value);
    return out;
}

// Returns null for an absent member, which differs from a member present with the JSON value null,
// such as an unset address. The pointer leads into `opened`, so the caller must keep that object
// alive while using it.
const proto::JsonValue* member(const Opened& opened, std::string_view key) {
    for (const auto& [k, v] : opened.members)
        if (k == key) return &v;
    return nullptr;
}

Names players_of(const Opened& opened) {
    Names names;
    // Requires a "players" array in the payload; a listing without names still has an empty one.
    for (const auto& v : std::get<proto::JsonValue::Array>(member(opened, "players")->value))
        names.push_back(text_of(v));
    return names;
}

TEST(Payload, TheGoldenEnvelope) {
    const auto key = fixed_key();
    auto info = listing({"Bo\\b", "Cy\x01"});
    // Higher than the two names and below the limit of 32, so it is written as given.
    info.player_count = 5;
    auto sealed = write_listing(key, info, 1767225600);
    ASSERT_TRUE(sealed.ok());
    const std::string payload =
        R"({"name":"Ann's \"place\"","description":"tab\there/é","tags":["race","pvp"],"address":null,)"
        R"("port":30120,"players":["Bo\\b","Cy\u0001"],"player_count":5,"max_players":32,)"
        R"("fingerprint":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","version":11,)"
        R"("key":"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a","time":1767225600})";
    // The same payload escaped once more, as it stands inside a JSON string: a quote in the name
    // is \" in the payload and \\\" in the envelope.
    const std::string escaped =
        R"({\"name\":\"Ann's \\\"place\\\"\",\"description\":\"tab\\there/é\",\"tags\":[\"race\",\"pvp\"],)"
        R"(\"address\":null,\"port\":30120,\"players\":[\"Bo\\\\b\",\"Cy\\u0001\"],\"player_count\":5,)"
        R"(\"max_players\":32,\"fingerprint\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",)"
        R"(\"version\":11,\"key\":\"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a\",)"
        R"(\"time\":1767225600})";
    // Comparing whole envelopes works only because signing the same bytes with the same key gives
    // the same signature each time.
    const std::string sig = norv_net::identity::sign_hex(key, norv_net::bytes_of(payload));
    EXPECT_EQ(*sealed, R"({"payload":")" + escaped + R"(","sig":")" + sig + R"("})");
    EXPECT_EQ(open(*sealed, key).payload, payload);
    EXPECT_EQ(sig.size(), 128u);

    info.address = "play.example:30120";
    // Held in a variable because the pointers from member lead into it. A time of 0 must be
    // written as a number, not left out.
    auto addressed = open(*write_listing(key, info, 0), key);
    EXPECT_EQ(text_of(*member(addressed, "address")), "play.example:30120");
    EXPECT_EQ(std::get<std::uint64_t>(member(addressed, "time")->value), 0u);
}

TEST(Payload, TheGoneNotice) {
    const auto key = fixed_key();
    auto opened = open(write_gone(key, 1767225600), key);
    EXPECT_EQ(opened.payload,
              R"({"gone":true,"key":"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",)"
              R"("time":1767225600})");
}

TEST(Payload, NamesAndTheAdvertisedCount) {
    const auto key = fixed_key();
    auto names = [](std::size_t n) {
        Names out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back("p" + std::to_string(i));
        return out;
    };
    struct Case {
        const char* what;
        std::size_t names;
        std::optional<std::uint32_t> total;
        std::uint32_t max;
        std::size_t listed;
        std::optional<std::uint64_t> count;
    };
    // The count is written when it says more than the names do and can be true. With 10 names, a
    // total of 40 and a limit of 32 it is lowered to 32; a total of 4 is below the names, and 40
    // names exceed the limit, so neither gives a count. The 300 names are cut to 256, so 300
    // appears although no total was set.
    const Case cases[] = {
        {"300 names: the first 256 and the count", 300, std::nullopt, 500, 256, 300},
        {"a total within the limit", 10, 40, 32, 10, 32},
        {"more names than the limit: no count", 40, std::nullopt, 32, 40, std::nullopt},
        {"a total below the names: no count", 10, 4, 32, 10, std::nullopt},
        {"no names", 0, std::nullopt, 32, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto info = listing(names(c.names));
        info.player_count = c.total;
        info.max_players = c.max;
        auto opened = open(*write_listing(key, info, 1), key);
        Names listed = players_of(opened);
        // The names are numbered, so equality proves that the first ones were kept, in order.
        EXPECT_EQ(listed, names(c.listed));
        const proto::JsonValue* count = member(opened, "player_count");
        ASSERT_EQ(count != nullptr, c.count.has_value());
        if (count) EXPECT_EQ(std::get<std::uint64_t>(count->value), *c.count);
    }
}

TEST(Payload, TextThatIsNotUtf8IsAWritingFailure) {
    // The byte 0xff cannot occur in UTF-8. One such name fails the whole listing instead of being
    // skipped or replaced.
    auto sealed = write_listing(fixed_key(), listing({"ok", "\xff"}), 1);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().kind, norv_net::NetError::Kind::Message);
}

// Random names full of what escapes to many bytes: the envelope always fits
// unless no name is left, its signature always holds, and the names it keeps
// are the first ones given, counted in "player_count".
TEST(Payload, CutNamesAlwaysFitAndAreSignedAnew) {
    const auto key = fixed_key();
    // A fixed seed repeats the same rounds on each run with the same standard library, so a
    // failing round number can be tried again.
    std::mt19937 random(72);
    const std::string pieces[] = {"\"", "\\", "\x01", "\x1f", "\n", "a", "é", "水", "/"};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        auto info = listing();
        // Above the largest possible 300 names, so the limit never suppresses the count and only
        // the cutting decides whether it appears.
        info.max_players = 1000;
        const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 300)(random);
        // Drawn once per round, which gives some rounds many short names and others long ones.
        const std::size_t longest = std::uniform_int_distribution<std::size_t>(1, 400)(random);
        for (std::size_t i = 0; i < count; ++i) {
            std::string name;
            const std::size_t length = std::uniform_int_distribution<std::size_t>(0, longest)(random);
            for (std::size_t j = 0; j < length; ++j)
                name += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
            info.players.push_back(std::move(name));
        }
        // Once in a while a description alone outgrows the envelope.
        if (round % 15 == 0) info.description = std::string(40000, '"');
        auto sealed = write_listing(key, info, 2);
        ASSERT_TRUE(sealed.ok());
        auto opened = open(*sealed, key);
        Names listed = players_of(opened);
        // An envelope over the limit is accepted only with no names left: cutting names is the one
        // way to shrink it, and a huge description stays whole.
        EXPECT_TRUE(sealed->size() <= kMaxEnvelope || listed.empty()) << sealed->size();
        // Must stop the test on failure, because std::equal below would read past the given names
        // if more were listed.
        ASSERT_LE(listed.size(), std::min<std::size_t>(count, kMaxListedNames));
        EXPECT_TRUE(std::equal(listed.begin(), listed.end(), info.players.begin()));
        const proto::JsonValue* shown = member(opened, "player_count");
        // A cut list has to reveal how many names there were, even when none is left. An uncut one
        // has no count, since no total was set.
        if (listed.size() < count) {
            ASSERT_TRUE(shown);
            EXPECT_EQ(std::get<std::uint64_t>(shown->value), count);
        } else {
            EXPECT_FALSE(shown);
        }
    }
}

}  // namespace
}  // namespace tavo::site
