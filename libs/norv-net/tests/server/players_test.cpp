/*
 * Checks the server's player queries and commands against a fixture with fake games and a
 * hand-driven clock. Tests add players, set fields of their records under the lock, move the clock
 * or close a connection, and then compare what the queries return. Freshness is measured against
 * the fake clock, so a limit can be hit to the millisecond. Kicks and events are checked from the
 * game's side, by the close info and the queued messages.
 */
#include "server/players.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "server/access.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using proto::ServerMsg;
using test_support::FakeGame;
using test_support::ServerFixture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class Players : public ServerFixture {
protected:
    // Runs f on the state while the handle's lock is held. The tests call the queries only after
    // it has returned, never from inside f.
    void with(const std::function<void(ServerState&)>& f) { with_lock(handle, f); }
};

TEST_F(Players, PoseFreshnessAndPositionLimits) {
    struct Case {
        const char* what;
        Clock::duration age;
        proto::Vec3 pos;
        bool has_position, driving, on_foot;
    };
    // A sample 2.0 s old still counts and one 2.5 s old loses all three flags. A coordinate of
    // 100000 with either sign is accepted; floats near there are 1/128 apart, so 100000.1f really
    // lies above the limit. A bad position clears has_position alone, and driving and on_foot
    // stay.
    const Case cases[] = {
        {"2.0 s old", 2s, {1, 2, 3}, true, true, true},
        {"2.5 s old", 2500ms, {1, 2, 3}, false, false, false},
        {"x at 100000", 0s, {100000, -100000, 0}, true, true, true},
        {"x at 100000.1", 0s, {100000.1f, 0, 0}, false, true, true},
        {"z is NaN", 0s, {0, 0, kNaN}, false, true, true},
    };
    FakeGame game = add_player(1, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same player serves all the cases, so the fields are written anew on each pass and
        // nothing carries over from the case before.
        with([&](ServerState& s) {
            Player& p = s.players.at(1);
            p.alive = true;
            p.on_foot = true;
            p.pos = c.pos;
            p.last_state.at = clock.now() - c.age;
            // Driving is stamped as current even in the 2.5 s case, which shows that a stale
            // sample alone is enough to turn driving off.
            p.driving_at = clock.now();
            p.connection_id = 77;
            p.zone_epoch = 4;
            p.mod_v1 = 0x19;
        });
        auto pose = player_pose(handle, 1);
        ASSERT_TRUE(pose);
        EXPECT_EQ(pose->has_position, c.has_position);
        EXPECT_EQ(pose->driving, c.driving);
        EXPECT_EQ(pose->on_foot, c.on_foot);
        // What identifies the player's view is there however old the sample.
        EXPECT_EQ(pose->connection_id, 77u);
        EXPECT_EQ(pose->zone_epoch, 4u);
        EXPECT_EQ(pose->zone, 6u);
        EXPECT_EQ(pose->mod_v1, 0x19u);
        // The zone list must agree with the single lookup, and it keeps the player even when there
        // is no usable position.
        auto all = zone_players(handle);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].has_position, pose->has_position);
        EXPECT_EQ(all[0].driving, pose->driving);
    }
}

