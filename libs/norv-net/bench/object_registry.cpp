// The registry's two passes, each of which holds the state lock from start to
// end: 100 players over two zones and 500 to 10,000 objects.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <limits>
#include <random>

#include "server/access.hpp"
#include "server/fake_connection.hpp"
#include "server/object_registry.hpp"

namespace norv_net::server {
namespace {

struct World {
    asio::io_context io;
    ServerHandle handle{ServerStart{}, [](std::string) {}};
    std::vector<session::OutboundReceiver> receivers;
    ObjectRegistry registry{handle, [](std::string) {}};

    // Players spread over 3 km; each object within 200 m of its owner, so that
    // every pass looks at all of them and the state stays as it is.
    World(std::uint32_t players, std::uint32_t objects) {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> area(0, 3000), near(-140, 140);
        with_lock(handle, [&](ServerState& s) {
            Instant now = handle.clock().now();
            for (std::uint32_t n = 1; n <= players; ++n) {
                auto connection = std::make_shared<test_support::FakeConnection>(io.get_executor());
                auto outbound =
                    session::make_outbound(connection, [](std::string) {}, std::numeric_limits<std::size_t>::max());
                receivers.push_back(std::move(outbound.receiver));
                Player p;
                p.set_info({n, "", "", std::nullopt});
                p.zone = n % 2;
                p.joined = true;
                p.connection = connection;
                p.outbound = std::move(outbound.sender);
                p.pos = proto::Vec3{area(random), area(random), 0};
                if (n % 5 == 0) {  // a fifth in vehicles, half of those driving
                    p.vehicle = n / 10;
                    p.vehicle_at = now;
                    p.driver = n % 10 == 0;
                    p.seat = p.driver ? -1 : 0;
                }
                s.players.emplace(n, std::move(p));
            }
            for (std::uint32_t i = 0; i < objects; ++i) {
                proto::NetObject o;
                o.id = s.new_object_id();
                o.owner = i % players + 1;
                const proto::Vec3& at = *s.players.at(o.owner).pos;
                o.pos = {at[0] + near(random), at[1] + near(random), 0};
                o.kind = i % 3 == 0 ? proto::PedOrVehicle::Ped : proto::PedOrVehicle::Vehicle;
                o.tag = i % 3 == 1 ? kParkedBit | (i + 1) : i + 1;
                s.objects.emplace(o.id, o);
            }
        });
        registry.population_pass();  // the first pass tells everybody; later ones find nothing new
        drain();
    }
    void drain() {
        for (auto& r : receivers)
            while (r.try_next()) {
            }
    }
};

void BM_PopulationPass(benchmark::State& state) {
    World world(100, static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state)
        world.registry.population_pass();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PopulationPass)->Arg(500)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_OwnershipPass(benchmark::State& state) {
    World world(100, static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state)
        world.registry.ownership_pass();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OwnershipPass)->Arg(500)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norv_net::server
