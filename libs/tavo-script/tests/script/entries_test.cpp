/*
 * Drives each way the host enters Lua: local events, asks, net events, commands, timers, area
 * callbacks and database answers. A test loads handlers that print, calls one entry from C++, then
 * compares the returned errors with the printed lines. Errors come back as values, and one failing
 * callback must not keep later timers or calls from working. Time passes only through advance(),
 * which also runs one timer pass; the time budgets, by contrast, are spent in real time.
 */
#include "script/harness.hpp"

#include "script/alloc.hpp"
#include "script/host.hpp"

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
using Status = CommandOutcome::Status;

// Every handler prints what it was given, so a test sees which ran and with what.
constexpr const char* kHandlers = R"(
    local function show(tag, ...)
        local parts = {tag}
        for i = 1, select('#', ...) do
            local v = select(i, ...)
            parts[#parts + 1] = type(v) == 'table' and ('t' .. tostring(v.n)) or tostring(v)
        end
        print(table.concat(parts, ' '))
    end
    on('three', function(...) show('one', ...) end)
    on('three', function() error('second fails') end)
    on('three', function(...) show('three', ...) end)
    on('shared', function(t) t.n = (t.n or 0) + 1 end)
    on('shared', function(t) show('saw', t) end)
    on('ask', function() return nil end)
    on('ask', function() return false end)
    on('ask', function() show('after false') return true end)
    on('quiet', function() end)
    on('quiet', function() return 0 end)
    on('both', function(...) show('on', ...) end)
    net.on('both', function(...) show('net', ...) end)
)";

// Covers the three event entries with the handlers above. A failing handler adds an error to the
// returned list, and those after it still run.
TEST(Dispatch, HandlersRunInOrderAndFailOneByOne) {
    Harness h;
    ASSERT_EQ(h.load(kHandlers), "");
    EXPECT_EQ(h.dispatch("nobody"), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{});

    EXPECT_EQ(h.dispatch("three", {JsonValue("a"), JsonValue(std::int64_t{2})}),
              Lines{"three: res/main.lua:11: second fails"});
    EXPECT_EQ(h.take_lines(), (Lines{"[res] one a 2", "[res] three a 2"}));

    // One table for every handler: what the first changes, the second sees.
    EXPECT_EQ(h.dispatch("shared", {JsonValue(JsonValue::Object{})}), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{"[res] saw t1"});

    // One false refuses the ask for good: the later true does not undo it, though that handler
    // still runs. Only false refuses. The "quiet" handlers return nothing and 0, and an event
    // without handlers is allowed as well.
    AskResult ask = h.host().dispatch_ask("ask", {});
    EXPECT_FALSE(ask.allowed);
    EXPECT_EQ(ask.errors, Lines{});
    EXPECT_EQ(h.take_lines(), Lines{"[res] after false"});
    EXPECT_TRUE(h.host().dispatch_ask("quiet", {}).allowed);
    EXPECT_TRUE(h.host().dispatch_ask("nobody", {}).allowed);

    // deliver_event reaches net.on alone, with the player first when there is one.
    const JsonValue arg("x");
    EXPECT_EQ(h.host().deliver_event("both", 7, {&arg, 1}), Lines{});
    EXPECT_EQ(h.host().deliver_event("both", std::nullopt, {&arg, 1}), Lines{});
    EXPECT_EQ(h.take_lines(), (Lines{"[res] net 7 x", "[res] net x"}));
    EXPECT_EQ(h.dispatch("both", {arg}), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{"[res] on x"});
    // The "three" handlers were added with on, so a net event of that name finds none of them, and
    // even the failing one reports nothing.
    EXPECT_EQ(h.host().deliver_event("three", 1, {}), Lines{});

    EXPECT_TRUE(h.host().listens("three"));
    EXPECT_FALSE(h.host().listens_net("three"));
    EXPECT_TRUE(h.host().listens_net("both"));
    EXPECT_FALSE(h.host().listens("nobody"));
}

