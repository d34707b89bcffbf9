// The resources thread under load: how long a player's event takes from the
// hook to its handler, and a console `resources` from the run loop and back,
// while the resources hold many timers (none of them due); and what idle resources
// and full ones cost the process in resident memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resources/thread/thread.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = norv_net::server;
using namespace tavo::resources;
using Steady = std::chrono::steady_clock;

// Measures a running resources thread from outside, through the same hook and console requests
// that drive it. A fixture writes one folder per resource, starts the thread with a build callback
// that runs each script in its own host, and waits until a console line is answered. Scripts
// report back through a shared atomic counter, which the event benchmark watches to see its
// handler run. The two latency benchmarks collect one sample per iteration and report percentiles,
// while the memory benchmark compares resident size before and after the fixture exists.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    // The second field of statm counts pages, so 2,560 pages of 4,096 bytes come to 10 MiB. If the
    // file can't be read the result is 0.
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Resources named r000, r001, ..., each running `source` once it is built;
// `done()` in a script counts up `heard`.
struct Resources {
    // Declared first and so destroyed last, after the sender and the handle, because the resources
    // live in this folder.
    TempDir dir;
    server::ServerHandle handle{server::ServerStart{}, [](std::string) {}};
    // Shared, because the build callback and every registered `done` hold their own copy of the
    // pointer.
    std::shared_ptr<std::atomic<std::uint64_t>> heard = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::optional<ResourcesSender> sender;

    Resources(int count, const std::function<std::string(int)>& source) {
        for (int i = 0; i < count; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "r%03d", i);
            fs::create_directories(dir.path() / name);
            // Creates an empty manifest. The temporary stream closes at the end of the statement,
            // so the file is complete before the thread starts.
            std::ofstream(dir.path() / name / "resource.toml") << "";
            std::ofstream(dir.path() / name / "main.lua") << source(i);
        }
        auto heard_here = heard;
        auto folder = dir.path();
        // Captures copies, not the fixture or the constructor's locals, since the thread keeps the
        // callback after the constructor returns. The API and `done` are registered before the
        // script runs, because its top level already calls set_interval and net.on.
        BuildResource build = [folder, heard_here, handle = handle](const std::string& name,
                                                         const ThreadParts& parts) -> tavo::Result<Resource> {
            auto host = tavo::script::ScriptHost::make(name, tavo::script::kScriptLimits, [](std::string) {});
            if (!host) return norv_net::Err{host.error()};
            norv_net::server::ScriptToken token = std::make_shared<int>(0);
            if (auto api = register_server_api(*host, parts.server, {name, ManifestKind::toml, token}); !api)
                return norv_net::Err{api.error()};
            auto registered = host->register_fn("", "done", [heard_here](lua_State*) -> tavo::Result<void> {
                // Pairs with the acquire loads in BM_HookToHandler, which wait for this count to
                // move.
                heard_here->fetch_add(1, std::memory_order_release);
                return {};
            });
            if (!registered) return norv_net::Err{registered.error()};
            std::ifstream in(folder / name / "main.lua");
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (auto ran = host->run_chunk(text, "main.lua"); !ran) return norv_net::Err{ran.error()};
            return Resource{name, {}, std::move(*host), std::nullopt, 0, handle, token, false};
        };
        sender.emplace(start_thread({handle, dir.path(), std::make_shared<server::AdminSet>(),
                                     std::make_shared<tavo::weather::Weather>(), [](std::string) {}, std::move(build),
                                     [](std::promise<void> done) { done.set_value(); }}));
        // Every autostart has run once a line is answered.
        while (request(*sender, "refresh") == "(no answer)") {
        }
    }
    ~Resources() {
        // The hook comes off the handle before the thread behind it is stopped.
        handle.set_hook(nullptr);
        stop_all(*sender, std::chrono::seconds(10));
    }
};

void report(benchmark::State& state, std::vector<double> micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    // With 20 samples the median is index 10 and the 99th percentile is index 19, the largest. The
    // min keeps the index inside the list.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Timers far off: the pass runs none of them.
std::function<std::string(int)> timers(int resources, int total, bool in_one) {
    return [=](int i) {
        // For 50 resources and 100,000 timers, the spread case gives 2,000 to each; the other
        // gives all of them to r000 and none to the rest.
        int mine = in_one ? (i == 0 ? total : 0) : total / resources;
        std::string source = "for i = 1, " + std::to_string(mine) + " do set_interval(3600000, function() end) end\n";
        // Just the last resource listens, so one event raises the count by one. With 50 resources
        // and all timers in r000, the handler sits in a different resource from the timers.
        if (i == resources - 1) source += "net.on('ping', function() done() end)\n";
        return source;
    };
}

// 100,000 timers over 50 resources, spread or all in one, 20 samples each.
void timer_cases(benchmark::internal::Benchmark* b) {
    // The third argument is 0 for spread and 1 for all in one. Real time is used because the
    // measured work happens on another thread, whose CPU time the benchmark thread does not see.
    b->Args({50, 100000, 0})
        ->Args({50, 100000, 1})
        ->ArgNames({"resources", "timers", "in_one"})
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(20)
        ->UseRealTime();
}

void BM_HookToHandler(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Resources r(count, timers(count, static_cast<int>(state.range(1)), state.range(2) != 0));
    auto hook = r.handle.hook();
    std::vector<double> micros;
    for (auto _ : state) {
        // Read before the event is sent, so a handler that finishes at once is still noticed.
        std::uint64_t before = r.heard->load(std::memory_order_acquire);
        auto start = Steady::now();
        hook->event(1, "ping", {});
        while (r.heard->load(std::memory_order_acquire) == before)
            std::this_thread::yield();
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
    report(state, std::move(micros));
}
BENCHMARK(BM_HookToHandler)->Apply(timer_cases);

void BM_ConsoleResourcesRoundTrip(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Resources r(count, timers(count, static_cast<int>(state.range(1)), state.range(2) != 0));
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = Steady::now();
        benchmark::DoNotOptimize(request(*r.sender, "resources"));
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
    report(state, std::move(micros));
}
BENCHMARK(BM_ConsoleResourcesRoundTrip)->Apply(timer_cases);

// Resident memory of the process once the resources run: idle ones, and ones
// that each hold `mib` MiB of strings in their Luau state.
void BM_ResidentMemory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int mib = static_cast<int>(state.range(1));
    // Taken before any resource exists, as the baseline for added_MiB.
    std::size_t before = resident_bytes();
    for (auto _ : state) {
        Resources r(count, [mib](int) {
            // The global table keeps the strings reachable, and the appended index makes each one
            // distinct. The 32 bytes held back leave room for that index: string 64 is 1,048,546
            // bytes long, just under 1 MiB.
            return "held = {} for i = 1, " + std::to_string(mib) + " do held[i] = string.rep(string.char(65 + i % 26), 1048576 - 32) .. i end\n";
        });
        // Read while the fixture is still alive; its destructor stops the resources at the end of
        // the iteration.
        state.counters["resident_MiB"] = static_cast<double>(resident_bytes()) / (1 << 20);
        state.counters["added_MiB"] = static_cast<double>(resident_bytes() - before) / (1 << 20);
    }
}
// The last case asks for 50 times 64 MiB, about 3,200 MiB of strings in all.
BENCHMARK(BM_ResidentMemory)
    ->Args({1, 0})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({50, 64})
    ->ArgNames({"resources", "mib_each"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
