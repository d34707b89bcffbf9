// The program's controller on real connections: an isolated loss on a path whose delay stays flat leaves the
// window alone, where the QUIC layer's stock CUBIC shrinks it.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "quic_loop.hpp"
#include "security/tls.hpp"

namespace norv_net {
namespace {

using namespace std::chrono_literals;
using test_support::LoopEndpoint;
using test_support::sleep_for;
using Kind = congestion::Factory::Kind;

struct Transfer {
    int window_cuts = 0;  // times the sender's window was seen smaller than before
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
};

// One side sends 2 MB on a stream over 10 ms each way with 1 % of the packets lost, on both sides' controller.
Transfer bulk(Kind kind, bool server_sends) {
    asio::io_context io;
    auto identity = tls::server_config(std::nullopt, false);
    identity->config.transport.congestion.kind = kind;
    auto config = tls::game_client_config(std::nullopt);
    config->transport.congestion.kind = kind;
    LoopEndpoint server(io, identity->config);
    LoopEndpoint client(io, std::nullopt);
    server.set_path({.delay = 10ms, .loss = 0.01, .seed = 3});
    client.set_path({.delay = 10ms, .loss = 0.01, .seed = 4});
    Transfer run;
    constexpr std::size_t kBytes = 2 << 20;
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto c = co_await client.endpoint().connect(*config, server.address());
        auto s = co_await test_support::accept_open(server.endpoint());
        if (!c || !s) co_return;
        quic::Connection sender = server_sends ? *s : *c;
        quic::Connection receiver = server_sends ? *c : *s;
        auto executor = co_await asio::this_coro::executor;
        bool done = false;
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                std::uint64_t last = 0;
                while (!done) {
                    const std::uint64_t cwnd = sender.stats().cwnd;
                    if (cwnd < last) ++run.window_cuts;
                    last = cwnd;
                    co_await sleep_for(1ms);
                }
            },
            asio::detached);
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                auto stream = co_await sender.open_uni(quic::Priority::Bundle);
                if (!stream) co_return;
                const Bytes data(kBytes, std::byte{2});
                co_await stream->write_all(data);
            },
            asio::detached);
        auto stream = co_await receiver.accept_stream();
        if (stream) {
            Bytes buffer(64 << 10);
            while (run.received < kBytes) {
                auto n = co_await stream->read_exact(buffer);
                if (!n) break;
                run.received += *n;
            }
        }
        done = true;
        run.lost = server.path()->counts().lost + client.path()->counts().lost;
        c->close(0, "bye");
        co_await sleep_for(50ms);
    }());
    return run;
}

TEST(CongestionOnTheWire, IsolatedLossesLeaveTheWindowOnBothSides) {
    for (bool server_sends : {true, false}) {
        SCOPED_TRACE(server_sends ? "the server sends" : "the client sends");
        const Transfer ours = bulk(Kind::Program, server_sends);
        const Transfer stock = bulk(Kind::Cubic, server_sends);
        ASSERT_EQ(ours.received, 2u << 20);
        ASSERT_EQ(stock.received, 2u << 20);
        EXPECT_GT(ours.lost, 0u);
        // Alone the path's delay stays flat and ours never cuts; a stall of a loaded machine can raise the round
        // trip for a moment and earn it a cut or two, where stock cuts at about every loss.
        EXPECT_GT(stock.window_cuts, 4) << stock.window_cuts;
        EXPECT_LE(ours.window_cuts, stock.window_cuts / 4) << ours.window_cuts << " against " << stock.window_cuts;
    }
}

}  // namespace
}  // namespace norv_net
