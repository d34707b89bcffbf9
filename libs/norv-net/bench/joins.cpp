// Joins per second on loopback: handshake, hello, challenge, proof and welcome, with 1, 16 and 128 games
// joining at once, and the server's CPU time per join. The server runs on a thread of its own, so its CPU
// time is that thread's.

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "loopback.hpp"
#include "quic_loop.hpp"
#include "test_game.hpp"
#include "bench_server.hpp"
#include "server/server.hpp"

namespace norv_net {
namespace {

using test_support::TestGame;

using test_support::BenchServer;

void BM_Join(benchmark::State& state) {
    const int at_once = int(state.range(0));
    BenchServer server;
    asio::io_context io;
    // The gate lets 16 joins of one origin wait at once: the games come from one loopback address per 16.
    std::vector<std::unique_ptr<test_support::LoopEndpoint>> origins;
    for (int k = 0; k * 16 < at_once; ++k) {
        std::string host = "127.0.0." + std::to_string(10 + k);
        origins.push_back(std::make_unique<test_support::LoopEndpoint>(io, std::nullopt, 0.0, steady_clock(), host.c_str()));
    }
    std::vector<IdentityKey> keys;
    for (int i = 0; i < at_once; ++i)
        keys.push_back(*identity::generate());

    std::int64_t joins = 0;
    bool failed = false;
    double cpu_before = server.cpu_seconds();
    for (auto _ : state) {
        int welcomed = 0;
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            int done = 0;
            for (int i = 0; i < at_once; ++i) {
                asio::co_spawn(
                    executor,
                    [&, i]() -> asio::awaitable<void> {
                        auto game = co_await TestGame::connect(origins[i / 16]->endpoint(), server.address(), keys[i]);
                        if (game) {
                            auto answer = co_await game->join(game->hello("Player" + std::to_string(i)));
                            if (answer && *answer && std::holds_alternative<proto::ServerMsg::Welcome>((**answer).value))
                                ++welcomed;
                            game->connection().close(0, "bye");
                        }
                        ++done;
                    },
                    asio::detached);
            }
            while (done < at_once)
                co_await test_support::sleep_for(std::chrono::microseconds(200));
        }());
        if (welcomed != at_once) failed = true;
        joins += welcomed;
    }
    double cpu = server.cpu_seconds() - cpu_before;
    if (failed) state.SkipWithError("a game was not welcomed");
    state.counters["joins/s"] = benchmark::Counter(double(joins), benchmark::Counter::kIsRate);
    state.counters["server_cpu_us/join"] = joins ? cpu / double(joins) * 1e6 : 0;
}
BENCHMARK(BM_Join)->Arg(1)->Arg(16)->Arg(128)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norv_net
