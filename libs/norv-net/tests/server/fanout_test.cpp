/*
 * Sends messages through the server handle and the locked server state, then reads each fake
 * player's queue to see who received what. Every test adds its own players, acts, and compares
 * whole messages in the order they were queued. Queues have a byte budget, so the later tests also
 * look at the connection, which is closed once a player falls too far behind. The last two tests
 * cover lookups on the state and the handle.
 */
#include <gtest/gtest.h>

#include "server/access.hpp"
#include "server/hook.hpp"
#include "server/server_fixture.hpp"
#include "server/world.hpp"

namespace norv_net::server {
namespace {

using test_support::FakeGame;
using test_support::ServerFixture;
using namespace std::chrono_literals;

using Fanout = ServerFixture;

proto::ServerMsg left(std::uint32_t n) { return proto::ServerMsg{proto::ServerMsg::Left{n}}; }

TEST_F(Fanout, SendToReachesOnePlayerAndFailsForAnUnknownNumber) {
    auto a = add_player(1, 0);
    EXPECT_TRUE(handle.send_to(1, left(9)));
    EXPECT_FALSE(handle.send_to(2, left(9)));
    EXPECT_EQ(queued(a), std::vector{left(9)});
}

TEST_F(Fanout, SendToFailsOnceThePumpHasEnded) {
    auto a = add_player(1, 0);
    // Dropping the receiving end stands for the ended pump. Player 1 is not taken out of the
    // state, so a failed send does not prove that the number is unknown.
    a.receiver.reset();
    EXPECT_FALSE(handle.send_to(1, left(9)));
}

TEST_F(Fanout, BroadcastReachesPlayersStillJoining) {
    auto a = add_player(1, 0);
    auto b = add_player(2, 5, /*joined=*/false);
    handle.broadcast(left(7));
    EXPECT_EQ(queued(a), std::vector{left(7)});
    EXPECT_EQ(queued(b), std::vector{left(7)});
}

// The second argument of send_to_zone is the player number left out, and 0 leaves out nobody here.
// Player 3 is in zone 4 and must hear nothing.
TEST_F(Fanout, SendToZoneExceptsOneAndGatesStreetObjects) {
    auto a = add_player(1, 3);
    auto b = add_player(2, 3, true, /*street=*/true);
    auto c = add_player(3, 4);
    proto::NetObject plain;
    plain.id = 10;
    proto::NetObject street = plain;
    // Only b was added with street set, so the object carrying this value must skip a although
    // both stand in zone 3.
    street.street = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{2, 9, 1};
    proto::ServerMsg plain_msg{proto::ServerMsg::Object{plain}};
    proto::ServerMsg street_msg{proto::ServerMsg::Object{street}};
    with_lock(handle, [&](ServerState& s) {
        s.send_to_zone(3, 0, left(5));
        s.send_to_zone(3, 2, left(6));
        s.send_to_zone(3, 0, plain_msg);
        s.send_to_zone(3, 0, street_msg);
    });
    EXPECT_EQ(queued(a), (std::vector{left(5), left(6), plain_msg}));
    EXPECT_EQ(queued(b), (std::vector{left(5), plain_msg, street_msg}));
    EXPECT_TRUE(queued(c).empty());
}

TEST_F(Fanout, OneEncodingIsSharedByEveryReceiver) {
    auto a = add_player(1, 0);
    auto b = add_player(2, 0);
    handle.broadcast(left(1));
    auto first = a.receiver->try_next();
    auto second = b.receiver->try_next();
    ASSERT_TRUE(first && second);
    // Compares the addresses of the encoded bodies, not their contents, so encoding once per
    // receiver would fail here.
    EXPECT_EQ(first->body()->get(), second->body()->get());
}

// A game that never reads: its queue passes the budget, its connection is
// closed with code 3 and its queue dropped, while the others go on.
TEST_F(Fanout, TheBudgetClosesAGameThatNeverReads) {
    auto slow = add_player(1, 0);
    auto fine = add_player(2, 0);
    session::Outgoing big(proto::ServerMsg{proto::ServerMsg::Notice{std::string(600 * 1024, 'x')}});
    auto send = [&](std::uint32_t n) {
        return with_lock(handle, [&](ServerState& s) { return s.players.at(n).outbound.send(big); });
    };
    int sent = 0;
    // Thirteen messages make 7800 KiB, below the 8192 KiB budget. The fourteenth would make 8400,
    // and its send returns false.
    while (send(1))
        ++sent;
    EXPECT_EQ(sent, 13);  // 14 × 600 KiB pass 8 MiB
    auto closed = slow.connection->close_info();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 3u);
    EXPECT_EQ(closed->reason, "kicked: the game fell too far behind");
    EXPECT_FALSE(slow.receiver->try_next());
    EXPECT_FALSE(handle.send_to(1, left(1)));

    // These sends total 12000 KiB, yet pass because each is read at once: the budget limits what
    // is waiting, not what was ever sent.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(send(2));
        EXPECT_TRUE(fine.receiver->try_next());
    }
    EXPECT_FALSE(fine.connection->close_info());
    poll();
    EXPECT_EQ(lines.all(), std::vector<std::string>{"127.0.0.1:40001: kicked: the game fell too far behind"});
}

TEST_F(Fanout, BundlesAreNotCounted) {
    auto a = add_player(1, 0);
    auto bundle = std::make_shared<const proto::Bundle>(
        proto::Bundle::make("big", {}, {{"a.lua", std::string(900 * 1024, 'x')}}));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(with_lock(
            handle, [&](ServerState& s) { return s.players.at(1).outbound.send(session::Outgoing(bundle)); }));
    EXPECT_EQ(a.receiver->queued_bytes(), 0u);
    EXPECT_FALSE(a.connection->close_info());
}

// Zone 0 is also a zone players can be in, so this answer alone does not tell an unknown player
// from one in zone 0.
TEST_F(Fanout, ZoneOfAnUnknownPlayerIsZero) {
    add_player(1, 7);
    with_lock(handle, [](ServerState& s) {
        EXPECT_EQ(s.zone_of(1), 7u);
        EXPECT_EQ(s.zone_of(2), 0u);
    });
}

TEST_F(Fanout, HookIsNoneUntilInstalledThenShared) {
    EXPECT_EQ(handle.hook(), nullptr);
    auto hook = std::make_shared<test_support::RecordingHook>();
    handle.set_hook(hook);
    EXPECT_EQ(handle.hook(), hook);
    // A copied handle must see the same hook as the one it was installed through.
    EXPECT_EQ(ServerHandle(handle).hook(), hook);
}

}  // namespace
}  // namespace norv_net::server
