// The relay under load over real QUIC on loopback, in one run: N games join,
// walk in one zone of 1 km² and each send 30 player states a second for 3 s.
// Reported: the delay from a state's send to its receipt by another game (p50,
// p99), the share of the states delivered to the games within 50 m (which the
// relay schedule gives every state), the datagrams received per state sent,
// and the server's CPU: its thread's time per state taken, an upper bound of
// the time spent under the state lock per datagram (the in-process figure is
// bench_relay's BM_PlayerStateDatagram). The games run on four threads of
// their own.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "bench_server.hpp"
#include "proto/datagram.hpp"
#include "server/distance.hpp"
#include "test_game.hpp"

namespace norv_net {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test_support::TestGame;

constexpr int kThreads = 4;
constexpr auto kPeriod = std::chrono::microseconds(33'333);
constexpr auto kRun = 3s;
constexpr float kSide = 1000;
constexpr float kNear = 50;

constexpr std::uint32_t kMostStates = 256;

struct Walker {
    std::optional<TestGame> game;
    std::uint32_t number = 0;
    proto::Vec3 home{};
    // When each state went, by sequence; read by the other game threads.
    std::array<std::atomic<std::int64_t>, kMostStates> sent_at{};
    std::atomic<std::uint32_t> sent{0};
};

std::int64_t ticks(Steady::time_point t) { return t.time_since_epoch().count(); }

// What all games saw, gathered under one mutex per game thread's batch.
struct Tally {
    std::mutex lock;
    std::vector<double> delays_ms;
    std::uint64_t received = 0;
    std::uint64_t received_near = 0;
};

Bytes state_of(std::uint32_t seq, const proto::Vec3& pos) {
    proto::StateFields f;
    f.seq = seq;
    f.pos = pos;
    f.vital = 200;
    proto::StateSample sample;
    sample.value = proto::StateSample::Player{f};
    return sample.encode();
}

void BM_RelayLoad(benchmark::State& state) {
    const int n = int(state.range(0));
    test_support::BenchServer server;
    std::vector<Walker> walkers(n);
    std::minstd_rand random(11);
    std::uniform_real_distribution<float> coord(0, kSide);
    for (Walker& w : walkers)
        w.home = {coord(random), coord(random), 0};
    std::vector<IdentityKey> keys;
    for (int i = 0; i < n; ++i)
        keys.push_back(*identity::generate());

    std::vector<std::uint32_t> index_of_number(n + 1, 0);
    std::vector<std::vector<bool>> near(n, std::vector<bool>(n, false));
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            near[a][b] = a != b && server::distance(walkers[a].home, walkers[b].home) <= kNear;

    Tally tally;
    std::atomic<int> joined{0};
    std::atomic<bool> failed{false};
    std::atomic<int> not_connected{0}, not_welcomed{0};
    Steady::time_point start{};
    std::atomic<bool> started{false};
    double cpu_before = 0;

    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                asio::io_context io;
                std::vector<std::unique_ptr<test_support::LoopEndpoint>> origins;
                std::vector<int> mine;
                for (int i = t; i < n; i += kThreads)
                    mine.push_back(i);
                for (std::size_t k = 0; k * 16 < mine.size(); ++k) {
                    std::string host = "127.0." + std::to_string(10 + t) + "." + std::to_string(10 + k);
                    origins.push_back(
                        std::make_unique<test_support::LoopEndpoint>(io, std::nullopt, 0.0, steady_clock(), host.c_str()));
                }
                test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
                    auto executor = co_await asio::this_coro::executor;
                    std::atomic<int> done{0};
                    // In waves of 32 a thread, as the join gate takes at most 256 at once.
                    for (std::size_t k = 0; k < mine.size(); ++k) {
                        while (int(k) - done >= 32)
                            co_await test_support::sleep_for(1ms);
                        asio::co_spawn(
                            executor,
                            [&, k]() -> asio::awaitable<void> {
                                int i = mine[k];
                                Walker& w = walkers[i];
                                // A handshake lost on a loaded machine is tried again.
                                auto game = co_await TestGame::connect(origins[k / 16]->endpoint(), server.address(), keys[i]);
                                for (int again = 0; !game && again < 3; ++again)
                                    game = co_await TestGame::connect(origins[k / 16]->endpoint(), server.address(), keys[i]);
                                if (!game) {
                                    ++not_connected;
                                    failed = true;
                                    ++done;
                                    co_return;
                                }
                                auto answer = co_await game->join(game->hello("Walker" + std::to_string(i)));
                                const auto* welcome = answer && *answer ? std::get_if<proto::ServerMsg::Welcome>(&(**answer).value) : nullptr;
                                if (!welcome) {
                                    ++not_welcomed;
                                    failed = true;
                                    ++done;
                                    co_return;
                                }
                                w.number = welcome->id;
                                w.game.emplace(std::move(*game));
                                ++joined;
                                ++done;
                            },
                            asio::detached);
                    }
                    while (done < int(mine.size()))
                        co_await test_support::sleep_for(1ms);
                    while (!started)
                        co_await test_support::sleep_for(1ms);
                    // Every game sends and reads until the run ends.
                    std::atomic<int> running{0};
                    for (int i : mine) {
                        if (!walkers[i].game) continue;
                        running += 2;
                        asio::co_spawn(
                            executor,
                            [&, i]() -> asio::awaitable<void> {
                                Walker& w = walkers[i];
                                auto next = Steady::now() + std::chrono::microseconds(i * 7919 % 33'333);
                                for (std::uint32_t seq = 0; seq < kMostStates && Steady::now() < start + kRun; ++seq) {
                                    asio::steady_timer timer(executor, next);
                                    co_await timer.async_wait(test_support::kNoThrow);
                                    float swing = 2 * std::sin(float(seq) / 30);
                                    proto::Vec3 at{w.home[0] + swing, w.home[1], 0};
                                    w.sent_at[seq] = ticks(Steady::now());
                                    w.sent = seq + 1;
                                    (void)w.game->connection().send_datagram(state_of(seq, at));
                                    next += kPeriod;
                                }
                                --running;
                            },
                            asio::detached);
                        asio::co_spawn(
                            executor,
                            [&, i]() -> asio::awaitable<void> {
                                std::vector<double> delays;
                                std::uint64_t received = 0, received_near = 0;
                                Walker& w = walkers[i];
                                while (Steady::now() < start + kRun + 200ms) {
                                    using namespace asio::experimental::awaitable_operators;
                                    auto got = co_await (w.game->connection().read_datagram() || test_support::sleep_for(50ms));
                                    if (got.index() == 1) continue;
                                    if (!std::get<0>(got)) break;
                                    auto sample = proto::StateSample::decode(*std::get<0>(got));
                                    auto* p = sample ? std::get_if<proto::StateSample::Player>(&sample->value) : nullptr;
                                    if (!p || p->id == 0 || p->id > std::uint32_t(n)) continue;
                                    int from = int(index_of_number[p->id]);
                                    if (p->seq >= walkers[from].sent) continue;
                                    ++received;
                                    received_near += near[from][i];
                                    auto sent_at = Steady::time_point(Steady::duration(walkers[from].sent_at[p->seq].load()));
                                    delays.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sent_at).count());
                                }
                                {
                                    std::lock_guard guard(tally.lock);
                                    tally.delays_ms.insert(tally.delays_ms.end(), delays.begin(), delays.end());
                                    tally.received += received;
                                    tally.received_near += received_near;
                                }
                                --running;
                            },
                            asio::detached);
                    }
                    while (running > 0)
                        co_await test_support::sleep_for(5ms);
                    for (int i : mine)
                        if (walkers[i].game) walkers[i].game->connection().close(0, "bye");
                    co_await test_support::sleep_for(100ms);
                    for (int i : mine)
                        walkers[i].game.reset();  // before the thread's io_context goes
                }());
            });
        }
        while (joined < n && !failed)
            std::this_thread::sleep_for(5ms);
        for (const Walker& w : walkers)
            if (w.number && w.number <= std::uint32_t(n)) index_of_number[w.number] = std::uint32_t(&w - walkers.data());
        cpu_before = server.cpu_seconds();
        start = Steady::now();
        started = true;
        for (auto& t : threads)
            t.join();
    }
    if (failed) {
        std::string why = std::to_string(not_connected) + " games did not connect, " + std::to_string(not_welcomed) +
                          " were not welcomed";
        state.SkipWithError(why.c_str());
    }
    double cpu = server.cpu_seconds() - cpu_before;
    std::uint64_t sent = 0, sent_near_expected = 0;
    for (int a = 0; a < n; ++a) {
        sent += walkers[a].sent;
        sent_near_expected += walkers[a].sent * std::size_t(std::count(near[a].begin(), near[a].end(), true));
    }
    auto& d = tally.delays_ms;
    std::sort(d.begin(), d.end());
    auto pct = [&](double q) { return d.empty() ? 0.0 : d[std::min(d.size() - 1, std::size_t(q * double(d.size())))]; };
    state.counters["delay_p50_ms"] = pct(0.50);
    state.counters["delay_p99_ms"] = pct(0.99);
    state.counters["near_delivered"] = sent_near_expected ? double(tally.received_near) / double(sent_near_expected) : 0;
    state.counters["received_per_state"] = sent ? double(tally.received) / double(sent) : 0;
    state.counters["states_sent_per_s"] = double(sent) / std::chrono::duration<double>(kRun).count();
    state.counters["server_cpu_share"] = cpu / std::chrono::duration<double>(kRun).count();
    state.counters["server_cpu_us_per_state"] = sent ? cpu / double(sent) * 1e6 : 0;
}
BENCHMARK(BM_RelayLoad)->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norv_net
