// What a server function costs a script: a call through the native trampoline
// (is_admin, player) next to a call of an empty Lua function, and players()
// with 256 players in the game. Each iteration is one event whose handler
// makes 1,000 calls (players(): 10).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "resources/api.hpp"
#include "server/access.hpp"

namespace {

namespace server = norv_net::server;
using tavo::resources::ServerParts;

// A game state and one script host tied to it. The handle is declared before the host, so it is
// built first and destroyed last, and the host can be registered against it in the constructor.
struct Bench {
    server::ServerHandle handle{server::ServerStart{}, [](std::string) {}};
    tavo::script::ScriptHost host = make();

    explicit Bench(std::uint32_t players) {
        server::with_lock(handle, [&](server::ServerState& s) {
            for (std::uint32_t id = 1; id <= players; ++id) {
                server::Player p;
                // Adding the id to 10000000 keeps the number at eight digits, so every key is 56 +
                // 8 = 64 characters long and differs by id: player 3's ends in 10000003.
                std::string key = std::string(56, 'a') + std::to_string(10000000 + id);
                p.set_info({id, "player " + std::to_string(id), key, std::nullopt});
                p.hello_key = key;
                p.joined = true;
                p.pos = norv_net::proto::Vec3{12.5f, -3.25f, float(id)};
                // The key leads to the id here and the id to the player below, so both maps must
                // be filled with the same id.
                s.numbers[key] = id;
                s.players[id] = std::move(p);
            }
        });
        auto admins = std::make_shared<server::AdminSet>();
        // Player keys begin with 'a', so this entry makes the admin set non-empty without matching
        // any of them.
        admins->entries.insert(std::string(64, 'b'));
        ServerParts parts{handle, admins, std::make_shared<tavo::weather::Weather>(),
                          std::make_shared<tavo::resources::OutgoingQueue>(),
                          std::make_shared<tavo::resources::CommandRegistry>()};
        auto registered = tavo::resources::register_server_api(
            host, parts, {"bench", tavo::resources::ManifestKind::toml, std::make_shared<int>(0)});
        if (!registered) throw std::runtime_error(registered.error());
    }

    static tavo::script::ScriptHost make() {
        auto host = tavo::script::ScriptHost::make("bench", tavo::script::kScriptLimits, [](std::string) {});
        if (!host) throw std::runtime_error(host.error());
        return std::move(host).value();
    }

    // The loop is written into the Lua handler, so one dispatch covers `calls` runs of `body` and
    // its own cost is spread over them.
    void run(benchmark::State& state, const std::string& body, int calls) {
        auto loaded = host.run_chunk("on('b', function() for i = 1, " + std::to_string(calls) + " do " + body +
                                         " end end)",
                                     "bench.lua");
        if (!loaded) throw std::runtime_error(loaded.error());
        for (auto _ : state) {
            auto errors = host.dispatch("b", {});
            if (!errors.empty()) state.SkipWithError(errors.front().c_str());
        }
        // Counting calls instead of events makes the items per second comparable between
        // benchmarks with different `calls`.
        state.SetItemsProcessed(std::int64_t(state.iterations()) * calls);
    }
};

// An empty Lua function, then two server functions through the trampoline.
const char* const kCalls[] = {"empty(3)", "is_admin(3)", "player(3)"};

void BM_Call(benchmark::State& state) {
    Bench b(8);
    // A Lua global, so the handler that run() loads as a separate chunk in the same host can find
    // it.
    if (!b.host.run_chunk("function empty(id) end", "empty.lua")) state.SkipWithError("no function");
    // The argument indexes kCalls, so the DenseRange below, whose upper end is inclusive, must
    // grow or shrink with the array.
    const char* call = kCalls[state.range(0)];
    state.SetLabel(call);
    b.run(state, call, 1000);
}
BENCHMARK(BM_Call)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Players256(benchmark::State& state) {
    Bench b(256);
    b.run(state, "players()", 10);
}
BENCHMARK(BM_Players256)->Unit(benchmark::kMicrosecond);

}  // namespace
