// What a race costs the resources thread. One 250 ms tick of a running race
// with 16 racers in their cars (each racer looked up and watched, the cars
// compared, the standings every fourth tick); a hit on a racer from the game
// server's hook to its answer, through the real resources thread running 50
// resources (the default ones and fillers, each asked), against the 25 ms the
// game session waits; and the save resource's store once 10,000 player keys
// are in it: its size, the keys that fit in 4 MiB, and one save pass.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bundled/table.hpp"
#include "config/admin_tag.hpp"
#include "resources/api.hpp"
#include "resources/powers.hpp"
#include "resources/registry/build.hpp"
#include "resources/registry/store.hpp"
#include "resources/thread/thread.hpp"
#include "script/harness.hpp"
#include "server/access.hpp"
#include "server/fake_connection.hpp"
#include "server/state/outbound.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = norv_net::server;
using namespace std::chrono_literals;
using namespace tavo;
using Steady = std::chrono::steady_clock;
using resources::ManifestKind;
using resources::ServerParts;

constexpr std::uint32_t kRacers = 16;
constexpr const char* kLoopRace =
    R"({"races": {"loop": {"points": [[0, 0, 0], [0, 100, 0], [0, 200, 0], [0, 300, 0]]}}})";

std::string key_of(std::uint32_t id) { return std::string(56, 'a') + std::to_string(10000000 + id); }

// Players 1..n near the start line of the loop race, on fake connections whose channels are emptied on demand.
struct Players {
    asio::io_context io;
    server::ServerHandle handle{server::ServerStart{}, [](std::string) {}};
    std::vector<server::session::OutboundReceiver> receivers;

    explicit Players(std::uint32_t n) {
        server::with_lock(handle, [&](server::ServerState& s) {
            for (std::uint32_t id = 1; id <= n; ++id) {
                auto connection = std::make_shared<norv_net::test_support::FakeConnection>(io.get_executor());
                auto outbound = server::session::make_outbound(connection, [](std::string) {});
                receivers.push_back(std::move(outbound.receiver));
                server::Player p;
                p.set_info({id, "racer " + std::to_string(id), key_of(id), std::nullopt});
                p.hello_key = key_of(id);
                p.joined = true;
                p.connection = connection;
                p.connection_id = 100 + id;
                p.outbound = std::move(outbound.sender);
                p.pos = norv_net::proto::Vec3{float(id % 8), -float(id), 0};
                s.numbers[key_of(id)] = id;
                s.players[id] = std::move(p);
            }
        });
    }

    void drain() {
        for (auto& r : receivers)
            while (r.try_next()) {
            }
    }

    // Each player in the driver's seat of the car held for them, the state fresh; false while one has none.
    bool drive(float dx = 0) {
        return server::with_lock(handle, [&](server::ServerState& s) {
            std::size_t seated = 0;
            for (const auto& [object, held] : s.handoff) {
                auto it = s.players.find(held.player);
                if (it == s.players.end()) continue;
                it->second.car = object;
                it->second.driving_at = handle.clock().now();
                if (it->second.pos) (*it->second.pos)[0] += dx;
                ++seated;
            }
            return seated >= kRacers;
        });
    }
};

ServerParts parts_of(const server::ServerHandle& handle) {
    return {handle, std::make_shared<server::AdminSet>(), std::make_shared<weather::Weather>(),
            std::make_shared<resources::OutgoingQueue>(), std::make_shared<resources::CommandRegistry>()};
}

std::string bundled(std::string_view path) {
    for (const auto& file : bundled::default_files())
        if (file.path == path) return std::string(file.content);
    throw std::runtime_error(std::string(path) + ": not a default file");
}

void check(const std::vector<std::string>& errors) {
    if (!errors.empty()) throw std::runtime_error(errors.front());
}

// The store's writes go nowhere: what is measured is the script's side.
store::Store& no_disk() {
    static store::Store service{{1000ms, [](const fs::path&, std::string_view) -> norv_net::Result<void> { return {}; }}};
    return service;
}

