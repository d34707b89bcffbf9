// Scripts that try to take the thread, the memory or the process. Each must
// come back as a text, and the state must take the next call.

#include "run_lua.hpp"

#include <gtest/gtest.h>

namespace tavo::script {
namespace {

using namespace std::chrono_literals;

// Carries the budget of 100 ms in its words, so a row that expects this text has to run with that
// budget. The rows that are given 10 s expect the memory error instead.
constexpr const char* kStopped = "took longer than 100 ms: stopped";
constexpr const char* kOutOfMemory = "out of memory (not enough memory)";

// All rows run in one Vm, one after the other, so each script also meets whatever the rows before
// it left behind. A new row must therefore not depend on a fresh state.
TEST(Hostile, ScriptsComeBackAsTextsAndTheStateGoesOn) {
    struct Case {
        const char* name;
        const char* code;
        const char* error;  // the whole text, or what it contains when `part` is set
        // Unset, the result must equal "error: " plus the text. Set, the text may stand anywhere
        // in the result, which also admits scripts that return their error as a value. With an
        // empty text the search succeeds at position 0, so "recursion in an xpcall handler" shows
        // just that the call came back and the state goes on.
        bool part = false;
        // Filling the cap takes longer than a turn in debug builds.
        std::chrono::milliseconds budget = 100ms;
    };
    // The memory rows get 10 s so that the cap is reached before the clock; the looping rows keep
    // 100 ms so that the clock comes first. The two string.rep rows take different ways out: 2^40
    // bytes are refused by the function's own length check before it allocates, while 2^30 bytes
    // pass that check and fail against the 64 MiB cap.
    const Case cases[] = {
        {"endless loop", "while true do end", kStopped},
        {"pcall catching the stop and looping again",
         "while true do pcall(function() while true do end end) end", kStopped},
        {"xpcall with a handler that loops", "xpcall(function() while true do end end, function() while true do end end)",
         kStopped},
        {"endless loop in a coroutine, resumed over and over",
         "local co = coroutine.create(function() while true do end end) while true do coroutine.resume(co) end", kStopped},
        {"endless loop in a wrapped coroutine", "coroutine.wrap(function() while true do end end)()", kStopped, true},
        {"string bomb", "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1000) .. i end", kOutOfMemory, false, 10s},
        {"table bomb", "local t = {} for i = 1, 1e9 do t[i] = {i} end", kOutOfMemory, false, 10s},
        {"doubling string", "local s = 'x' while true do s = s .. s end", kOutOfMemory, false, 10s},
        {"memory error caught and allocation again",
         "while true do pcall(function() local t = {} for i = 1, 1e9 do t[i] = {} end end) end", kStopped},
        {"string.rep of 2^40", "return string.rep('x', 2^40)", "resulting string too large", true},
        {"string.rep past the cap", "return string.rep('x', 2^30)", kOutOfMemory},
        // The Lua stack of 10^6 slots would pass the cap before it overflows.
        {"recursion", "local function f() return 1 + f() end return f()", kOutOfMemory, false, 10s},
        {"recursion, smaller frames", "local function f() return f() + 1 end return f()", kOutOfMemory, false, 10s},
        {"recursion in an xpcall handler",
         "local function f() return 1 + f() end return select(2, xpcall(error, function() return f() end))", "",
         true},
        {"recursion through __index",
         "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x", "stack overflow", true},
        {"coroutines nested 10,000 deep",
         "local function nest(n) if n == 0 then return 0 end local co = coroutine.create(nest) "
         "local ok, v = coroutine.resume(co, n - 1) if not ok then error(v, 0) end return v + 1 end return nest(10000)",
         "stack overflow", true},
        {"nested coroutine.close",
         "local function make(n) return coroutine.create(function() local x <close> = setmetatable({}, {__close = "
         "function() if n > 0 then local c = make(n - 1) coroutine.resume(c) assert(coroutine.close(c)) end end}) "
         "coroutine.yield() end) end local c = make(10000) coroutine.resume(c) local ok, e = coroutine.close(c) "
         "error(e, 0)",
         "stack overflow", true},
        {"closing the running coroutine",
         "local co co = coroutine.create(function() return coroutine.close(co) end) "
         "return select(2, coroutine.resume(co))",
         "cannot close a running coroutine", true},
        {"backtracking pattern", "return string.find(string.rep('a', 80), '(.-)(.-)(.-)(.-)b')", kStopped},
        {"backtracking pattern, greedy",
         "return string.find(string.rep('a', 100), string.rep('a*', 50) .. 'b')", kStopped},
        {"backtracking gsub", "return string.gsub(string.rep('a', 80), '(.-)(.-)(.-)(.-)b', '')", kStopped},
        {"backtracking gmatch", "for x in string.gmatch(string.rep('a', 80), '(.-)(.-)(.-)(.-)b') do end", kStopped},
        {"table.sort of 1e6",
         "local t = {} for i = 1, 1e6 do t[i] = (i * 7919) % 1000003 end for k = 1, 20 do table.sort(t) "
         "table.sort(t, function(a, b) return a > b end) end",
         kStopped},
        {"table.sort of 1e6 with a comparator",
         "local t = {} for i = 1, 1e6 do t[i] = (i * 7919) % 1000003 end "
         "table.sort(t, function(a, b) return a % 1000 < b % 1000 end)",
         kStopped},
        {"table.sort with a comparator that lies",
         "local t = {} for i = 1, 1000 do t[i] = i end table.sort(t, function() return true end) return 'sorted'",
         "invalid order function for sorting", true},
        {"table.move over 2^40 slots", "table.move({}, 1, 2^40, 2)", kStopped},
        {"table.concat of endless values",
         "table.concat(setmetatable({}, {__index = function() return '' end}), '', 1, 2^40)", kStopped},
        {"table.create past the cap", "table.create(2^31 - 1)", kOutOfMemory},
        {"buffer past the cap", "buffer.create(2^30)", kOutOfMemory},
        {"a finalizer", "setmetatable({}, {__gc = function() while true do end end})", "__gc is not supported", true},
        {"an error object that is a table", "error({})", "(error object is a table value)"},
        {"an error object whose __tostring loops",
         "error(setmetatable({}, {__tostring = function() while true do end end}))",
         "(error object is a table value)"},
    };
    // 64u << 20 is 67,108,864 bytes, the same bound that used_memory() is held to after each row.
    Vm vm = testing::make_vm(64u << 20, 100ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result = testing::run(vm, c.code, c.budget);
        // The whole result is streamed on a miss, because a search that finds nothing would
        // otherwise not show what the script gave.
        if (c.part)
            EXPECT_NE(result.find(c.error), std::string::npos) << result;
        else
            EXPECT_EQ(result, std::string("error: ") + c.error);
        // The next call also collects what the case left, which takes longer
        // than a turn on a loaded machine.
        EXPECT_EQ(testing::run(vm, "local t = {} for i = 1, 1000 do t[i] = i end return #t", 10s), "1000");
        // Checked inside the loop, after the follow-up call, so that a row whose garbage stays
        // behind is named by its own trace.
        EXPECT_LT(vm.used_memory(), 64u << 20);
    }
}

// A failure raised from C where the hook never looks still gets the whole
// turn's treatment: the script that catches it fails again at once.
TEST(Hostile, CatchingALongCallsStopDoesNotGetMoreTime) {
    // The loop has no exit of its own. If each pcall swallowed the stop and bought fresh time, run
    // would not return, so reaching the next line already shows that the stop got through.
    Vm vm = testing::make_vm(64u << 20, 100ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::run(vm,
                           "local n = 0 while true do pcall(string.find, string.rep('a', 80), '(.-)(.-)(.-)(.-)b') "
                           "n = n + 1 end",
                           100ms),
              std::string("error: ") + kStopped);
    // Fifty times the budget: loose enough for a slow machine, yet far below what a script would
    // take that earned 100 ms more with each catch.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A coroutine that died of a stop keeps its to-be-closed values until it is
// closed, in a later turn; their __close must still be stopped there.
TEST(Hostile, CloseOfACoroutineThatDiedOfAStopIsStoppedToo) {
    // The three calls below share this state. `co` is a global in the script, since a local would
    // be gone when the first turn ends and the later turns could not reach the coroutine.
    Vm vm = testing::make_vm(64u << 20, 100ms);
    EXPECT_EQ(testing::run(vm,
                           "co = coroutine.create(function() local x <close> = setmetatable({}, {__close = "
                           "function() while true do end end}) while true do end end) coroutine.resume(co)",
                           100ms),
              std::string("error: ") + kStopped);
    // Here the turn itself ends normally: coroutine.close gives false and the stop's text as two
    // results. That is why the expected text has quotes and no "error: " in front, unlike the call
    // before it.
    EXPECT_EQ(testing::run(vm, "return coroutine.close(co)", 100ms), std::string("false, \"") + kStopped + "\"");
    // A close that ended in an error must still leave the coroutine dead.
    EXPECT_EQ(testing::run(vm, "return coroutine.status(co)", 100ms), "\"dead\"");
}

// Neither make_vm nor run is given a time here, so the helpers' defaults apply and three million
// passes must run to their end. n starts as an integer and grows by an integer, so it prints as
// 3000000 without a fraction.
TEST(Hostile, NothingStopsWhileNoTurnRuns) {
    Vm vm = testing::make_vm();
    EXPECT_EQ(testing::run(vm, "local n = 0 for i = 1, 3e6 do n = n + 1 end return n"), "3000000");
}

}  // namespace
}  // namespace tavo::script