// The arguments are converted once, before the first handler is called. The 12 MiB string cannot
// fit under the 8 MiB cap, so no handler runs, not even with the small first argument. The single
// error has no event name in front, since it belongs to no handler.
TEST(Dispatch, AFailedConversionRunsNothing) {
    Harness h("res", {8u << 20, 100ms});
    ASSERT_EQ(h.load("on('big', function() print('ran') end) net.on('big', function() print('ran') end)"), "");
    const std::vector<JsonValue> args = {JsonValue("small"), JsonValue(std::string(12u << 20, 'x'))};
    const Lines refused = {"out of memory (not enough memory)"};
    EXPECT_EQ(h.dispatch("big", args), refused);
    EXPECT_EQ(h.host().deliver_event("big", 1, args), refused);
    AskResult ask = h.host().dispatch_ask("big", args);
    // A failed conversion is not a refusal: the ask stays allowed, and the caller has to look at
    // errors to notice it.
    EXPECT_TRUE(ask.allowed);
    EXPECT_EQ(ask.errors, refused);
    EXPECT_EQ(h.take_lines(), Lines{});
    // The failure leaves the host usable: the same event runs once its arguments fit.
    EXPECT_EQ(h.dispatch("big", {}), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{"[res] ran"});
}

TEST(Commands, RunListAndMissNames) {
    Harness h;
    ASSERT_EQ(h.load(R"(
        register_command('/kick', function(src, words, line)
            print(src, #words, words[1], words[2], line)
        end, { help = 'Kick a player', restricted = 1, usage = '<id> [why]', details = { 'd1', 2 },
               complete = { 'one', 'two' } })
        register_command('b', function() error('no') end)
        register_command('ab', function() end)
        register_command('B', function() end)
        register_command('a', function() end, { complete = { { 'x' }, 5, { 'y', 'z' } } })
    )"),
              "");
    // The leading slash is dropped and the words are split on runs of spaces, so "12  now" gives
    // two words. The line passed as the third argument keeps the command's name and both spaces.
    CommandOutcome ran = h.command("/kick 12  now", 3);
    EXPECT_EQ(ran.status, Status::done);
    EXPECT_EQ(h.take_lines(), Lines{"[res] 3 2 12 now kick 12  now"});
    CommandOutcome failed = h.command("b");
    EXPECT_EQ(failed.status, Status::failed);
    EXPECT_EQ(failed.error, "res/main.lua:6: no");
    // A name has to match as a whole, so kick2 does not reach kick. Commands also belong to one
    // host: the other resource does not know this one.
    EXPECT_EQ(h.command("kick2").status, Status::not_found);
    Harness other("other");
    EXPECT_EQ(other.command("kick").status, Status::not_found);

    std::vector<std::string> names;
    for (const CommandInfo& info : h.host().commands())
        names.push_back(info.name);
    // The list is sorted by byte value, not by order of registration, which puts the capital B
    // before a.
    EXPECT_EQ(names, (Lines{"B", "a", "ab", "b", "kick"}));
    // Any true value counts for restricted, here 1, and the number 2 in details is stored as text.
    // The flat complete list becomes the word list of one argument.
    EXPECT_EQ(h.host().command_info("kick"),
              (CommandInfo{"kick", "Kick a player", "<id> [why]", true, {"d1", "2"}, {{"one", "two"}}}));
    EXPECT_EQ(h.host().command_info("a"), (CommandInfo{"a", "", "", false, {}, {{"x"}, {}, {"y", "z"}}}));
    EXPECT_EQ(h.host().command_info("nope"), std::nullopt);
}

TEST(Timers, DueTimersRunByIdEachInItsOwnTurn) {
    Harness h;
    ASSERT_EQ(h.load(R"(
        local ids = {}
        for i = 1, 7 do
            ids[i] = set_timeout(i == 7 and 10 or 20, function() print('timer ' .. i) end)
        end
        print(table.concat(ids, ','))
        for _, id in ipairs({1, 2, 4, 5, 6}) do clear_timer(id) end
    )"),
              "");
    // Timers 3 (20 ms) and 7 (10 ms) are the only ones left after the clearing. At 25 ms both are
    // due, and 3 runs first although 7 was due earlier: within a pass the id decides, not the due
    // time.
    EXPECT_EQ(h.take_lines(), Lines{"[res] 1,2,3,4,5,6,7"});
    EXPECT_EQ(h.advance(5ms), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{});
    EXPECT_EQ(h.advance(20ms), Lines{});
    EXPECT_EQ(h.take_lines(), (Lines{"[res] timer 3", "[res] timer 7"}));
    EXPECT_EQ(h.advance(1s), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{});

    // Two endless timers: each is stopped on its own budget, and a third still runs.
    ASSERT_EQ(h.load(R"(
        set_timeout(0, function() while true do end end)
        set_timeout(0, function() while true do end end)
        set_timeout(0, function() print('third') end)
        print(set_timeout(0, function() end))
    )"),
              "");
    // The ids go on from the seven above: 8 and 9 are the endless timers, 10 prints, and 11 is the
    // one whose id is printed.
    EXPECT_EQ(h.take_lines(), Lines{"[res] 11"});
    const std::string stop = "took longer than 50 ms: stopped";
    EXPECT_EQ(h.advance(0ms), (Lines{stop, stop}));
    EXPECT_EQ(h.take_lines(), Lines{"[res] third"});
}

// Timers due at the start of a pass all run in it. The first callback clears timer 2, yet that
// interval still runs this once and is then gone. The timer made during the pass waits for the
// next one even though its delay is 0. A negative delay acts as already due.
TEST(Timers, ThePassIsFixedBeforeAnyRuns) {
    Harness h;
    ASSERT_EQ(h.load(R"(
        set_timeout(0, function()
            print('first')
            clear_timer(2)
            set_timeout(0, function() print('made in the pass') end)
        end)
        set_interval(0, function() print('cleared interval') end)
        set_timeout(-5, function() print('negative delay') end)
    )"),
              "");
    EXPECT_EQ(h.advance(0ms), Lines{});
    EXPECT_EQ(h.take_lines(), (Lines{"[res] first", "[res] cleared interval", "[res] negative delay"}));
    EXPECT_EQ(h.advance(0ms), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{"[res] made in the pass"});
    EXPECT_EQ(h.advance(1s), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{});
}

// An interval's next run is counted from the pass that ran it, not from its planned time. The pass
// at 350 ms sets the 100 ms interval to 450, so it skips 400 and runs at 450.
TEST(Timers, IntervalsCountFromTheirPass) {
    Harness h;
    ASSERT_EQ(h.load(R"(
        set_interval(100, function() print('every 100 ms') end)
        set_interval(0, function() print('every pass') end)
    )"),
              "");
    const Lines both = {"[res] every 100 ms", "[res] every pass"};
    // A late pass runs the interval once, not once per missed period.
    EXPECT_EQ(h.advance(350ms), Lines{});
    EXPECT_EQ(h.take_lines(), both);
    EXPECT_EQ(h.advance(50ms), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{"[res] every pass"});
    EXPECT_EQ(h.advance(50ms), Lines{});
    EXPECT_EQ(h.take_lines(), both);
    // A zero interval does not run twice at the same clock time; one more millisecond is enough to
    // make it due again.
    EXPECT_EQ(h.advance(0ms), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{});
    EXPECT_EQ(h.advance(1ms), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{"[res] every pass"});
}

TEST(Timers, ReportedErrorsComeFirstAndAreCapped) {
    Harness h;
    ASSERT_EQ(h.load("set_timeout(0, function() error('timer', 0) end)"), "");
    for (int i = 0; i < 70; ++i)
        h.host().report("reported " + std::to_string(i));
    Lines errors = h.advance(0ms);
    // Of the 70 reports the first 64 are kept and the later ones dropped. The timer's own error is
    // added after them, outside the cap, which makes 65.
    ASSERT_EQ(errors.size(), 65u);
    EXPECT_EQ(errors.front(), "reported 0");
    EXPECT_EQ(errors[63], "reported 63");
    EXPECT_EQ(errors.back(), "timer");
    // The pass handed the reports over, so the next one starts with none.
    EXPECT_EQ(h.advance(0ms), Lines{});
}

// Uses the production limits instead of the harness's short ones, so the endless loop really burns
// 500 ms. The second timer finishes because its budget starts with its own turn.
TEST(Timers, TheRealBudget) {
    Harness h("res", kScriptLimits);
    ASSERT_EQ(h.load(R"(
        set_timeout(0, function() while true do end end)
        set_timeout(0, function() for i = 1, 1000 do end print('own budget') end)
    )"),
              "");
    EXPECT_EQ(h.advance(0ms), Lines{"took longer than 500 ms: stopped"});
    EXPECT_EQ(h.take_lines(), Lines{"[res] own budget"});
}

TEST(Timers, ClearedTimersDoNotPileUp) {
    Harness h("res", kScriptLimits);
    ASSERT_EQ(h.load(R"(
        for i = 1, 10 do set_timeout(1000, function() print('kept') end) end
        for i = 1, 2000 do clear_timer(set_timeout(1000, function() print('cleared') end)) end
        local id
        id = set_interval(0, function() print('once') clear_timer(id) end)
    )"),
              "");
    const TimerQueue& queue = host_parts(h.host().state()).timers;
    // Eleven timers are live: ten timeouts and the interval. Cleared entries may linger in the
    // queue for a while, but the bound of 22, twice the live count, must hold even after 2000 of
    // them. The reference reads the host's own queue, so the check at the end sees its later
    // state.
    EXPECT_LE(queue.size(), 22u);
    EXPECT_EQ(h.advance(0ms), Lines{});
    // An interval that clears its own id from inside its callback is not scheduled again.
    EXPECT_EQ(h.take_lines(), Lines{"[res] once"});
    EXPECT_EQ(h.advance(1s), Lines{});
    EXPECT_EQ(h.take_lines(), Lines(10, "[res] kept"));
    EXPECT_EQ(queue.size(), 0u);
}

// Refuses every allocation that grows; frees and shrinks go through.
void* refuse_growth(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    // The null test has to stand on its own: for a new block Lua passes a type code in osize, not
    // a size, so comparing sizes alone could let an allocation through.
    if (nsize != 0 && (ptr == nullptr || nsize > osize)) return nullptr;
    // Hands on the same ud, so the capped allocator keeps its own accounts while growth is
    // refused.
    return CappedAlloc::allocate(ud, ptr, osize, nsize);
}

// A pass that runs out of memory before its first callback must lose no timer. Both stay due, run
// in the next pass at the same clock time, and from then on behave as usual: the timeout is gone
// and the interval repeats.
TEST(Timers, APassThatFailsKeepsItsTimers) {
    Harness h;
    ASSERT_EQ(h.load(R"(
        set_timeout(0, function() print('timeout') end)
        set_interval(0, function() print('interval') end)
    )"),
              "");
    lua_State* L = h.host().state();
    void* ud = nullptr;
    lua_Alloc alloc = lua_getallocf(L, &ud);
    lua_setallocf(L, refuse_growth, ud);
    Lines failed = h.advance(0ms);
    // The allocator goes back before anything else touches the state, since the passes below need
    // memory again.
    lua_setallocf(L, alloc, ud);
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(h.take_lines(), Lines{});
    EXPECT_EQ(h.advance(0ms), Lines{});
    EXPECT_EQ(h.take_lines(), (Lines{"[res] timeout", "[res] interval"}));
    EXPECT_EQ(h.advance(1ms), Lines{});
    EXPECT_EQ(h.take_lines(), Lines{"[res] interval"});
}

// A registry reference to the global `name` of the API table, as the areas and the database API keep callbacks.
int ref(lua_State* L, const char* name) {
    push_host_table(L, HostTable::api);
    lua_getfield(L, -1, name);
    // luaL_ref pops the value it stores, so only the API table is left for lua_pop and the stack
    // ends as it began. For a global that does not exist the value is nil, and the key is then
    // LUA_REFNIL.
    int key = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pop(L, 1);
    return key;
}

// A reference to nil counts as having nothing to call and succeeds, while one to a value that
// cannot be called, here the number 5, fails. The stack must be empty at the end, after the failed
// calls too.
TEST(CallArea, RegistryFunctions) {
    Harness h;
    ASSERT_EQ(h.load("area_fn = function(a, b) print('area', a, b) end area_bad = function() error('bad', 0) end"), "");
    lua_State* L = h.host().state();
    int good = ref(L, "area_fn"), bad = ref(L, "area_bad"), missing = ref(L, "no_such");
    lua_pushinteger(L, 5);
    int number = luaL_ref(L, LUA_REGISTRYINDEX);
    const std::vector<JsonValue> args = {JsonValue(std::int64_t{4}), JsonValue(true)};
    EXPECT_TRUE(h.host().call_area(good, args));
    EXPECT_EQ(h.take_lines(), Lines{"[res] area 4 true"});
    auto failed = h.host().call_area(bad, args);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "bad");
    EXPECT_TRUE(h.host().call_area(missing, args));
    EXPECT_FALSE(h.host().call_area(number, args));
    EXPECT_EQ(lua_gettop(L), 0);
}

