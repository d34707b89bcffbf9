// What the host entries and the JSON bridge cost: one event to three
// handlers with two JSON arguments, both bridge directions on a 64 KiB
// document, 100,000 print calls in one turn (print has no cap per turn), and a
// timer pass over many timers far off, with none or a few of them due.

#include "script/host.hpp"
#include "proto/json_read.hpp"
#include "proto/json_write.hpp"
#include "script/harness.hpp"
#include "script/json.hpp"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using norv_net::proto::JsonValue;
using tavo::script::ScriptHost;

ScriptHost make_host(
    norv_net::LogSink log = [](std::string) {}, tavo::script::ScriptLimits limits = tavo::script::kScriptLimits) {
    auto host = ScriptHost::make("bench", limits, std::move(log));
    if (!host) throw std::runtime_error(host.error());
    return std::move(host).value();
}

void load(ScriptHost& host, const std::string& code) {
    if (auto ran = host.run_chunk(code, "bench.lua"); !ran) throw std::runtime_error(ran.error());
}

JsonValue read(const std::string& text) {
    auto value = norv_net::proto::read_json(text);
    if (!value) throw std::runtime_error(value.error());
    return std::move(value).value();
}

// About 64 KiB: records as a server hands players or rows to scripts.
std::string document() {
    std::string text = "[";
    for (int i = 0; text.size() < 64 * 1024; ++i) {
        if (i > 0) text += ',';
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"player )" + std::to_string(i) +
                R"(","pos":{"x":12.5,"y":-3.25,"z":100.125},"zone":0,"flags":[true,false,null,1]})";
    }
    return text + "]";
}

// Leaves the value on the stack, as an entry converts an argument.
void push(lua_State* L, const JsonValue& value) {
    auto pushed = tavo::script::protect(
        L,
        [&](lua_State* L) {
            tavo::script::json_to_lua(L, value);
            return 1;
        },
        1);
    if (!pushed) throw std::runtime_error(pushed.error());
}

void BM_Dispatch(benchmark::State& state) {
    ScriptHost host = make_host();
    load(host, R"(
        local seen = 0
        on('ev', function(p, t) seen = seen + p.id end)
        on('ev', function(p, t) if t[1] then seen = seen + 1 end end)
        on('ev', function(p, t) local name = p.name .. '!' end)
    )");
    const std::vector<JsonValue> args = {read(R"({"id":7,"name":"ann","pos":{"x":1.5,"y":2.5,"z":3.5}})"),
                                         read(R"([1,"two",3.5])")};
    for (auto _ : state) {
        auto errors = host.dispatch("ev", args);
        if (!errors.empty()) throw std::runtime_error(errors.front());
    }
}
BENCHMARK(BM_Dispatch);

void BM_JsonToLua(benchmark::State& state) {
    ScriptHost host = make_host();
    const std::string text = document();
    const JsonValue value = read(text);
    lua_State* L = host.state();
    for (auto _ : state) {
        push(L, value);
        lua_pop(L, 1);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonToLua)->Unit(benchmark::kMicrosecond);

void BM_LuaToJson(benchmark::State& state) {
    ScriptHost host = make_host();
    const std::string text = document();
    const JsonValue value = read(text);
    lua_State* L = host.state();
    push(L, value);
    for (auto _ : state) {
        auto back = tavo::script::lua_value_to_json(L, -1);
        if (!back) throw std::runtime_error(back.error());
        norv_net::proto::JsonWriter writer;
        writer.value(*back);
        benchmark::DoNotOptimize(writer.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LuaToJson)->Unit(benchmark::kMicrosecond);

// The whole turn, with a log that only counts; the turn's time is what a
// resource printing this much keeps from the others.
void BM_Print100k(benchmark::State& state) {
    std::size_t lines = 0;
    ScriptHost host = make_host([&lines](std::string) { ++lines; }, {tavo::script::kScriptLimits.memory, 60s});
    load(host, "on('spam', function() for i = 1, 100000 do print('line', i, true) end end)");
    for (auto _ : state) {
        auto errors = host.dispatch("spam", {});
        if (!errors.empty()) throw std::runtime_error(errors.front());
    }
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Print100k)->Unit(benchmark::kMillisecond);

// One pass a millisecond after the last: `far` timers a year off and `due`
// intervals of a millisecond, which run at every pass.
void BM_RunTimers(benchmark::State& state) {
    tavo::script::testing::Harness h("bench", tavo::script::kScriptLimits);
    std::string error = h.load("for i = 1, " + std::to_string(state.range(0)) +
                               " do set_timeout(365 * 86400000, function() end) end\n" + "for i = 1, " +
                               std::to_string(state.range(1)) + " do set_interval(1, function() end) end");
    if (!error.empty()) throw std::runtime_error(error);
    for (auto _ : state) {
        auto errors = h.advance(1ms);
        if (!errors.empty()) throw std::runtime_error(errors.front());
    }
}
BENCHMARK(BM_RunTimers)
    ->Args({100000, 0})
    ->Args({100000, 100})
    ->Args({0, 100})
    ->ArgNames({"far", "due"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
