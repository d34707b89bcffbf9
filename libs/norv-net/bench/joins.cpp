// Joins per second on loopback: handshake, hello, challenge, proof and welcome, with 1, 16 and 128 games
// joining at once, and into a server that holds many players, and the server's CPU time per join. The server runs on a thread of its own, so its CPU
// time is that thread's.

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "bench_server.hpp"
#include "loopback.hpp"
#include "quic_loop.hpp"
#include "server/access.hpp"
#include "server/server.hpp"
#include "test_game.hpp"

namespace norv_net {
namespace {

using test_support::TestGame;

using test_support::BenchServer;

// Games from one loopback address per 16: the gate lets 16 joins of one origin wait at once.
std::vector<std::unique_ptr<test_support::LoopEndpoint>> origins_for(asio::io_context& io, int games) {
    std::vector<std::unique_ptr<test_support::LoopEndpoint>> origins;
    for (int k = 0; k * 16 < games; ++k) {
        std::string host = "127.0.0." + std::to_string(10 + k);
        origins.push_back(std::make_unique<test_support::LoopEndpoint>(io, std::nullopt, 0.0, steady_clock(), host.c_str()));
    }
    return origins;
}

// The join of game `i` from its origin; the game when it was welcomed.
asio::awaitable<std::unique_ptr<TestGame>> join_one(std::vector<std::unique_ptr<test_support::LoopEndpoint>>& origins,
                                                    const BenchServer& server, int i,
                                                    std::optional<IdentityKey> key = std::nullopt) {
    auto game = co_await TestGame::connect(origins[std::size_t(i / 16)]->endpoint(), server.address(), std::move(key));
    if (!game) co_return nullptr;
    auto answer = co_await game->join(game->hello("Player" + std::to_string(i)));
    if (!answer || !*answer || !std::holds_alternative<proto::ServerMsg::Welcome>((**answer).value)) co_return nullptr;
    co_return std::make_unique<TestGame>(std::move(*game));
}

// Runs `each` for games first .. first + count - 1 at once, until all have ended.
void at_once(asio::io_context& io, int first, int count, const std::function<asio::awaitable<void>(int)>& each) {
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        int done = 0;
        for (int i = first; i < first + count; ++i) {
            asio::co_spawn(
                io,
                [&, i]() -> asio::awaitable<void> {
                    co_await each(i);
                    ++done;
                },
                asio::detached);
        }
        while (done < count)
            co_await test_support::sleep_for(std::chrono::microseconds(200));
    }());
}

// Each iteration joins games first .. first + count - 1 at once, each leaving once welcomed: joins a second, and
// the server's CPU and state lock time per join and its departure.
void measure_joins(benchmark::State& state, asio::io_context& io, BenchServer& server, int first, int count,
                   const std::function<asio::awaitable<std::unique_ptr<TestGame>>(int)>& join) {
    std::int64_t joins = 0;
    bool failed = false;
    double cpu_before = server.cpu_seconds();
    auto held_before = lock_held(server.handle()).total;
    for (auto _ : state) {
        int welcomed = 0;
        at_once(io, first, count, [&](int i) -> asio::awaitable<void> {
            if (auto game = co_await join(i)) {
                ++welcomed;
                game->connection().close(0, "bye");
            }
        });
        if (welcomed != count) failed = true;
        joins += welcomed;
    }
    double cpu = server.cpu_seconds() - cpu_before;
    double held = std::chrono::duration<double>(lock_held(server.handle()).total - held_before).count();
    if (failed) state.SkipWithError("a game was not welcomed");
    state.counters["joins/s"] = benchmark::Counter(double(joins), benchmark::Counter::kIsRate);
    state.counters["server_cpu_us/join"] = joins ? cpu / double(joins) * 1e6 : 0;
    state.counters["lock_us/join"] = joins ? held / double(joins) * 1e6 : 0;
}

void BM_Join(benchmark::State& state) {
    const int count = int(state.range(0));
    BenchServer server;
    asio::io_context io;
    auto origins = origins_for(io, count);
    std::vector<IdentityKey> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back(*identity::generate());
    measure_joins(state, io, server, 0, count, [&](int i) { return join_one(origins, server, i, keys[std::size_t(i)]); });
}
BENCHMARK(BM_Join)->Arg(1)->Arg(16)->Arg(128)->UseRealTime()->Unit(benchmark::kMillisecond);

// Joins, 16 at a time, into a server that already holds `players` games which read all they are sent: each join
// lists them in its welcome and is announced to each of them.
void BM_JoinIntoAFullServer(benchmark::State& state) {
    const int players = int(state.range(0));
    constexpr int kAtOnce = 16;
    BenchServer server;
    asio::io_context io;
    auto origins = origins_for(io, players + kAtOnce);
    std::vector<std::unique_ptr<TestGame>> residents(static_cast<std::size_t>(players));
    for (int i = 0; i < players; i += kAtOnce) {
        at_once(io, i, std::min(kAtOnce, players - i), [&](int j) -> asio::awaitable<void> {
            auto& game = residents[std::size_t(j)];
            game = co_await join_one(origins, server, j);
            if (!game) co_return;
            // What the server says is read and let go, as a game does.
            asio::co_spawn(
                io,
                [&game = *game]() -> asio::awaitable<void> {
                    for (;;) {
                        auto next = co_await game.next();
                        if (!next || !*next) co_return;
                    }
                },
                asio::detached);
        });
    }
    if (std::count(residents.begin(), residents.end(), nullptr) > 0) {
        state.SkipWithError("a resident game was not welcomed");
        return;
    }
    measure_joins(state, io, server, players, kAtOnce, [&](int i) { return join_one(origins, server, i); });
    for (auto& game : residents)
        game->connection().close(0, "bye");
    test_support::run_until_done(io, []() -> asio::awaitable<void> {
        co_await test_support::sleep_for(std::chrono::milliseconds(200));
    }());
}
BENCHMARK(BM_JoinIntoAFullServer)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norv_net
