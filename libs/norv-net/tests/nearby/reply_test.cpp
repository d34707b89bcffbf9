/*
 * Turns listings into reply datagrams and reads them back, to pin down the exact bytes and what
 * gives way when a listing is too big. reply writes a prefix and a JSON entry within kReplySize:
 * the description goes first, then names from the end of the list, with a count in their place. If
 * even the bare entry doesn't fit there is no reply. read_reply takes the bytes back and gives
 * nothing for a datagram that is malformed.
 */
#include "nearby/reply.hpp"

#include <gtest/gtest.h>

#include "proto/json_write.hpp"

namespace norv_net::nearby {
namespace {

const std::string kKey(64, 'b');

proto::ListingInfo listing_of(std::size_t names) {
    proto::ListingInfo info;
    info.name = "Home";
    info.tags = {"race"};
    info.max_players = 500;
    info.fingerprint = std::string(64, 'f');
    info.version = 11;
    // Counting from 1000 keeps the names at ten characters, player1000 to player1299 for 300 of
    // them, so they all take the same room.
    for (std::size_t i = 0; i < names; ++i)
        info.players.push_back("player" + std::to_string(1000 + i));
    return info;
}

std::string text_of_reply(const server::NearbyReply& r) { return std::string(text_of(*r.reply)); }

TEST(NearbyReply, Bytes) {
    proto::ListingInfo info = listing_of(2);
    // The quotes and the newline are there to be escaped in the JSON.
    info.description = "a \"quiet\" one\n";
    auto made = reply(30120, info, kKey);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->key, info.fingerprint);
    // There is no player_count in the text, as the listing gives none and both names fit. join and
    // seen are written but left blank by the sender.
    EXPECT_EQ(text_of_reply(*made),
              "tavo-near!1 {\"name\":\"Home\",\"description\":\"a \\\"quiet\\\" one\\n\",\"tags\":[\"race\"],"
              "\"port\":30120,\"players\":[\"player1000\",\"player1001\"],\"max_players\":500,\"fingerprint\":\"" +
                  info.fingerprint + "\",\"version\":11,\"key\":\"" + kKey + "\",\"join\":\"\",\"seen\":0}");

    struct Case {
        std::string name;
        std::size_t names;
        std::optional<std::uint32_t> count;
        std::uint32_t max;
        std::size_t description;
        std::size_t names_kept;  // SIZE_MAX: as many as fit, fewer than given
        std::optional<std::uint32_t> player_count;
        bool has_description;
    };
    // A name takes 13 bytes here: ten characters, two quotes and a comma, so 300 need about 3,900.
    // The count sent is the smaller of the real one and the maximum: 300 of 500, but 200 of 200,
    // and 32 for a given 40. With 40 names that all fit and no count given, none is added, even
    // over a maximum of 32.
    const Case cases[] = {
        {"a 1,300-byte description is dropped, the names stay", 20, std::nullopt, 500, 1300, 20, std::nullopt, false},
        {"300 names are cut and counted", 300, std::nullopt, 500, 0, SIZE_MAX, 300, false},
        {"300 names, the count capped at the maximum", 300, std::nullopt, 200, 0, SIZE_MAX, 200, false},
        {"10 names with a count of 40 and a maximum of 32", 10, 40, 32, 0, 10, 32, false},
        {"40 names over a maximum of 32 and no count", 40, std::nullopt, 32, 0, 40, std::nullopt, false},
        {"a short description stays", 3, std::nullopt, 500, 10, 3, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proto::ListingInfo l = listing_of(c.names);
        l.player_count = c.count;
        l.max_players = c.max;
        l.description = std::string(c.description, 'd');
        auto r = reply(7, l, kKey);
        ASSERT_TRUE(r);
        ASSERT_LE(r->reply->size(), kReplySize);
        auto entry = read_reply(*r->reply);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->description.empty(), !c.has_description);
        // A dropped description leaves no key behind, which the parsed entry alone couldn't tell
        // from an empty one.
        EXPECT_EQ(text_of_reply(*r).find("\"description\"") != std::string::npos, c.has_description);
        EXPECT_EQ(entry->player_count, c.player_count);
        EXPECT_EQ(entry->join, "");
        EXPECT_EQ(entry->seen, 0u);
        EXPECT_EQ(entry->port, 7);
        EXPECT_EQ(entry->key, kKey);
        // Has to hold before the comparison after it, which walks the given names for as long as
        // there are kept ones. That comparison shows that names are cut from the end and stay in
        // order.
        ASSERT_LE(entry->players.size(), l.players.size());
        EXPECT_TRUE(std::equal(entry->players.begin(), entry->players.end(), l.players.begin()));
        if (c.names_kept == SIZE_MAX) {
            // Also guards the index in the check below, which takes the first name left out. The 1
            // added there is the comma before it.
            ASSERT_LT(entry->players.size(), l.players.size());
            // The next name would not have fitted.
            EXPECT_GT(r->reply->size() + 1 + proto::json_string_length(l.players[entry->players.size()]), kReplySize);
        } else {
            EXPECT_EQ(entry->players.size(), c.names_kept);
        }
    }
}

TEST(NearbyReply, NoneWhenTheBareEntryDoesNotFit) {
    proto::ListingInfo info = listing_of(3);
    // With 1,200 bytes of name, dropping the description and all players doesn't make enough room,
    // and the name itself isn't cut.
    info.name = std::string(1200, 'n');
    EXPECT_FALSE(reply(1, info, kKey));
    std::array<std::byte, kReplySize> buffer{};
    Entry entry;
    entry.name = info.name;
    EXPECT_FALSE(write_entry(entry, buffer));
    entry.name = "n";
    // The same buffer is used again after the failed write, so only the first *written bytes
    // count; they include the prefix. An empty description and a missing count are left out, while
    // the other fields are written even when empty.
    auto written = write_entry(entry, buffer);
    ASSERT_TRUE(written);
    EXPECT_EQ(
        std::string(text_of(ByteView(buffer).first(*written)).substr(kReplyPrefix.size())),
        R"({"name":"n","tags":[],"port":0,"players":[],"max_players":0,"fingerprint":"","version":0,"key":"","join":"","seen":0})");
}

TEST(NearbyReply, ReadingAReply) {
    auto made = reply(30120, listing_of(1), kKey);
    ASSERT_TRUE(made);
    std::string bytes = text_of_reply(*made);
    struct Case {
        std::string name;
        std::string datagram;
        bool read;
    };
    // The prefix with its blank is 12 bytes long, so substr(12) is the bare JSON. The byte 0xff
    // occurs nowhere in valid UTF-8. An empty object is valid JSON but lacks the fields of an
    // entry.
    const Case cases[] = {
        {"a reply", bytes, true},
        {"no blank after the prefix", "tavo-near!1" + bytes.substr(12), false},
        {"a probe's prefix", "tavo-near?1 " + bytes.substr(12), false},
        {"not UTF-8", bytes.substr(0, 20) + "\xff" + bytes.substr(20), false},
        {"not an entry", "tavo-near!1 {}", false},
        {"the prefix alone", "tavo-near!1 ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_reply(bytes_of(c.datagram)).has_value(), c.read);
    }
}

}  // namespace
}  // namespace norv_net::nearby
