// The handle's operations reach real games over QUIC on loopback: a kick and
// a ban close the game's connection with code 3, and a zone move tells both
// games of it.

#include <gtest/gtest.h>

#include "server/moderation.hpp"
#include "server/players.hpp"
#include "server/join_server.hpp"
#include "server/zones.hpp"

namespace norv_net::server {
namespace {

using test_support::as;
using test_support::JoinServer;
using test_support::TestGame;
using Kind = quic::CloseInfo::Kind;
using proto::ServerMsg;

// The next message of the game that is not a notice.
asio::awaitable<proto::FrameItem<ServerMsg>> next_news(TestGame& game) {
    // Notices may arrive between the messages a test waits for, so they are dropped here. The
    // first item that is anything else is returned, and the caller checks its type.
    for (;;) {
        auto item = co_await game.next();
        if (!as<ServerMsg::Notice>(item)) co_return item;
    }
}

TEST(HandleOverQuic, KickAndBanCloseTheGamesWithCodeThree) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame ann = co_await s.game();
        TestGame bob = co_await s.game();
        // The joins are awaited one after the other because the rest of the test relies on the
        // numbers: Ann becomes 1 and Bob 2.
        EXPECT_TRUE(as<ServerMsg::Welcome>(co_await ann.join(ann.hello("Ann"))));
        EXPECT_TRUE(as<ServerMsg::Welcome>(co_await bob.join(bob.hello("Bob"))));

        EXPECT_TRUE(kick(s.handle, 1, "too loud"));
        quic::CloseInfo kicked = co_await ann.connection().closed();
        EXPECT_EQ(kicked, (quic::CloseInfo{Kind::Application, 3, "kicked: too loud", true}));
        // Bob's first news after his welcome is Ann leaving. No Joined message for Ann comes
        // before it, as she was there first.
        const auto* left = as<ServerMsg::Left>(co_await next_news(bob));
        EXPECT_TRUE(left && left->id == 1);

        // The ban needs no admin: number 0 with no connection is the console, so this test may
        // refuse everybody.
        AdminTest nobody = [](std::string_view, const std::optional<fluxer::Account>&) { return false; };
        CommandSource console{std::nullopt, s.clock.now()};
        EXPECT_EQ(moderate(s.handle, 0, console, nobody, "ban", 2, "cheating", std::nullopt),
                  "Banned #2 (ban 1). Not saved: change lasts only until restart.");
        quic::CloseInfo banned = co_await bob.connection().closed();
        EXPECT_EQ(banned, (quic::CloseInfo{Kind::Application, 3, "kicked: banned from this server. cheating", true}));
        // The player count is waited for, not read once, since a game can see its connection close
        // before the server has removed the player.
        EXPECT_TRUE(co_await s.until([&] { return s.players() == 0; }));
        EXPECT_TRUE(s.logged("#1 kicked: too loud"));
    }));
}

TEST(HandleOverQuic, AZoneMoveReachesBothGames) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame ann = co_await s.game();
        TestGame bob = co_await s.game();
        EXPECT_TRUE(as<ServerMsg::Welcome>(co_await ann.join(ann.hello("Ann"))));
        EXPECT_TRUE(as<ServerMsg::Welcome>(co_await bob.join(bob.hello("Bob"))));
        // Ann must take Bob's Joined message out first, or the check for Left below would read it
        // instead.
        EXPECT_TRUE(as<ServerMsg::Joined>(co_await next_news(ann)));

        // Both games stay connected, but parting zones looks like leaving to each: Ann hears Left
        // for 2 and Bob hears Left for 1.
        EXPECT_TRUE(set_zone(s.handle, 1, 3));
        const auto* ann_heard = as<ServerMsg::Left>(co_await next_news(ann));
        const auto* bob_heard = as<ServerMsg::Left>(co_await next_news(bob));
        EXPECT_TRUE(ann_heard && ann_heard->id == 2);
        EXPECT_TRUE(bob_heard && bob_heard->id == 1);

        // Once Bob follows into zone 3, Ann gets a full Joined message again, with his name.
        EXPECT_TRUE(set_zone(s.handle, 2, 3));
        const auto* met = as<ServerMsg::Joined>(co_await next_news(ann));
        EXPECT_TRUE(met && met->player.id == 2 && met->player.name == "Bob");
        EXPECT_EQ(player_zone(s.handle, 2), 3u);
        EXPECT_TRUE(s.logged("#1 is in zone 3"));
    }));
}

}  // namespace
}  // namespace norv_net::server
