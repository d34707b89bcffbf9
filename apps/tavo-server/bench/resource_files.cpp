// What a script's turn pays for a resource's own data, per call: store.set
// into a store of 4 MiB (the whole text made again and handed over; the disk
// is the store thread's), and __fivem.write and __fivem.read of a 4 MiB file
// on the disk the temporary folder lies on, the write with its two fsyncs.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "resources/fivem_files.hpp"
#include "resources/registry/store.hpp"
#include "script/host.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;

constexpr script::ScriptLimits kLimits{256u << 20, std::chrono::seconds(60)};

script::ScriptHost make_host() {
    auto host = script::ScriptHost::make("bench", kLimits, [](std::string) {});
    if (!host) throw std::runtime_error(host.error());
    return std::move(host).value();
}

void load(script::ScriptHost& host, const std::string& source) {
    auto loaded = host.run_chunk(source, "bench.lua");
    if (!loaded) throw std::runtime_error(loaded.error());
}

void run(benchmark::State& state, script::ScriptHost& host, std::size_t bytes) {
    for (auto _ : state) {
        auto errors = host.dispatch("b", {});
        if (!errors.empty()) state.SkipWithError(errors.front().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// 4,000 records of a name, a number and a list, about 4 MiB as JSON.
void StoreSetFullStore(benchmark::State& state) {
    TempDir dir;
    store::Store service{{std::chrono::milliseconds(1000), [](const fs::path&, std::string_view) -> norv_net::Result<void> {
                              return {};
                          }}};
    script::ScriptHost host = make_host();
    if (auto registered = registry::register_store(host, dir.path() / "store.json", service); !registered)
        throw std::runtime_error(registered.error());
    load(host, "for i = 1, 4000 do store.set('player' .. i, {name = string.rep('n', 960), score = i, "
               "seen = {1, 2, 3}}) end "
               "local i = 0 on('b', function() i = i % 4000 + 1 store.set('player' .. i, {name = string.rep('m', 960), "
               "score = -i, seen = {3, 2, 1}}) end)");
    run(state, host, registry::kStoreBytes);
}
BENCHMARK(StoreSetFullStore)->Unit(benchmark::kMillisecond);

struct Folder {
    TempDir dir;
    fs::path folder = dir.path() / "res";
    script::ScriptHost host = make_host();

    Folder() {
        fs::create_directories(folder / "notes");
        if (auto installed = resources::fivem_files(folder)(host); !installed)
            throw std::runtime_error(installed.error());
        load(host, "big = string.rep('w', " + std::to_string(resources::kFivemFileBytes) + ")");
    }
};

void FivemWrite4MiB(benchmark::State& state) {
    Folder f;
    load(f.host, "on('b', function() assert(__fivem.write('notes/save.json', big)) end)");
    run(state, f.host, resources::kFivemFileBytes);
}
BENCHMARK(FivemWrite4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void FivemRead4MiB(benchmark::State& state) {
    Folder f;
    load(f.host, "assert(__fivem.write('notes/save.json', big)) "
                 "on('b', function() assert(#__fivem.read('notes/save.json') == #big) end)");
    run(state, f.host, resources::kFivemFileBytes);
}
BENCHMARK(FivemRead4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
