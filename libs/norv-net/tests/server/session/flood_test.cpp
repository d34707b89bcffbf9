// A game that floods the server over real QUIC cannot crowd out another: the second game's pings keep coming
// back, and what the flood leaves in the log and the state is held to the rate limits.

#include <gtest/gtest.h>

#include "server/access.hpp"
#include "server/join_server.hpp"
#include "server/session/rate_bucket.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using M = proto::ClientMsg;
using S = proto::ServerMsg;
using test_support::as;
using test_support::JoinServer;
using test_support::TestGame;

// Reads until the ping with this nonce comes back; false when the stream ends first.
asio::awaitable<bool> answered(TestGame& game, std::uint64_t nonce) {
    for (;;) {
        auto item = co_await game.next();
        if (!item || !*item) co_return false;
        if (const auto* ping = as<S::Ping>(item); ping && ping->nonce == nonce) co_return true;
    }
}

TEST(Flood, AFloodingGameDoesNotStopAnothersPings) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame flooder = co_await s.game();
        TestGame pinger = co_await s.game();
        EXPECT_TRUE(as<S::Welcome>(co_await flooder.join(flooder.hello("Flo"))));
        auto welcomed = co_await pinger.join(pinger.hello("Pia"));
        const auto* welcome = as<S::Welcome>(welcomed);
        EXPECT_TRUE(welcome);
        if (!welcome) co_return;
        const std::uint32_t pinger_id = welcome->id;
        co_await s.settle();
        const std::size_t lines_before = s.lines.all().size();

        bool flooding = true;
        asio::co_spawn(
            s.io,
            [&]() -> asio::awaitable<void> {
                const M said[] = {M::Died{std::nullopt, 1}, M::Command{"chat hello"},
                                  M::Spawn{proto::PedOrVehicle::Ped, 0x10, {1, 2, 3}, 0, false}};
                for (int i = 0; i < 10'000; ++i)
                    if (!co_await flooder.send(said[i % 3])) break;
                // Its last message is a ping to itself: once it is back, the server has taken the whole flood.
                M last{M::Ping{1, 999'999}};
                EXPECT_TRUE(co_await flooder.send(last));
                EXPECT_TRUE(co_await answered(flooder, 999'999));
                flooding = false;
            },
            asio::detached);

        // One ping every 10 ms of the server's time, each answered before the next.
        std::uint64_t nonce = 0;
        int during_flood = 0;
        bool all_answered = true;
        while (flooding && all_answered) {
            M ping{M::Ping{pinger_id, ++nonce}};
            all_answered = co_await pinger.send(ping) && co_await answered(pinger, nonce);
            during_flood += flooding;
            s.clock.advance(10ms);
        }
        EXPECT_TRUE(all_answered);
        EXPECT_GE(during_flood, 3);

        EXPECT_TRUE(co_await s.until([&] { return !flooding; }));
        const double seconds = double(nonce) * 0.01;
        auto rate = [&](session::BucketSpec b) {
            return double(b.burst) + seconds / std::chrono::duration<double>(*b.period).count() + 1;
        };
        // Deaths and spawns are logged as far as their buckets let them, the events' notice once in 5 s.
        const double most = rate(session::buckets::deaths) + rate(session::buckets::objects) + 1 + seconds / 5;
        EXPECT_LE(double(s.lines.all().size() - lines_before), most);
        with_lock(s.handle, [](ServerState& st) { EXPECT_LE(st.objects.size(), 96u); });
        EXPECT_EQ(s.players(), 2u);
    }));
}

}  // namespace
}  // namespace norv_net::server
