/*
 * Checks two kinds of server messages: the announcements of resource bundles, and the pages of
 * places sent to a single game. Bundle changes go to all connected games, while set_places works
 * from a PlayerPose taken earlier and refuses it once the player has reconnected or changed zone.
 * The tests read the outcome from the games' message queues and from the state behind the lock.
 */
#include "server/resources.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "server/access.hpp"
#include "server/server_fixture.hpp"
#include "server/zones.hpp"

namespace norv_net::server {
namespace {

using proto::ServerMsg;
using test_support::FakeGame;
using test_support::ServerFixture;

using Resources = ServerFixture;

proto::Bundle bundle(std::string name, std::string script) {
    return proto::Bundle::make(std::move(name), {"client.lua"}, {{"client.lua", std::move(script)}});
}

TEST_F(Resources, BundlesAnnounceNewNamesAndChangedHashesOnly) {
    FakeGame a = add_player(1, 0);
    // In another zone and not yet joined, yet it is told the same as the first game.
    FakeGame b = add_player(2, 4, /*joined=*/false);
    proto::Bundle first = bundle("race", "a()");
    proto::Bundle changed = bundle("race", "b()");
    set_bundle(handle, first);
    // Same hash as the bundle already set, so nothing is announced.
    set_bundle(handle, first);
    set_bundle(handle, changed);
    // Called with just the name, this removes the bundle and announces the stop. The name "never"
    // was not set, so the next call stays silent.
    broadcast_resource(handle, "race");
    broadcast_resource(handle, "never");
    const std::vector<ServerMsg> expected{
        ServerMsg{ServerMsg::Started{{"race", first.hash}}},
        ServerMsg{ServerMsg::Started{{"race", changed.hash}}},
        ServerMsg{ServerMsg::Stopped{"race"}},
    };
    EXPECT_EQ(queued(a), expected);
    EXPECT_EQ(queued(b), expected);
    EXPECT_TRUE(with_lock(handle, [](ServerState& s) { return s.bundles.empty(); }));
}

class Places : public ServerFixture {
protected:
    FakeGame game;
    void SetUp() override {
        game = add_player(1, 0);
        add_player(2, 3);
        with_lock(handle, [](ServerState& s) {
            // Bit 0 says that the game takes area pages. The value 0x18 used further down lacks
            // it.
            s.players.at(1).mod_v1 = 0x1;
            s.players.at(1).connection_id = 50;
        });
    }
    // Takes a snapshot, so a test can change the player afterwards and hold a stale pose.
    PlayerPose target() {
        return with_lock(handle, [&](ServerState& s) { return pose_of(s.players.at(1), clock.now()); });
    }
    static std::vector<proto::Place> one_place() { return {proto::Place{"spawn:1", 1, 1, {0, 0, 0}, 5, false}}; }
};

TEST_F(Places, APageGoesToAGameThatTakesThemNumberedFromOne) {
    PlayerPose pose = target();
    ASSERT_TRUE(set_places(handle, pose, one_place()));
    ASSERT_TRUE(set_places(handle, pose, one_place()));
    auto got = queued(game);
    ASSERT_EQ(got.size(), 2u);
    // The first call used page number 1, so the second page carries 2. Sending a page does not
    // make the pose stale.
    EXPECT_EQ(got[1], (ServerMsg{ServerMsg::ModPage{proto::Page{1, 1, 2, one_place()}}}));
}

TEST_F(Places, AStalePoseAGameWithoutTheBitOrABadPageSendNothing) {
    struct Case {
        const char* what;
        // Makes the change and returns the pose to send with. The first two cases take the pose
        // before the change, so that it is stale; the others take it after.
        std::function<PlayerPose()> change;
        std::vector<proto::Place> places;
    };
    const Case cases[] = {
        {"reconnected",
         [&] {
             PlayerPose pose = target();
             with_lock(handle, [](ServerState& s) { s.players.at(1).connection_id = 51; });
             return pose;
         },
         one_place()},
        {"moved zone",
         [&] {
             PlayerPose pose = target();
             set_zone(handle, 1, 3);
             return pose;
         },
         one_place()},
        {"no area-page bit",
         [&] {
             with_lock(handle, [](ServerState& s) { s.players.at(1).mod_v1 = 0x18; });
             return target();
         },
         one_place()},
        {"page numbers used up",
         [&] {
             // At the largest value there is no next number without wrapping to 0.
             with_lock(handle,
                       [](ServerState& s) { s.players.at(1).page_seq = std::numeric_limits<std::uint64_t>::max(); });
             return target();
         },
         one_place()},
        {"radius too small", [&] { return target(); }, {proto::Place{"a", 1, 1, {0, 0, 0}, 0.25f, false}}},
        {"channel closed",
         [&] {
             game.receiver.reset();
             return target();
         },
         one_place()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Joins the player anew, so that no case inherits the closed channel, zone or bits of the
        // one before.
        SetUp();
        PlayerPose pose = c.change();
        // Read after the change, because one case writes page_seq itself.
        std::uint64_t before = with_lock(handle, [](ServerState& s) { return s.players.at(1).page_seq; });
        EXPECT_FALSE(set_places(handle, pose, c.places));
        if (game.receiver) {
            // Other messages may be queued, so only pages are ruled out.
            for (const ServerMsg& m : queued(game))
                EXPECT_FALSE(std::holds_alternative<ServerMsg::ModPage>(m.value));
        }
        // A refused page must not use up a number.
        EXPECT_EQ(with_lock(handle, [](ServerState& s) { return s.players.at(1).page_seq; }), before);
    }
}

}  // namespace
}  // namespace norv_net::server
