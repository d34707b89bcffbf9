/*
 * Checks the host itself: the environment chunks run in, the text of load errors, the tables and
 * globals that C++ adds, the memory cap and the time limit on a turn. Some tests work on the raw
 * Lua state between loads, so they must leave its stack balanced. The turn tests compare real
 * deadlines on the steady clock, and use either short budgets or a long one that is spun down on
 * purpose.
 */
#include "script/harness.hpp"

#include "script/host.hpp"
#include "script/native.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace tavo::script {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using Lines = std::vector<std::string>;

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// never scanned.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

TEST(ScriptHost, ChunksRunInTheApiTableOverTheSandbox) {
    Harness h;
    // The loop prints any listed name that still exists, so the single expected line also proves
    // that all of them are gone. Writing to string fails because the library tables are read-only.
    EXPECT_EQ(h.load(R"(
        for _, name in ipairs({'require', 'load', 'loadstring', 'dofile', 'loadfile', 'getfenv', 'setfenv',
                               'collectgarbage', 'gcinfo', 'debug'}) do
            if _ENV[name] ~= nil then print(name) end
        end
        shared = 'from main'
        print(resource, string.upper('x'), pcall(function() string.x = 1 end))
    )"),
              "");
    EXPECT_EQ(h.take_lines(), Lines{"[res] res X false res/main.lua:7: attempt to modify a readonly table"});
    // A later chunk sees the globals of the first; another resource sees none of them.
    EXPECT_EQ(h.load("print(shared)", "second.lua"), "");
    Harness other("other");
    EXPECT_EQ(other.load("print(shared)"), "");
    EXPECT_EQ(h.take_lines(), Lines{"[res] from main"});
    EXPECT_EQ(other.take_lines(), Lines{"[other] nil"});
    // The Luau forms go through the syntax pass first.
    EXPECT_EQ(h.load("local n = 1 n += 2 print(`n is {n}`)"), "");
    EXPECT_EQ(h.take_lines(), Lines{"[res] n is 3"});
}

TEST(ScriptHost, ChunkFailuresNameTheFileAndKeepNativeTracebacks) {
    Harness h;
    EXPECT_EQ(h.load("local a = 1\nlocal b = = 2\n", "broken.lua"), "res/broken.lua:2: unexpected symbol near '='");
    // An error raised by the script already carries its file and line, so no traceback is added.
    // The native error below has no position of its own, and there the traceback is what names
    // cmd.lua. Once pcall catches it, only the bare message is left.
    EXPECT_EQ(h.load("\n\nerror('mine')", "fails.lua"), "res/fails.lua:3: mine");
    std::string native = h.load("register_command('a b', function() end)", "cmd.lua");
    EXPECT_TRUE(starts_with(native, "a command's name is one word\nstack traceback:\n\t[C]: in ")) << native;
    EXPECT_NE(native.find("res/cmd.lua:1: in main chunk"), std::string::npos) << native;
    EXPECT_EQ(h.load("print(pcall(register_command, 'a b', function() end))"), "");
    EXPECT_EQ(h.take_lines(), Lines{"[res] false a command's name is one word"});
    // Source only: a binary chunk is refused, whatever follows its signature.
    EXPECT_FALSE(h.load(std::string("\x1bLua\x54\x00print('binary')", 20), "bin.lua").empty());
    // A refusal of the syntax pass names the file too, and the host goes on.
    EXPECT_EQ(h.load("local f = function()\n  continue\nend", "loop.luau"),
              "res/loop.luau:2: continue outside a loop is not supported here");
    EXPECT_EQ(h.load("print('still here')"), "");
    EXPECT_EQ(h.take_lines(), Lines{"[res] still here"});
}

// api_table leaves the table on the stack when it succeeds, so each call here needs a matching
// pop. The mark set through the first call has to be visible after the second, which shows that
// both got the same table.
TEST(ScriptHost, ApiTableAndGlobals) {
    Harness h;
    lua_State* L = h.host().state();
    ASSERT_TRUE(h.host().api_table("world"));
    lua_pushliteral(L, "here");
    lua_setfield(L, -2, "mark");
    lua_pop(L, 1);
    // The same table again; an entry that is not a table is replaced.
    ASSERT_TRUE(h.host().api_table("world"));
    lua_getfield(L, -1, "mark");
    EXPECT_STREQ(lua_tostring(L, -1), "here");
    lua_pop(L, 2);
    ASSERT_EQ(h.load("plain = 5"), "");
    // The number 5 stored under this name gives way to a new table, which the script then sees as
    // type table.
    ASSERT_TRUE(h.host().api_table("plain"));
    lua_pop(L, 1);
    ASSERT_TRUE(h.host().set_global_text("weapon_list", "a,b"));
    ASSERT_TRUE(h.host().set_global_bool("SERVER", true));
    EXPECT_EQ(h.load("print(world.mark, type(plain), weapon_list, SERVER)"), "");
    EXPECT_EQ(h.take_lines(), Lines{"[res] here table a,b true"});
    EXPECT_EQ(lua_gettop(L), 0);
}