// The callback gets a value and an error. On success the error is nil; on failure the value is
// nil, or false when false_on_failure is set. The same reference serves four deliveries, so
// binding an answer does not release it.
TEST(DbAnswer, DeliversValuesFailuresAndOversizedAnswers) {
    Harness h("res", {8u << 20, 100ms});
    ASSERT_EQ(h.load("answer = function(v, e) print(v, e) end broken = function() error('cb', 0) end"), "");
    lua_State* L = h.host().state();
    int answer = ref(L, "answer"), broken = ref(L, "broken");
    DbDelivery rows;
    rows.push = [](lua_State* L) { lua_pushinteger(L, 42); };
    EXPECT_TRUE(bind_db_answer(h.host(), answer, rows));
    DbDelivery failure;
    failure.error = "no such table: x";
    EXPECT_TRUE(bind_db_answer(h.host(), answer, failure));
    failure.false_on_failure = true;
    EXPECT_TRUE(bind_db_answer(h.host(), answer, failure));
    DbDelivery huge;
    // Each table has room for 65536 entries and stays on the stack, where the collector cannot
    // free it, so the 8 MiB cap is reached soon. luaL_checkstack makes room for each push, which
    // could otherwise run past the stack's end.
    huge.push = [](lua_State* L) {
        for (;;) {
            luaL_checkstack(L, 1, "answer");
            lua_createtable(L, 1 << 16, 0);
        }
    };
    // Running out of memory while the answer is built still counts as delivered: the callback is
    // called with nil and a message. Only an error raised by the callback itself, as with broken
    // below, makes bind_db_answer fail.
    EXPECT_TRUE(bind_db_answer(h.host(), answer, huge));
    EXPECT_EQ(h.take_lines(), (Lines{"[res] 42 nil", "[res] nil no such table: x", "[res] false no such table: x",
                                     "[res] nil answer exceeds VM memory"}));
    auto failed = bind_db_answer(h.host(), broken, rows);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cb");
}

}  // namespace
}  // namespace tavo::script
