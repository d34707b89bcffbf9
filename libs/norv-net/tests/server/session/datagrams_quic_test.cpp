// Three games join a real server over QUIC on loopback and see each other move,
// the far one in a thinned stream.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "proto/datagram.hpp"
#include "server/access.hpp"
#include "server/join_server.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using test_support::JoinServer;
using test_support::sleep_for;
using test_support::TestGame;

Bytes walking(std::uint32_t seq, float x) {
    proto::StateFields f;
    f.seq = seq;
    f.pos = {x, 0, 0};
    f.vital = 200;
    proto::StateSample sample;
    sample.value = proto::StateSample::Player{f};
    return sample.encode();
}

// The states of `from` that reached the game until nothing came for 100 ms.
asio::awaitable<int> states_from(TestGame& game, std::uint32_t from) {
    using namespace asio::experimental::awaitable_operators;
    int count = 0;
    for (;;) {
        auto next = co_await (game.connection().read_datagram() || sleep_for(100ms));
        if (next.index() == 1 || !std::get<0>(next)) co_return count;
        auto sample = proto::StateSample::decode(*std::get<0>(next));
        if (!sample) continue;
        if (auto* p = std::get_if<proto::StateSample::Player>(&sample->value); p && p->id == from) ++count;
    }
}

TEST(DatagramsOverQuic, ThreeGamesSeeEachOtherMoveThinnedByDistance) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        std::vector<TestGame> games;
        const float at[] = {0, 10, 200};
        for (int i = 0; i < 3; ++i) {
            games.push_back(co_await s.game());
            auto welcomed = co_await games.back().join(games.back().hello("P" + std::to_string(i)));
            EXPECT_TRUE(test_support::as<proto::ServerMsg::Welcome>(welcomed));
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(games[i].connection().send_datagram(walking(1, at[i])));
            co_await s.settle(10ms);
        }
        co_await s.settle();
        for (auto& g : games)
            (void)co_await states_from(g, 99);  // what the first states brought

        // 30 states a second for 0.9 s: the near game gets each one, the one 200 m away every third.
        for (std::uint32_t seq = 2; seq < 32; ++seq) {
            s.clock.advance(30ms);
            EXPECT_TRUE(games[0].connection().send_datagram(walking(seq, 0.1f * float(seq))));
            co_await s.settle(10ms);
        }
        int near = co_await states_from(games[1], 1);
        int far = co_await states_from(games[2], 1);
        // The outbox keeps only the newest state of a sender, so a slow moment may merge two.
        EXPECT_GE(near, 27) << far;
        EXPECT_GE(far, 8) << near;
        EXPECT_LE(far, 12) << near;
        // And the others' first states reached the walker.
        EXPECT_TRUE(with_lock(s.handle, [](ServerState& st) { return st.players.at(3).pos.has_value(); }));
    }));
}

}  // namespace
}  // namespace norv_net::server
