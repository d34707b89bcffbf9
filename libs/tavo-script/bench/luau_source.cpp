// The Luau pass over a 1 MiB script, beside compiling the same text.

#include <benchmark/benchmark.h>

#include <string>

#include "lua.hpp"
#include "script/luau_source.hpp"

namespace {

// Repeats one `do ... end` block: the locals of each copy go out of scope before the next, so the
// text can grow without reaching Lua's limit of 200 locals in a function. Only whole units are
// added, so the result is at least 1 MiB and passes it by less than one unit.
std::string script() {
    const std::string unit =
        "do local function step(list: { number }, by: number?): number\n"
        "  local total = 0\n"
        "  for i, v in list do\n"
        "    if v < 0 then continue end\n"
        "    total += v * (by or 1)\n"
        "  end\n"
        "  local label = if total > 10 then `big {total}` else \"small\"\n"
        "  return total\n"
        "end\n"
        "local t = { 1, 2, 3, 'x', [[long]], -- comment\n"
        "  f = function(a, b) return a .. b end } end\n";
    std::string out;
    while (out.size() < (1 << 20)) out += unit;
    return out;
}

void BM_LuauToLua(benchmark::State& state) {
    const std::string text = script();
    for (auto _ : state) {
        auto out = tavo::script::luau_to_lua(text, "bench.luau");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LuauToLua)->Unit(benchmark::kMillisecond);

void BM_LoadBuffer(benchmark::State& state) {
    // Converted once, ahead of the timed loop. The bytes processed below are thus those of the Lua
    // text, not of the Luau source.
    const std::string text = *tavo::script::luau_to_lua(script(), "bench.luau");
    lua_State* L = luaL_newstate();
    for (auto _ : state) {
        if (luaL_loadbufferx(L, text.data(), text.size(), "=bench.luau", "t") != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        // The compiled chunk must leave the stack first, or the full collection could not free it
        // and memory would grow with every iteration.
        lua_settop(L, 0);
        lua_gc(L, LUA_GCCOLLECT);
    }
    lua_close(L);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
