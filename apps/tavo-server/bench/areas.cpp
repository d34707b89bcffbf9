// The area work of the resources thread, which must fit many times into its
// 200 ms cadence: one membership pass with 2,048 players and 256 areas, and
// the delivery of 2,048 enter callbacks (16 resources with 128 each). The
// counter "per_200ms" says how many such passes fit into one cadence.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resources/areas/api.hpp"
#include "resources/areas/cells.hpp"
#include "resources/areas/delivery.hpp"
#include "server/access.hpp"
#include "server/fake_connection.hpp"

namespace {

namespace areas = tavo::areas;
namespace server = norv_net::server;

constexpr int kPlayers = 2048;

using Steady = std::chrono::steady_clock;

// How many of the timed passes fit into one cadence.
void per_cadence(benchmark::State& state, Steady::duration timed) {
    double seconds = std::chrono::duration<double>(timed).count();
    // For example, 1,000 passes in 0.5 s give 0.2 * 1000 / 0.5 = 400 per cadence. Zero measured
    // time gives 0 instead of a division by zero.
    state.counters["per_200ms"] = seconds > 0 ? 0.2 * static_cast<double>(state.iterations()) / seconds : 0;
}

// 2,048 players spread over a square of 4 km, and 256 areas of 8 resources over the same square.
void BM_MembershipPass(benchmark::State& state) {
    areas::AreaRegistry registry;
    std::vector<server::PlayerPose> samples;
    for (std::uint32_t id = 1; id <= kPlayers; ++id) {
        server::PlayerPose p;
        p.has_position = true;
        p.id = id;
        p.connection_id = id;
        // The remainder is turned into a float before 2000 is taken off, because the unsigned
        // value would wrap below zero. Player 1 stands at (-1963, -1947).
        p.pos = {float(id * 37 % 4000) - 2000, float(id * 53 % 4000) - 2000, 10};
        p.on_foot = true;
        samples.push_back(p);
    }
    for (int r = 0; r < 8; ++r) {
        std::uint64_t g = *registry.add_instance("r" + std::to_string(r));
        for (int a = 0; a < 32; ++a) {
            // r * 32 + a numbers the areas 0 to 255 across the resources, so no two resources
            // repeat the same run of centres. Area 31 lies at (-1939, 201).
            float x = float((r * 32 + a) * 131 % 4000) - 2000, y = float((r * 32 + a) * 71 % 4000) - 2000;
            if (!registry.create(g, areas::AreaScope{areas::AreaScope::All{}}, {x, y, 10}, 100, "any"))
                throw std::runtime_error("area");
        }
    }
    Steady::duration timed{};
    for (auto _ : state) {
        auto began = Steady::now();
        areas::CellsPass pass = areas::cells(registry, samples);
        // Keeps the compiler from dropping a pass whose result is not read.
        benchmark::DoNotOptimize(pass);
        // Taken before `pass` goes out of scope, so the counter leaves out freeing the result,
        // while the benchmark's own time includes it.
        timed += Steady::now() - began;
    }
    per_cadence(state, timed);
}
BENCHMARK(BM_MembershipPass)->Unit(benchmark::kMicrosecond);

// Sixteen script hosts, each with one area and one enter callback, and 128 connected players
// standing in every area. Members are destroyed in reverse order, so the hosts go before the
// registry and the server handle they were registered with, and the io_context whose executor the
// connections were given goes last.
struct Watchers {
    asio::io_context io;
    server::ServerHandle handle{server::ServerStart{}, [](std::string) {}};
    std::shared_ptr<areas::AreaRegistry> registry = std::make_shared<areas::AreaRegistry>();
    std::vector<tavo::script::ScriptHost> hosts;
    std::vector<std::uint64_t> generations;
    std::vector<server::PlayerPose> samples;

    Watchers() {
        server::with_lock(handle, [&](server::ServerState& s) {
            for (std::uint32_t id = 1; id <= 128; ++id) {
                server::Player p;
                p.set_info({id, "p" + std::to_string(id), std::string(56, 'a') + std::to_string(10000000 + id),
                            std::nullopt});
                p.joined = true;
                p.alive = true;
                p.connection = std::make_shared<norv_net::test_support::FakeConnection>(io.get_executor());
                // The same id and connection_id as in the samples below, so that a pose and its
                // entry in the server state describe one player.
                p.connection_id = id;
                s.players[id] = std::move(p);
            }
        });
        for (std::uint32_t id = 1; id <= 128; ++id) {
            server::PlayerPose p;
            p.has_position = true;
            p.id = id;
            p.connection_id = id;
            // The remainders are at most 9 and 6, so a player stands no more than about 10.8 from
            // the origin, where each script centres its area.
            p.pos = {float(id % 10), float(id % 7), 0};
            samples.push_back(p);
        }
        for (int r = 0; r < 16; ++r) {
            std::string name = "r" + std::to_string(r);
            auto host = tavo::script::ScriptHost::make(name, tavo::script::kScriptLimits, [](std::string) {});
            if (!host) throw std::runtime_error(host.error());
            std::uint64_t g = *registry->add_instance(name);
            // Must come before the chunk runs, since the script uses `world` at its top level.
            if (!areas::register_api(*host, registry, g, handle)) throw std::runtime_error("api");
            auto ran = host->run_chunk("heard = 0 world.watch('enter', function() heard = heard + 1 end) "
                                       "world.area({all = true}, {x = 0, y = 0, z = 0}, 20, 'any')",
                                       "main.lua");
            if (!ran) throw std::runtime_error(ran.error());
            // Hosts and generations are pushed together, so that an index means the same resource
            // in both; host_of relies on it.
            hosts.push_back(std::move(*host));
            generations.push_back(g);
        }
    }

    // Gives null for an unknown generation. The pointer refers into the vector, so it holds only
    // while no host is added, and after the constructor none is.
    tavo::script::ScriptHost* host_of(std::uint64_t generation) {
        for (std::size_t i = 0; i < generations.size(); ++i)
            if (generations[i] == generation) return &hosts[i];
        return nullptr;
    }
};

void BM_DeliverChanges(benchmark::State& state) {
    Watchers w;
    Steady::duration timed{};
    for (auto _ : state) {
        state.PauseTiming();
        // Forgetting the memberships makes every player enter again. Otherwise the next iteration
        // would find nobody new and the check on the queue would throw.
        w.registry->swap_memberships({});
        areas::PassChanges changes = areas::membership_changes(*w.registry, w.samples);
        // 16 areas times 128 players is 2,048 enter changes; another number would mean that a
        // different load is being timed.
        if (changes.queue.size() != 2048 || !changes.failed.empty()) throw std::runtime_error("changes");
        state.ResumeTiming();
        auto began = Steady::now();
        // Delivery consumes the changes, which is why they are computed afresh in each iteration,
        // outside the timed span.
        auto failed = areas::deliver(*w.registry, w.handle, std::move(changes),
                                     [&](std::uint64_t g) { return w.host_of(g); });
        timed += Steady::now() - began;
        if (!failed.empty()) throw std::runtime_error("failed");
    }
    per_cadence(state, timed);
}
BENCHMARK(BM_DeliverChanges)->Unit(benchmark::kMicrosecond);

}  // namespace
