// The game server with its sessions on several threads: the endpoint on a strand of an io_context that four
// threads run, its connections and their sessions on four workers, the games on a thread of their own.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "proto/datagram.hpp"
#include "quic/socket_link.hpp"
#include "quic_loop.hpp"
#include "server/access.hpp"
#include "server/server.hpp"
#include "test_game.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using test_support::TestGame;

constexpr std::size_t kThreads = 4;
// Even, so that the half that leaves and the half that is stopped are the same size.
constexpr std::size_t kGames = 12;

// A server on real threads. The io_context comes first among the members and so is destroyed last,
// after everything that refers to it.
struct ThreadedServer {
    asio::io_context io{int(kThreads)};
    // Keeps io.run() from returning in the threads while there is no work for a moment.
    asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
    // Four threads run io, and the strand keeps the handlers of the endpoint and the accept loop
    // from running at the same time.
    asio::any_io_executor home = asio::make_strand(io);
    tls::ServerIdentity identity = *tls::server_config(std::nullopt, false);
    ServerHandle handle{ServerStart{}, [](std::string) {}};
    Server server{handle, std::make_shared<AdminSet>(), JoinLimits{kOwnBuild, OldBuilds::Warn, 64}};
    OneShot shutdown;
    std::promise<void> loop_ended;
    // Optional so that stop() can destroy it at a chosen moment, before the other members go.
    std::optional<test_support::LoopEndpoint> endpoint;
    std::vector<std::thread> threads;

    // The endpoint is built and the loop spawned before the first thread starts, so nothing runs
    // on io while they are being set up.
    ThreadedServer() {
        endpoint.emplace(home, identity.config, kThreads);
        asio::co_spawn(
            home,
            [this]() -> asio::awaitable<void> {
                co_await server.accept_loop(endpoint->endpoint(), shutdown);
                loop_ended.set_value();
            },
            asio::detached);
        for (std::size_t i = 0; i < kThreads; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    // The order matters: the threads are joined before the endpoint is destroyed, so no handler on
    // io can still be using it. A second call finds no threads and no endpoint left.
    void stop() {
        keep.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
        threads.clear();
        endpoint.reset();
    }
    ~ThreadedServer() { stop(); }
};

TEST(ServerThreads, GamesJoinPlayAndLeaveWhileTheirSessionsRunSideBySide) {
    ThreadedServer s;
    asio::io_context io;
    test_support::LoopEndpoint from(io.get_executor(), std::nullopt, 1);
    // A set, so two games given the same number would leave it smaller than kGames.
    std::set<std::uint32_t> numbers;
    std::size_t stopped = 0;
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        std::vector<TestGame> games;
        for (std::size_t i = 0; i < kGames; ++i) {
            auto game = co_await TestGame::connect(from.endpoint(), s.endpoint->address());
            // An ASSERT cannot be used here because it contains a plain return, which a coroutine
            // does not allow. Leaving early means that shutdown is not fired, so the 10 s wait for
            // the accept loop fails the test.
            if (!game) co_return;
            auto answer = co_await game->join(game->hello("Player" + std::to_string(i)));
            if (!answer || !*answer) co_return;
            if (auto* welcome = std::get_if<proto::ServerMsg::Welcome>(&(**answer).value)) numbers.insert(welcome->id);
            games.push_back(std::move(*game));
        }
        // States from everybody at once, close to each other, so each session works on the others' records.
        for (int round = 0; round < 10; ++round) {
            for (std::size_t i = 0; i < games.size(); ++i) {
                proto::StateFields f;
                f.seq = std::uint32_t(round + 1);
                f.pos = {float(i), 0, 0};
                proto::StateSample sample{proto::StateSample::Player{f}};
                Bytes d = sample.encode();
                (void)games[i].connection().send_datagram(d);
            }
            co_await test_support::sleep_for(5ms);
        }
        // Half of them leave by themselves; the stop closes the rest.
        for (std::size_t i = 0; i < games.size(); i += 2) {
            proto::ClientMsg bye{proto::ClientMsg::Bye{}};
            (void)co_await games[i].send(bye);
        }
        // Waits until the leaving games are closed before the shutdown is fired, so their endings
        // are not mixed up with the stop.
        for (std::size_t i = 0; i < games.size(); i += 2)
            (void)co_await games[i].connection().closed();
        // Posted to the strand because this coroutine runs on the test's own thread, while the
        // accept loop that waits for shutdown runs on home.
        asio::post(s.home, [&] { s.shutdown.fire(); });
        for (std::size_t i = 1; i < games.size(); i += 2) {
            quic::CloseInfo info = co_await games[i].connection().closed();
            // Counts just the closes that came from the server with code 4, the one expected for a
            // stop; a connection lost in another way is left out and the count falls short of 6.
            if (info.code == 4 && info.by_peer) ++stopped;
        }
    }());
    ASSERT_EQ(s.loop_ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(numbers.size(), kGames);
    EXPECT_EQ(stopped, kGames / 2);
    // The sessions' endings run on after their connections are gone.
    auto players = [&] { return with_lock(s.handle, [](ServerState& state) { return state.players.size(); }); };
    // Looks again every millisecond, up to 2000 times, and goes on as soon as the last player is
    // gone. The lock is taken anew for each look, so the sessions can get at the state in between.
    for (int i = 0; i < 2000 && players() > 0; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(players(), 0u);
}

}  // namespace
}  // namespace norv_net::server
