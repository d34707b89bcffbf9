// The state lock under contention, and the fan-out of one message to a zone.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <limits>

#include "server/access.hpp"
#include "server/fake_connection.hpp"
#include "server/handle.hpp"

namespace norv_net::server {
namespace {

struct Server {
    asio::io_context io;
    ServerHandle handle{ServerStart{}, [](std::string) {}};
    std::vector<session::OutboundReceiver> receivers;

    explicit Server(std::uint32_t players) {
        with_lock(handle, [&](ServerState& s) {
            for (std::uint32_t n = 1; n <= players; ++n) {
                auto connection = std::make_shared<test_support::FakeConnection>(io.get_executor());
                auto outbound =
                    session::make_outbound(connection, [](std::string) {}, std::numeric_limits<std::size_t>::max());
                receivers.push_back(std::move(outbound.receiver));
                Player p;
                p.set_info({n, "", "", std::nullopt});
                p.zone = 1;
                p.connection = connection;
                p.outbound = std::move(outbound.sender);
                p.pos = proto::Vec3{float(n), 0, 0};
                s.players.emplace(n, std::move(p));
            }
        });
    }
    void drain() {
        for (auto& r : receivers)
            while (r.try_next()) {
            }
    }
};

// Lock, look up one player, unlock, from several threads at once.
void BM_LockLookUpOnePlayer(benchmark::State& state) {
    static Server server(512);
    std::uint32_t n = static_cast<std::uint32_t>(state.thread_index()) * 61 % 512 + 1;
    for (auto _ : state) {
        float x = with_lock(server.handle, [&](ServerState& s) { return (*s.players.at(n).pos)[0]; });
        benchmark::DoNotOptimize(x);
        n = n % 512 + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockLookUpOnePlayer)->Threads(1)->Threads(8)->UseRealTime();

proto::ServerMsg object_message() {
    proto::NetObject o;
    o.id = 4711;
    o.owner = 3;
    o.model = 0x2b6dc64a;
    o.pos = {1023.5f, -2231.25f, 31.0f};
    o.heading = 181.5f;
    o.paint_epoch = 2;
    o.owner_epoch = 5;
    return proto::ServerMsg{proto::ServerMsg::Object{o}};
}

// One object message to every player of a zone, under the lock: encoded once, queued for each.
void BM_SendToZone(benchmark::State& state) {
    Server server(static_cast<std::uint32_t>(state.range(0)));
    proto::ServerMsg msg = object_message();
    std::size_t sent = 0;
    for (auto _ : state) {
        with_lock(server.handle, [&](ServerState& s) { s.send_to_zone(1, 0, msg); });
        if (++sent % 256 == 0) {
            state.PauseTiming();
            server.drain();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["per_player_ns"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendToZone)->Arg(64)->Arg(512);

}  // namespace
}  // namespace norv_net::server
