// The FiveM source pass over a 1 MiB server script, beside what follows it
// before the script runs: the interpolation step.

#include <benchmark/benchmark.h>

#include <string>

#include "fivem/source.hpp"
#include "script/luau_source.hpp"

namespace {

// Appends whole units until the text reaches 1,048,576 bytes, so it can run over by less than one
// unit. The unit has backquotes both around a plain name and around text with {item} and {count}.
std::string script() {
    const std::string unit =
        "local Config <const> = { model = `adder`, price = 1200, -- the car\n"
        "  label = [[A long\n  label]] }\n"
        "RegisterNetEvent('shop:buy')\n"
        "AddEventHandler('shop:buy', function(item, count)\n"
        "  local src = source\n"
        "  local xPlayer = ESX.GetPlayerFromId(src)\n"
        "  if xPlayer == nil or count <= 0 then return end\n"
        "  MySQL.Async.execute('UPDATE users SET money = money - @p', { ['@p'] = Config.price * count })\n"
        "  TriggerClientEvent('shop:bought', src, `{item} x{count}`, GetHashKey(\"adder\"))\n"
        "end)\n";
    std::string out;
    while (out.size() < (1 << 20))
        out += unit;
    return out;
}

void BM_PrepareSource(benchmark::State& state) {
    // Built before the loop, so the timing leaves out making the script.
    const std::string text = script();
    for (auto _ : state) {
        auto out = tavo::fivem::prepare_source(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PrepareSource)->Unit(benchmark::kMillisecond);

void BM_InterpolationStep(benchmark::State& state) {
    // The step is timed on the source pass's output, as it would receive it before a run. The byte
    // rate below therefore counts the prepared text, whose length may differ from the script's.
    const std::string text = tavo::fivem::prepare_source(script()).text;
    for (auto _ : state) {
        auto out = tavo::script::interpolate_backquotes(text, "bench.lua");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_InterpolationStep)->Unit(benchmark::kMillisecond);

}  // namespace
