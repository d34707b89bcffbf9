// Driven by the project's own client against the real server on loopback: joins per second, 16 clients joining
// at once, and the round trip of a ping through the server (sent to another player, answered by its client)
// with 1, 64 and 512 clients connected, each of them also pinging every player every 3 seconds as the client
// does. With one client it pings itself.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "client/handle.hpp"
#include "game_server.hpp"
#include "security/identity.hpp"

namespace norv_net {
namespace {

using namespace std::chrono_literals;
using client::ClientEvent;
using client::ClientHandle;
using test_support::GameServer;

// At most this many joins wait at once from one address, as the server's join gate lets them.
constexpr std::size_t kBatch = 16;

std::vector<IdentityKey> keys(std::size_t n) {
    std::vector<IdentityKey> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(*identity::generate());
    return out;
}

// Starts the clients, kBatch at a time, and waits until each batch is in; nothing when one was not let in.
std::optional<std::vector<ClientHandle>> join_all(const GameServer& server, const std::vector<IdentityKey>& keys) {
    std::vector<ClientHandle> clients;
    for (std::size_t first = 0; first < keys.size(); first += kBatch) {
        std::size_t end = std::min(keys.size(), first + kBatch);
        for (std::size_t i = first; i < end; ++i) {
            auto started = client::start(server.address(), "Bot" + std::to_string(i), keys[i]);
            if (!started) return std::nullopt;
            clients.push_back(std::move(*started));
        }
        bool in = GameServer::until([&] {
            for (std::size_t i = first; i < end; ++i)
                if (!clients[i].world().me) return false;
            return true;
        });
        if (!in) return std::nullopt;
    }
    return clients;
}

void BM_ClientJoins(benchmark::State& state) {
    GameServer server(100000);
    auto ids = keys(kBatch);
    std::int64_t joins = 0;
    for (auto _ : state) {
        auto clients = join_all(server, ids);
        if (!clients) {
            state.SkipWithError("a client was not let in");
            break;
        }
        joins += std::int64_t(clients->size());
        state.PauseTiming();
        clients.reset();
        GameServer::until([&] { return server.players() == 0; });
        state.ResumeTiming();
    }
    state.counters["joins/s"] = benchmark::Counter(double(joins), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientJoins)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PingThroughServer(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    GameServer server(100000);
    auto clients = join_all(server, keys(n));
    if (!clients) {
        state.SkipWithError("a client was not let in");
        return;
    }
    ClientHandle& pinger = clients->front();
    std::uint32_t target = *clients->at(n > 1 ? 1 : 0).world().me;
    double total_ms = 0;
    std::int64_t pongs = 0;
    for (auto _ : state) {
        pinger.events();
        pinger.ping(target);
        std::optional<std::chrono::nanoseconds> rtt;
        GameServer::until([&] {
            for (const ClientEvent& e : pinger.events())
                if (const auto* pong = std::get_if<ClientEvent::Pong>(&e.value); pong && pong->id == target)
                    rtt = pong->rtt;
            return rtt.has_value();
        });
        if (!rtt) {
            state.SkipWithError("no pong came back: the server did not pass the ping on");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*rtt).count());
        total_ms += std::chrono::duration<double, std::milli>(*rtt).count();
        ++pongs;
    }
    state.counters["rtt_ms"] = pongs ? total_ms / double(pongs) : 0;
    state.counters["clients"] = double(n);
}
BENCHMARK(BM_PingThroughServer)
    ->Arg(1)
    ->Arg(64)
    ->Arg(512)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

// Closing a joined client, as the bot does at its end: how long the close takes, and the share of closed
// clients the server heard say bye (the others it learns of from the connection's close alone).
void BM_CloseJoinedClient(benchmark::State& state) {
    GameServer server(100000);
    auto id = keys(1);
    std::int64_t closed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto clients = join_all(server, id);
        if (!clients) {
            state.SkipWithError("the client was not let in");
            break;
        }
        state.ResumeTiming();
        clients->front().close();
        state.PauseTiming();
        ++closed;
        GameServer::until([&] { return server.players() == 0; });
        state.ResumeTiming();
    }
    std::int64_t byes = 0;
    for (const std::string& line : server.lines())
        byes += line.find(" out: said bye") != std::string::npos;
    state.counters["said_bye"] = closed ? double(byes) / double(closed) : 0;
}
BENCHMARK(BM_CloseJoinedClient)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norv_net

