// What the FiveM layer costs: vector3 addition and length, with the direct
// path of size 3 and with the component walk every other size takes, and
// installing the prelude, the start cost of every FiveM resource, with the
// memory it leaves in the resource's state.

#include "fivem/prelude.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tavo::script::ScriptHost;

ScriptHost fivem_host() {
    auto host = ScriptHost::make("bench", tavo::script::kScriptLimits, [](std::string) {});
    if (!host) throw std::runtime_error(host.error());
    if (auto set = host->set_global_bool("SERVER", true); !set) throw std::runtime_error(set.error());
    if (auto installed = tavo::fivem::install_fivem_prelude(*host, {}); !installed)
        throw std::runtime_error(installed.error());
    return std::move(host).value();
}

void load(ScriptHost& host, const std::string& code) {
    if (auto ran = host.run_fivem_script(code, "bench.lua"); !ran) throw std::runtime_error(ran.error());
}

// 1,000 operations in one event; the vector4 metatable's operators are the component walk.
void vectors(benchmark::State& state, const std::string& body, bool direct) {
    ScriptHost host = fivem_host();
    if (!direct)
        load(host,
             "local m, walk = getmetatable(vector3(0, 0, 0)), getmetatable(vector4(0, 0, 0, 0))\n"
             "m.__add, m.__len = walk.__add, walk.__len");
    load(host,
         "AddEventHandler('go', function() local v, s, n = vector3(1, 2, 3), vector3(0.5, 0.25, 2), 0\n"
         "for i = 1, 1000 do " +
             body + " end end)");
    const std::vector<tavo::script::JsonValue> none;
    for (auto _ : state) {
        auto errors = host.dispatch("go", none);
        if (!errors.empty()) throw std::runtime_error(errors.front());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_Vector3Add(benchmark::State& state) { vectors(state, "v = v + s", state.range(0) != 0); }
BENCHMARK(BM_Vector3Add)->ArgName("direct")->Arg(1)->Arg(0);

void BM_Vector3Length(benchmark::State& state) { vectors(state, "n = n + #v", state.range(0) != 0); }
BENCHMARK(BM_Vector3Length)->ArgName("direct")->Arg(1)->Arg(0);

void BM_InstallPrelude(benchmark::State& state) {
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto host = ScriptHost::make("bench", tavo::script::kScriptLimits, [](std::string) {});
        if (!host) throw std::runtime_error(host.error());
        std::uint64_t before = host->used_memory();
        state.ResumeTiming();
        if (auto set = host->set_global_bool("SERVER", true); !set) throw std::runtime_error(set.error());
        if (auto installed = tavo::fivem::install_fivem_prelude(*host, {}); !installed)
            throw std::runtime_error(installed.error());
        bytes = host->used_memory() - before;
    }
    state.counters["bytes_per_resource"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InstallPrelude);

}  // namespace