// Player 1 has joined, player 2 has not, and player 3 joined but has a closing connection. Each
// query draws its own line between them.
TEST_F(Players, ListsAndLookupsLeaveOutWhoTheyShould) {
    FakeGame a = add_player(1, 0);
    FakeGame welcoming = add_player(2, 0, /*joined=*/false);
    FakeGame closing = add_player(3, 2);
    fluxer::Account account{"42", "ann", std::string(" \t"), std::nullopt};
    with([&](ServerState& s) {
        s.players.at(1).connection_id = 10;
        s.players.at(1).account = account;
        s.players.at(3).connection_id = 30;
    });
    // Closing leaves the record in place: player 3 is still listed by player_list but gets no pose
    // any more.
    closing.connection->close(0, "");

    std::vector<std::uint32_t> listed;
    for (const auto& info : handle.player_list())
        listed.push_back(info.id);
    EXPECT_EQ(listed, (std::vector<std::uint32_t>{1, 3}));
    std::vector<std::uint32_t> posed;
    for (const auto& pose : zone_players(handle))
        posed.push_back(pose.id);
    EXPECT_EQ(posed, std::vector<std::uint32_t>{1});
    EXPECT_FALSE(player_pose(handle, 2));
    EXPECT_FALSE(player_pose(handle, 3));

    EXPECT_TRUE(player_connected(handle, 1, 10));
    EXPECT_FALSE(player_connected(handle, 1, 11));
    EXPECT_FALSE(player_connected(handle, 3, 30));
    // A player who has not joined is not connected, and 0 does not work as a wildcard for the
    // connection id.
    EXPECT_FALSE(player_connected(handle, 2, 0));

    // With a connection id, the id must match and the connection must be open. Without one the
    // record is enough, so player 3 is found by number but not with its id 30.
    ASSERT_TRUE(player_identity(handle, 1, 10));
    EXPECT_EQ(player_identity(handle, 1, 10)->account, account);
    EXPECT_FALSE(player_identity(handle, 1, 11));
    EXPECT_TRUE(player_identity(handle, 3));
    EXPECT_FALSE(player_identity(handle, 3, 30));
    EXPECT_FALSE(player_identity(handle, 9));

    // A global name made only of blanks counts as missing and the user name is used. One with
    // other characters is returned as it is, outer blanks included.
    EXPECT_EQ(display_name_or_default(account), "ann");
    account.global_name = " Ann ";
    EXPECT_EQ(display_name_or_default(account), " Ann ");
}

TEST_F(Players, StateTellsTheDriverByTheAgeOfItsDriving) {
    add_player(1, 0);
    EXPECT_EQ(player_state(handle, 9), PlayerState{NotPresent{}});
    EXPECT_EQ(player_state(handle, 1), PlayerState{NoVehicle{}});
    with([&](ServerState& s) {
        s.players.at(1).car = 8;
        s.players.at(1).driving_at = clock.now();
    });
    clock.advance(1900ms);
    EXPECT_EQ(player_state(handle, 1), (PlayerState{InVehicle{8, true}}));
    // The total is now exactly 2000 ms, and the player is no longer the driver but still in car 8.
    // This limit excludes 2 s, while the age of a pose sample includes it.
    clock.advance(100ms);
    EXPECT_EQ(player_state(handle, 1), (PlayerState{InVehicle{8, false}}));
    auto details = player_details(handle, 1);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->info.id, 1u);
    EXPECT_FALSE(player_details(handle, 2));
}

TEST_F(Players, KickClosesWithCodeThreeAndAnUnknownNumberLogsNothing) {
    // The player has not joined, so this also shows that a kick works during the welcome.
    FakeGame a = add_player(1, 0, /*joined=*/false);
    EXPECT_FALSE(kick(handle, 9, "nope"));
    EXPECT_TRUE(lines.all().empty());
    EXPECT_TRUE(kick(handle, 1, "spam\nforged"));
    auto closed = a.connection->close_info();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 3u);
    EXPECT_EQ(closed->reason, "kicked: spam\nforged");
    // The game gets the reason with its real line break, while the log shows it as a backslash and
    // an n, so one kick stays one log line.
    EXPECT_EQ(lines.all(), std::vector<std::string>{"#1 kicked: spam\\nforged"});
    // The record stays until its session ends.
    EXPECT_TRUE(player_details(handle, 1));
}

TEST_F(Players, EmitToOneOrEveryone) {
    FakeGame a = add_player(1, 0);
    // Not joined yet, but events are queued for this player all the same, in the order they were
    // sent.
    FakeGame b = add_player(2, 3, /*joined=*/false);
    emit(handle, 2, "one", {proto::JsonValue(1u)});
    // No player has number 7. The event is dropped and must not turn up in either queue.
    emit(handle, 7, "nobody", {});
    emit(handle, std::nullopt, "all", {});
    ServerMsg one{ServerMsg::Event{"one", {proto::JsonValue(1u)}}};
    ServerMsg all{ServerMsg::Event{"all", {}}};
    EXPECT_EQ(queued(a), std::vector{all});
    EXPECT_EQ(queued(b), (std::vector{one, all}));
}

TEST_F(Players, TheOwnPedsSwitch) {
    set_option_byte(handle, true);
    EXPECT_TRUE(with_lock(handle, [](ServerState& s) { return s.own_peds; }));
    set_option_byte(handle, false);
    EXPECT_FALSE(with_lock(handle, [](ServerState& s) { return s.own_peds; }));
}

}  // namespace
}  // namespace norv_net::server
