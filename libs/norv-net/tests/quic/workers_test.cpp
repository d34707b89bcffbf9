// The endpoint's workers on threads of their own: a server endpoint on a strand of an io_context that four
// threads run, its connections spread over four workers, and clients on a thread of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "quic/endpoint.hpp"
#include "quic_loop.hpp"
#include "tls.hpp"

namespace norv_net {
namespace {

using test_support::LoopEndpoint;

constexpr std::size_t kWorkers = 4;
constexpr std::size_t kGames = 24;

// Echoes the connection's first stream and every datagram, on the connection's own executor.
asio::awaitable<void> echo(quic::Connection c) {
    if (!co_await c.handshake()) co_return;
    auto stream = co_await c.accept_stream();
    if (!stream) co_return;
    Bytes line(16);
    if (auto got = co_await stream->read_exact(line); !got) co_return;
    if (!co_await stream->write_all(line)) co_return;
    for (;;) {
        auto d = co_await c.read_datagram();
        if (!d) co_return;
        (void)c.send_datagram(*d);
    }
}

struct ServerThreads {
    asio::io_context io{int(kWorkers)};
    asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
    std::vector<std::thread> threads;

    void start() {
        for (std::size_t i = 0; i < kWorkers; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    void stop() {
        keep.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
        threads.clear();
    }
    ~ServerThreads() { stop(); }
};

TEST(QuicWorkers, ConnectionsSpreadOverThreadsAndEndTogether) {
    auto identity = tls::server_config(std::nullopt, false);
    ASSERT_TRUE(identity.ok());
    auto config = tls::game_client_config(tls::fingerprint(identity->certificate));
    ServerThreads server_threads;
    const asio::any_io_executor home = asio::make_strand(server_threads.io);
    std::optional<LoopEndpoint> server(std::in_place, home, identity->config, kWorkers);

    std::mutex seen_lock;
    std::vector<asio::any_io_executor> seen;  // the workers of the accepted connections
    std::promise<void> idle;
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            for (std::size_t n = 0; n < kGames; ++n) {
                auto c = co_await server->endpoint().accept();
                if (!c) co_return;
                {
                    std::lock_guard guard(seen_lock);
                    if (std::find(seen.begin(), seen.end(), c->executor()) == seen.end()) seen.push_back(c->executor());
                }
                asio::co_spawn(c->executor(), echo(*c), asio::detached);
            }
        },
        asio::detached);
    server_threads.start();

    asio::io_context client_io;
    LoopEndpoint client(client_io.get_executor(), std::nullopt, 1);
    std::atomic<std::size_t> echoed{0};
    std::atomic<std::size_t> closed_by_server{0};
    test_support::run_until_done(client_io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        std::vector<quic::Connection> games;
        for (std::size_t i = 0; i < kGames; ++i) {
            auto c = co_await client.endpoint().connect(*config, server->address());
            EXPECT_TRUE(c.ok());
            if (!c) co_return;
            games.push_back(*c);
        }
        for (std::size_t i = 0; i < kGames; ++i) {
            auto stream = co_await games[i].open_bi();
            if (!stream) co_return;
            Bytes line(16, std::byte(i));
            if (!co_await stream->write_all(line)) co_return;
            Bytes back(16);
            auto got = co_await stream->read_exact(back);
            if (got && back == line) ++echoed;
            const Bytes datagram(100, std::byte(i));
            (void)games[i].send_datagram(datagram);
            auto d = co_await games[i].read_datagram();
            EXPECT_TRUE(d.ok() && *d == datagram);
        }
        // The close comes from the endpoint's strand, while the workers run on the other threads.
        asio::post(home, [&] { server->endpoint().close(7, "all at once"); });
        for (auto& game : games) {
            quic::CloseInfo info = co_await game.closed();
            if (info.code == 7 && info.by_peer && info.reason == "all at once") ++closed_by_server;
        }
        asio::co_spawn(
            home,
            [&]() -> asio::awaitable<void> {
                co_await server->endpoint().idle();
                idle.set_value();
            },
            asio::detached);
        (void)executor;
    }());
    ASSERT_EQ(idle.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    server_threads.stop();
    server.reset();

    EXPECT_EQ(echoed, kGames);
    EXPECT_EQ(closed_by_server, kGames);
    EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace norv_net