// A default resource's server scripts in a host on the test clock, over the server API and a store of `store_json`.
struct Scripted {
    TempDir dir;
    script::testing::Harness h;

    Scripted(const std::string& name, const ServerParts& parts, const std::vector<std::string>& files,
             const std::string& store_json)
        : h(name, {256u << 20, std::chrono::seconds(10)}) {
        std::ofstream(dir.path() / "store.json") << store_json;
        resources::OtherFamilies others;
        fs::path file = dir.path() / "store.json";
        others.store = [file](script::ScriptHost& host) { return registry::register_store(host, file, no_disk()); };
        auto registered = resources::register_server_api(h.host(), parts, {name, ManifestKind::toml,
                                                                          std::make_shared<int>(0)}, others);
        if (!registered) throw std::runtime_error(registered.error());
        for (const std::string& f : files)
            if (auto error = h.load(bundled(name + "/" + f), f); !error.empty()) throw std::runtime_error(error);
    }
};

void BM_RaceTickWith16Racers(benchmark::State& state) {
    Players players(kRacers);
    Scripted race("race", parts_of(players.handle), {"races.luau", "server.luau"}, kLoopRace);
    check(race.h.host().deliver_event("race:open", 1, std::vector<norv_net::proto::JsonValue>{"loop"}));
    for (std::uint32_t id = 2; id <= kRacers; ++id)
        race.h.command("/race join", id);
    check(race.h.advance(250ms));
    if (!players.drive()) throw std::runtime_error("not every racer got a car");
    race.h.command("/race start", 1);
    for (int i = 0; i < 21; ++i)
        check(race.h.advance(250ms));
    float sway = 1;
    for (auto _ : state) {
        state.PauseTiming();
        sway = -sway;
        players.drive(sway);
        players.drain();
        state.ResumeTiming();
        auto errors = race.h.advance(250ms);
        if (!errors.empty()) state.SkipWithError(errors.front().c_str());
    }
}
// 2,000 ticks are 500 s of a race, well within its 1,800 s.
BENCHMARK(BM_RaceTickWith16Racers)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The default resources and fillers up to 50, each filler asked about every hit.
struct Thread {
    TempDir dir;
    Players players{kRacers};
    std::optional<resources::ResourcesSender> sender;
    int running = 0;

    Thread() {
        std::set<fs::path> names;
        for (const auto& file : bundled::default_files()) {
            fs::path path = dir.path() / file.path;
            if (file.path == "README.md") continue;
            names.insert(*fs::path(file.path).begin());
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << file.content;
        }
        std::ofstream(dir.path() / "race/store.json") << kLoopRace;
        for (auto i = names.size(); i < 50; ++i) {
            fs::path folder = dir.path() / ("filler" + std::to_string(i));
            fs::create_directories(folder);
            std::ofstream(folder / "resource.toml") << "server_scripts = [\"server.luau\"]\n";
            std::ofstream(folder / "server.luau")
                << "local seen = 0\non('impact', function(from, hit) seen = seen + 1 end)\n";
        }
        fs::path folder = dir.path();
        auto generations = std::make_shared<registry::Generations>();
        resources::BuildResource build = [folder, generations](const std::string& name,
                                                               const resources::ThreadParts& parts) {
            resources::OtherFamilies families;
            families.voice = resources::voice_functions(parts.server.handle);
            families.moderation = resources::moderation_functions(parts.server, parts.caller);
            families.chat = resources::chat_functions(AdminTag{});
            return registry::build_resource(folder / name, name,
                                            {parts.server, [](std::string) {}, generations, std::nullopt, families});
        };
        sender.emplace(resources::start_thread({players.handle, folder, std::make_shared<server::AdminSet>(),
                                                std::make_shared<weather::Weather>(), [](std::string) {},
                                                std::move(build), [](std::promise<void> done) { done.set_value(); }}));
        while (resources::request(*sender, "refresh") == "(no answer)") {
        }
        std::string listing = resources::request(*sender, "resources");
        for (auto at = listing.find(": running"); at != std::string::npos; at = listing.find(": running", at + 1))
            ++running;
        auto hook = players.handle.hook();
        hook->event(1, "race:open", {"loop"});
        for (std::uint32_t id = 2; id <= kRacers; ++id)
            hook->command(id, 100 + id, "race join");
        auto deadline = Steady::now() + 10s;
        while (!players.drive()) {
            if (Steady::now() > deadline) throw std::runtime_error("not every racer got a car");
            std::this_thread::sleep_for(50ms);
        }
        hook->command(1, 101, "race start");
        std::this_thread::sleep_for(5500ms);  // the countdown, on the thread's own clock
    }
    ~Thread() {
        players.handle.set_hook(nullptr);
        resources::stop_all(*sender, 10s);
    }
};