// The handler fills a table until the 16 MiB cap refuses more. The error ends the call, which
// leaves the table unreachable, so its memory can be reclaimed and the next handler works.
TEST(ScriptHost, MemoryCapLeavesTheHostWorking) {
    Harness h("res", {16u << 20, 200ms});
    std::uint64_t before = h.host().used_memory();
    EXPECT_GT(before, 0u);
    ASSERT_EQ(h.load(R"(
        on('bomb', function() local t = {} for i = 1, 1e9 do t[i] = i end end)
        on('fine', function() print('fine') end)
    )"),
              "");
    EXPECT_EQ(h.dispatch("bomb"), Lines{"bomb: out of memory (not enough memory)"});
    EXPECT_EQ(h.dispatch("fine"), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{"[res] fine"});
    EXPECT_LE(h.host().used_memory(), 16u << 20);
}

// All handlers of one dispatch share a deadline, unlike timers, which each get their own. Once the
// first has used it up, the second is stopped too and reports the same error without printing.
TEST(Turns, AnEndlessHandlerStopsTheOthersOfItsDispatch) {
    Harness h;
    ASSERT_EQ(h.load(R"(
        on('tick', function() while true do end end)
        on('tick', function() print('second') end)
        on('again', function() print('fresh turn') end)
        on('caught', function()
            for i = 1, 3 do pcall(function() while true do end end) end
            print('never')
        end)
    )"),
              "");
    const std::string stop = "took longer than 50 ms: stopped";
    EXPECT_EQ(h.dispatch("tick"), (Lines{"tick: " + stop, "tick: " + stop}));
    // The next dispatch has a deadline of its own.
    EXPECT_EQ(h.dispatch("again"), Lines{});
    // pcall cannot swallow the stop: the script never gets past its three protected loops to the
    // print.
    EXPECT_EQ(h.dispatch("caught"), Lines{"caught: " + stop});
    EXPECT_EQ(h.take_lines(), Lines{"[res] fresh turn"});
    EXPECT_FALSE(h.host().clock().running());
}

// An inner turn neither renews the deadline nor stops the clock when it ends. Otherwise a nested
// entry could extend the running turn or leave the rest of it without a limit.
TEST(Turns, ANestedTurnKeepsTheRunningDeadline) {
    TurnClock clock(20ms, kHookPeriod);
    {
        Turn outer(clock);
        ASSERT_TRUE(clock.running());
        auto deadline = clock.deadline();
        {
            Turn inner(clock);
            EXPECT_EQ(clock.deadline(), deadline);
        }
        EXPECT_TRUE(clock.running());
    }
    EXPECT_FALSE(clock.running());
}

// What is left of the running turn, as the last call of probe() saw it.
std::chrono::nanoseconds probed{};
Result<void> probe(lua_State* L) {
    probed = turn_clock(L).deadline() - std::chrono::steady_clock::now();
    return {};
}
// Lets the script wait on the turn's own deadline instead of guessing how long a loop takes.
Result<bool> under_100ms_left(lua_State* L) {
    return turn_clock(L).deadline() - std::chrono::steady_clock::now() < 100ms;
}

TEST(Turns, DbBudgetCapsALaterTurn) {
    // A long budget, spun down on the turn's own clock, so a loaded machine cannot end the turn early.
    Harness h("res", {64u << 20, 2000ms});
    ASSERT_TRUE(register_db_budget(h.host()));
    lua_State* L = h.host().state();
    // Functions set in the API table are globals to the chunks, which is how the script below can
    // call both by name.
    push_host_table(L, HostTable::api);
    lua_pushcfunction(L, native<probe>);
    lua_setfield(L, -2, "probe");
    lua_pushcfunction(L, native<under_100ms_left>);
    lua_setfield(L, -2, "under_100ms_left");
    lua_pop(L, 1);
    // The first turn spins until under 100 ms of its 2000 remain, and _budget() then returns a
    // function that holds this rest. Called in the timer's turn, cap() cuts that turn down to it,
    // and a second call does not lengthen it again.
    ASSERT_EQ(h.load(R"(
        repeat until under_100ms_left()
        cap = db._budget()
        set_timeout(0, function() cap() cap() probe() end)
    )"),
              "");
    ASSERT_EQ(h.advance(1ms), Lines{});
    // Without the cap nearly the full 2000 ms would be left here. The next timer does not call cap
    // and again sees more than 101 ms, so the cut ends with its turn.
    EXPECT_LT(probed, 101ms);
    ASSERT_EQ(h.load("set_timeout(0, function() probe() end)"), "");
    ASSERT_EQ(h.advance(1ms), Lines{});
    EXPECT_GT(probed, 101ms);

    // Outside a turn both fail.
    push_host_table(L, HostTable::api);
    lua_getfield(L, -1, "cap");
    // A failed lua_pcall replaces the function with one message. The pop after the check brings
    // the API table back to the top for the db lookup.
    EXPECT_NE(lua_pcall(L, 0, 0, 0), LUA_OK);
    EXPECT_STREQ(lua_tostring(L, -1), "outside VM turn");
    lua_pop(L, 1);
    lua_getfield(L, -1, "db");
    lua_getfield(L, -1, "_budget");
    EXPECT_NE(lua_pcall(L, 0, 0, 0), LUA_OK);
    EXPECT_STREQ(lua_tostring(L, -1), "outside VM turn");
    lua_settop(L, 0);
}

}  // namespace
}  // namespace tavo::script
