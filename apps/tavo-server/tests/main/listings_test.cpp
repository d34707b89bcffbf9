/*
 * Checks how a server's public listing is built, from its settings to the players it shows.
 * mode_listing changes the name and tags for one mode, split_listings_by_mode makes one listing or
 * a pair from that, planned_fields turns the settings into the listed fields, and
 * players_for_listing and with_players choose the names. The first three areas are tested on plain
 * values; the players need a server from the fixture, as their mode is read from its state.
 */
#include "main/listings.hpp"

#include <gtest/gtest.h>

#include "server/server_fixture.hpp"

namespace tavo::main {
namespace {

namespace proto = norv_net::proto;
namespace server = norv_net::server;
using Names = std::vector<std::string>;

proto::ListingInfo configured(std::string name, Names tags = {"race", "pvp"}) {
    proto::ListingInfo fields;
    fields.name = std::move(name);
    fields.description = "come in";
    fields.tags = std::move(tags);
    fields.port = 30120;
    fields.max_players = 32;
    fields.fingerprint = std::string(64, 'f');
    fields.version = 11;
    return fields;
}

// The listed name has room for 48 characters including the mode: ` (free roam)` takes 12 and
// leaves 36, ` (story mode)` takes 13 and leaves 35. A name that fits is kept whole.
TEST(ModeListing, CutsTheNameByCharactersAndPutsTheModeTagFirst) {
    const std::string fifty = std::string(10, 'a') + std::string(40, 'b');
    // "é" is two bytes and "水" three: a cut by bytes would split them.
    std::string wide;
    // Twenty pairs make 40 characters in 100 bytes. A cut at 36 characters keeps 18 pairs, 90
    // bytes; a cut at 35 keeps 17 pairs and one `é`, 87 bytes.
    for (int i = 0; i < 20; ++i)
        wide += "é水";
    struct Case {
        std::string name;
        const char* mode;
        const char* tag;
        std::string listed;
    };
    const Case cases[] = {
        {fifty, "free roam", "freeroam", fifty.substr(0, 36) + " (free roam)"},
        {fifty, "story mode", "story", fifty.substr(0, 35) + " (story mode)"},
        {"ten chars!", "free roam", "freeroam", "ten chars! (free roam)"},
        {wide, "free roam", "freeroam", wide.substr(0, 18 * 5) + " (free roam)"},
        {wide, "story mode", "story", wide.substr(0, 17 * 5) + "é (story mode)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        proto::ListingInfo fields = mode_listing(configured(c.name), c.mode, c.tag);
        EXPECT_EQ(fields.name, c.listed);
        EXPECT_EQ(fields.tags, (Names{c.tag, "race", "pvp"}));
        // Putting the original name and tags back and comparing the whole value also covers fields
        // that the test doesn't name.
        proto::ListingInfo rest = fields;
        rest.name = c.name;
        rest.tags = {"race", "pvp"};
        EXPECT_EQ(rest, configured(c.name));  // nothing else changes
    }
}

// The story key decides: without one there is a single listing, unchanged, under the server's own
// key. With one, free roam comes first and keeps the server's key, and story mode follows under
// the other. The players' test below relies on that order.
TEST(SplitListings, OneListingOfEveryoneOrFreeRoamThenStoryMode) {
    auto key = norv_net::identity::generate();
    auto story_key = norv_net::identity::generate();
    ASSERT_TRUE(key.ok() && story_key.ok());

    auto one = split_listings_by_mode(*key, configured("Home"), std::nullopt);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].mode, ListingMode::all);
    EXPECT_EQ(one[0].data->key, *key);
    EXPECT_EQ(one[0].data->fields, configured("Home"));

    auto two = split_listings_by_mode(*key, configured("Home"), *story_key);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].mode, ListingMode::free_roam);
    EXPECT_EQ(two[0].data->key, *key);
    EXPECT_EQ(two[0].data->fields.name, "Home (free roam)");
    EXPECT_EQ(two[0].data->fields.tags, (Names{"freeroam", "race", "pvp"}));
    EXPECT_EQ(two[1].mode, ListingMode::story);
    EXPECT_EQ(two[1].data->key, *story_key);
    EXPECT_EQ(two[1].data->fields.name, "Home (story mode)");
    EXPECT_EQ(two[1].data->fields.tags, (Names{"story", "race", "pvp"}));
}

TEST(PlannedFields, ThePortTheServerListensOnFillsAMissingOne) {
    ListingPlan plan;
    plan.name = "Home";
    // Far more than 32 bits can hold, so the listed number must stop at the largest 32-bit value
    // and not wrap to 0.
    plan.max_players = std::uint64_t{1} << 40;
    // Port 0 stands for a missing port. The listening port fills it, and the IPv6 host gets
    // brackets so that its colons can't be mistaken for the one before the port.
    plan.address = PublicAddress{"2001:db8::7", 0};
    auto fields = planned_fields(plan, "ab", 30125);
    EXPECT_EQ(fields.port, 30125);
    EXPECT_EQ(fields.address, "[2001:db8::7]:30125");
    EXPECT_EQ(fields.max_players, 0xffffffffu);
    EXPECT_EQ(fields.fingerprint, "ab");
    EXPECT_EQ(fields.version, 11u);

    // Ports that were given win over the listening port, in the field and in the address.
    plan.address = PublicAddress{"play.example", 4000};
    plan.port = 4000;
    fields = planned_fields(plan, "ab", 30125);
    EXPECT_EQ(fields.port, 4000);
    EXPECT_EQ(fields.address, "play.example:4000");
}

class PlayersForListing : public norv_net::test_support::ServerFixture {
protected:
    // Holds the fake games until the fixture goes, so that they outlast join().
    std::vector<norv_net::test_support::FakeGame> games;

    void join(std::uint32_t number, std::optional<bool> story) {
        games.push_back(add_player(number, 0));
        // `at` throws for an unknown number, so add_player has to come first. No value for `story`
        // is stored as false, which means free roam.
        locked([&](server::ServerState& s) { s.players.at(number).story_mode = story.value_or(false); });
    }
};

TEST_F(PlayersForListing, EachPlayerIsInOneModeListingAndInTheSingleOne) {
    EXPECT_TRUE(players_for_listing(ListingMode::all, handle, handle.player_list()).empty());
    EXPECT_TRUE(players_for_listing(ListingMode::free_roam, handle, handle.player_list()).empty());
    join(1, std::nullopt);
    join(2, true);
    join(3, false);
    join(4, true);
    auto players = handle.player_list();
    // Gone since the list was taken: free roam alone still shows it.
    players.push_back({9, "gone", std::string(64, '9'), std::nullopt});
    EXPECT_EQ(players_for_listing(ListingMode::all, handle, players), (Names{"p1", "p2", "p3", "p4", "gone"}));
    EXPECT_EQ(players_for_listing(ListingMode::free_roam, handle, players), (Names{"p1", "p3", "gone"}));
    EXPECT_EQ(players_for_listing(ListingMode::story, handle, players), (Names{"p2", "p4"}));

    auto story_key = norv_net::identity::generate();
    ASSERT_TRUE(story_key.ok());
    // The same key serves both listings, since just the mode matters for choosing players.
    auto listings = split_listings_by_mode(*story_key, configured("Home"), *story_key);
    // with_players takes the list from the handle itself, so the made-up `gone` player is not in
    // it.
    EXPECT_EQ(with_players(listings[0], handle).players, (Names{"p1", "p3"}));
    EXPECT_EQ(with_players(listings[1], handle).players, (Names{"p2", "p4"}));
}

}  // namespace
}  // namespace tavo::main