void BM_ImpactAnswerInARaceWith50Resources(benchmark::State& state) {
    Thread t;
    auto hook = t.players.handle.hook();
    norv_net::proto::Impact hit;
    hit.target.value = norv_net::proto::ImpactTarget::Player{2};
    hit.kind = norv_net::proto::ImpactKind::Bullet;
    std::vector<double> micros;
    int cancelled = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.players.drive();
        t.players.drain();
        state.ResumeTiming();
        auto verdict = server::make_verdict();
        auto start = Steady::now();
        hook->impact(1, hit, std::move(verdict.sender));
        asio::io_context io;
        server::Verdict got = server::Verdict::TimedOut;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            got = co_await verdict.receiver.wait(norv_net::steady_clock(), norv_net::steady_clock().now() + 1s);
        }, asio::detached);
        io.run();
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
        cancelled += got == server::Verdict::Cancel;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["over_25ms"] = double(std::count_if(micros.begin(), micros.end(), [](double us) { return us > 25000; }));
    // A racer shot by another is cancelled: the race answered.
    state.counters["cancelled"] = cancelled;
    state.counters["running"] = t.running;
}
BENCHMARK(BM_ImpactAnswerInARaceWith50Resources)->Unit(benchmark::kMicrosecond)->Iterations(400)->UseRealTime();

// The save resource with 10,000 records of players who have left, and `range(0)` players standing in free roam
// whose places changed: one pass stores each of theirs, the whole store text made again for each.
void BM_SaveStoreAfter10000Keys(benchmark::State& state) {
    const auto standing = static_cast<std::uint32_t>(state.range(0));
    Players players(standing);
    // Records as save writes them, under keys like a player's.
    std::string records = "{";
    for (int i = 1; i <= 10000; ++i) {
        char key[65];
        std::snprintf(key, sizeof key, "%064x", i);
        records += std::string(i > 1 ? "," : "") + "\"" + key + "\":{\"ped\":\"9c9effd8\",\"x\":" +
                   std::to_string(1234.5678 + i) + ",\"y\":-2345.6789,\"z\":31.25}";
    }
    Scripted save("save", parts_of(players.handle), {"server.luau"}, records + "}");
    for (std::uint32_t id = 1; id <= standing; ++id)
        check(save.h.host().deliver_event("save:ped", id, std::vector<norv_net::proto::JsonValue>{"9c9effd8"}));
    for (auto _ : state) {
        state.PauseTiming();
        server::with_lock(players.handle, [](server::ServerState& s) {
            for (auto& [id, p] : s.players)
                if (p.pos) (*p.pos)[1] += 1;
        });
        state.ResumeTiming();
        auto errors = save.h.advance(5000ms);
        if (!errors.empty()) state.SkipWithError(errors.front().c_str());
    }
    state.counters["store_bytes"] = double(records.size() + 1);
    state.counters["keys_in_4MiB"] = double(registry::kStoreBytes) / (double(records.size()) / 10000);
}
BENCHMARK(BM_SaveStoreAfter10000Keys)->Arg(1)->Arg(16)->ArgName("standing")->Unit(benchmark::kMillisecond);

}  // namespace
