// How far past its deadline a turn runs before the stop ends it (pure Lua at
// three hook periods, and each library function that loops in C), what the
// hook costs a tight loop, and what an allocation costs near the cap.

#include "script/vm.hpp"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using tavo::script::Vm;
using Clock = std::chrono::steady_clock;

constexpr auto kBudget = 20ms;

Vm make_vm(std::uint64_t memory, int hook_period = tavo::script::kHookPeriod) {
    auto vm = Vm::make(memory, kBudget, hook_period);
    if (!vm) throw std::runtime_error(vm.error());
    return std::move(vm).value();
}

void run_outside_turn(Vm& vm, const std::string& code) {
    if (!vm.load(code, "=setup") || !vm.call(0, 0)) throw std::runtime_error("setup failed: " + code);
}

// One turn of `code`, which must be stopped; the time from the deadline to its end, in microseconds.
double overshoot(Vm& vm, const std::string& code) {
    if (!vm.load(code, "=bench")) throw std::runtime_error("bad code: " + code);
    auto deadline = Clock::now() + kBudget;
    vm.clock().set_deadline(deadline);
    auto done = vm.call(0, 0);
    auto end = Clock::now();
    vm.clock().end_turn();
    if (done) throw std::runtime_error("not stopped: " + code);
    return std::chrono::duration<double, std::micro>(end - deadline).count();
}

// Every iteration one stopped turn of `code`; the mean and the worst overshoot as counters.
void measure_overshoot(benchmark::State& state, Vm& vm, const std::string& code) {
    double total = 0, worst = 0;
    for (auto _ : state) {
        double us = overshoot(vm, code);
        total += us;
        worst = std::max(worst, us);
    }
    state.counters["overshoot_us"] = total / static_cast<double>(state.iterations());
    state.counters["worst_us"] = worst;
}

void BM_OvershootPureLua(benchmark::State& state) {
    Vm vm = make_vm(64u << 20, static_cast<int>(state.range(0)));
    measure_overshoot(state, vm, "local n = 0 while true do n = n + 1 end");
}
BENCHMARK(BM_OvershootPureLua)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_OvershootPcallLoop(benchmark::State& state) {
    Vm vm = make_vm(64u << 20);
    measure_overshoot(state, vm, "while true do pcall(function() while true do end end) end");
}
BENCHMARK(BM_OvershootPcallLoop)->Iterations(20)->Unit(benchmark::kMillisecond);

struct LongCall {
    const char* name;
    const char* setup;
    const char* code;
};
const LongCall kLongCalls[] = {
    {"table.sort", "t = {} for i = 1, 1e6 do t[i] = (i * 7919) % 1000003 end", "table.sort(t)"},
    {"table.sort_comparator", "t = {} for i = 1, 1e6 do t[i] = (i * 7919) % 1000003 end",
     "table.sort(t, function(a, b) return a > b end)"},
    {"string.find", "s = string.rep('a', 80)", "string.find(s, '(.-)(.-)(.-)(.-)b')"},
    {"string.match", "s = string.rep('a', 80)", "string.match(s, '(.-)(.-)(.-)(.-)b')"},
    {"string.gmatch", "s = string.rep('a', 80)", "for x in string.gmatch(s, '(.-)(.-)(.-)(.-)b') do end"},
    {"string.gsub", "s = string.rep('a', 80)", "string.gsub(s, '(.-)(.-)(.-)(.-)b', '')"},
    {"string.rep", "", "string.rep('x', 2^31 - 1)"},
    {"table.concat", "t = {} for i = 1, 1e6 do t[i] = 'x' end", "for k = 1, 1e9 do table.concat(t) end"},
    {"table.move", "", "table.move({}, 1, 2^40, 2)"},
};

void BM_OvershootLongCall(benchmark::State& state) {
    const LongCall& call = kLongCalls[state.range(0)];
    state.SetLabel(call.name);
    // Room for string.rep's 2 GiB result, so that the stop, not the cap, ends it.
    Vm vm = make_vm(std::uint64_t{6} << 30);
    run_outside_turn(vm, call.setup);
    measure_overshoot(state, vm, call.code);
}
BENCHMARK(BM_OvershootLongCall)->DenseRange(0, std::size(kLongCalls) - 1)->Iterations(5)->Unit(benchmark::kMillisecond);

// 10^7 rounds of a tight loop: with the hook off, with it on while no turn
// runs, and inside a turn, at each hook period.
void BM_HookCost(benchmark::State& state) {
    Vm vm = make_vm(64u << 20, static_cast<int>(state.range(1)));
    lua_State* L = vm.state();
    const auto mode = state.range(0);
    state.SetLabel(mode == 0 ? "hook off" : mode == 1 ? "no turn" : "in a turn");
    if (mode == 0) lua_sethook(L, nullptr, 0, 0);
    for (auto _ : state) {
        if (!vm.load("local n = 0 for i = 1, 1e7 do n = n + i end return n", "=loop")) throw std::runtime_error("load");
        if (mode == 2) vm.clock().set_deadline(Clock::now() + 1h);
        auto done = vm.call(0, 0);
        vm.clock().end_turn();
        if (!done) throw std::runtime_error(done.error());
    }
    state.counters["ns_per_round"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e7, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HookCost)
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({2, 100})
    ->Args({2, 1000})
    ->Args({2, 10000})
    ->Unit(benchmark::kMillisecond);

// Small allocations with the live data a megabyte or so under the cap: each
// refused growth makes 5.4 run a full collection before it tries again.
void BM_AllocationNearTheCap(benchmark::State& state) {
    const std::uint64_t cap = 256u << 20;
    Vm vm = make_vm(cap);
    const auto headroom = static_cast<std::uint64_t>(state.range(0)) << 10;
    run_outside_turn(vm, "keep = {} chunk = string.rep('k', 65536)");
    // Live data up to the headroom, in 64 KiB strings.
    lua_State* L = vm.state();
    for (int i = 1; vm.used_memory() + headroom + (70u << 10) < cap; ++i) {
        lua_getglobal(L, "keep");
        std::string piece(65536, static_cast<char>('a' + i % 26));
        piece += std::to_string(i);
        lua_pushlstring(L, piece.data(), piece.size());
        lua_rawseti(L, -2, i);
        lua_pop(L, 1);
    }
    state.counters["used_MiB"] = static_cast<double>(vm.used_memory()) / (1 << 20);
    Clock::duration spent{};
    for (auto _ : state) {
        auto start = Clock::now();
        if (!vm.load("for i = 1, 1000 do local t = {i, tostring(i)} end", "=alloc") || !vm.call(0, 0))
            throw std::runtime_error("allocation near the cap failed");
        spent += Clock::now() - start;
    }
    // Two allocations a round: the table and the string.
    state.counters["us_per_alloc"] =
        std::chrono::duration<double, std::micro>(spent).count() / (static_cast<double>(state.iterations()) * 2000);
}
BENCHMARK(BM_AllocationNearTheCap)->Arg(64 << 10)->Arg(1024)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
