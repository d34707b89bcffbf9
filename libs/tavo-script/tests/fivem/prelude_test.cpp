/*
 * Runs small Lua scripts on a host that has the prelude installed and checks the printed lines,
 * the error texts and the calls that reach the server API. The Fivem fixture registers recorders
 * for that API, installs the prelude over them and then serves one test. Work that a script puts
 * off, such as threads, timers and waits, runs when the test advances the harness clock, so the
 * order of run, dispatch, advance and take_lines is part of what is checked. Taking the lines
 * empties them, so an expectation covers what was printed since the last take.
 */
#include "fivem/prelude.hpp"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fivem/source.hpp"
#include "fivem/texts.hpp"
#include "proto/json_write.hpp"
#include "script/harness.hpp"
#include "script/luau_source.hpp"
#include "script/native.hpp"

namespace tavo::fivem {
namespace {

using norv_net::Result;
using norv_net::proto::JsonValue;
using script::Text;
using script::Values;
using script::Whole;
using script::testing::Harness;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Writes the values as one compact JSON array, so a recorded call can be compared as a single
// string: no arguments give [] and a lone 5 gives [5].
std::string json_text(const std::vector<JsonValue>& values) {
    norv_net::proto::JsonWriter writer;
    writer.begin_array();
    for (const JsonValue& v : values)
        writer.value(v);
    writer.end_array();
    return std::move(writer).take();
}

// A host with the prelude over stand-ins for the server API: what goes to
// players and to other resources is recorded as text.
class Fivem {
public:
    // The API functions have to be registered before the prelude goes in, since it hides several
    // of these names from scripts. `before` runs between the two, while names such as `on` are
    // still visible. The callbacks capture `this`, so the fixture must stay at one address for as
    // long as the host can call them.
    explicit Fivem(SideMeta meta = {}, std::string before = {}) {
        auto& host = h.host();
        // Recorded as target, name and arguments, for example `-1 chatMessage ["hello"]`. The
        // target is signed because -1 stands beside players' ids as a valid one.
        must(host.register_fn(
            "net", "emit", [this](lua_State*, Whole<std::int64_t> to, Text name, Values args) -> Result<void> {
                sent.push_back(std::to_string(to.value) + " " + name.value + " " + json_text(args.list));
                return {};
            }));
        // What a script triggers is recorded here for other resources, with no target and no
        // source: TriggerEvent("x", 5) leaves `x [5]`.
        must(host.register_fn("__fivem", "others", [this](lua_State*, Text name, Values args) -> Result<void> {
            queued.push_back(name.value + " " + json_text(args.list));
            return {};
        }));
        // The array is built afresh from the field at each call, so a test can fill `players`
        // after the prelude is installed.
        must(host.register_fn("", "players", [this](lua_State*) -> Result<JsonValue> {
            return JsonValue(JsonValue::Array(players.begin(), players.end()));
        }));
        must(host.register_fn("", "player", [this](lua_State*, Whole<std::uint32_t> id) -> Result<JsonValue> {
            // Compares the value of the first member, whatever its name, so the id has to come
            // first in each object in `players`. An id that isn't found gives a null value and not
            // an error.
            for (const JsonValue& p : players)
                if (std::get<JsonValue::Object>(p.value)[0].second == JsonValue(id.value)) return p;
            return JsonValue();
        }));
        // A missing reason is recorded as "-", which keeps it apart from an empty one.
        must(host.register_fn("", "kick",
                              [this](lua_State*, Whole<std::uint32_t> id, std::optional<Text> reason) -> Result<bool> {
                                  kicked.push_back(std::to_string(id.value) + " " + (reason ? reason->value : "-"));
                                  return true;
                              }));
        // Two ids have rights here: 0, which is also the source outside any player's event, and 7.
        // The tests use 3 as a player without them.
        must(host.register_fn("", "is_admin", [](lua_State*, Whole<std::uint32_t> id) -> Result<bool> {
            return id.value == 0 || id.value == 7;
        }));
        must(host.register_fn("", "execute", [this](lua_State*, Text line) -> Result<void> {
            executed.push_back(line.value);
            return {};
        }));
        // Set ahead of the prelude, so SERVER is already true while the prelude's own code runs.
        must(host.set_global_bool("SERVER", true));
        if (!before.empty()) EXPECT_EQ(h.load(before, "before.lua"), "");
        must(install_fivem_prelude(host, meta));
    }

    std::string run(std::string_view source) {
        auto ran = h.host().run_fivem_script(source, "server.lua");
        return ran ? std::string() : ran.error();
    }

    // ASSERT macros return from the function they stand in, which has to be void, so they can't be
    // used directly in the constructor. A failure here ends must() alone: the test is marked as
    // failed and the constructor goes on.
    static void must(const Result<void>& done) { ASSERT_TRUE(done) << done.error(); }

    // A resource's own budget: installing the prelude is one turn, which a loaded machine stretches.
    Harness h{"res", script::kScriptLimits};
    // The recorders keep growing while the fixture lives. A test that compares one call at a time
    // has to clear them between calls.
    std::vector<std::string> sent;
    std::vector<std::string> queued;
    std::vector<std::string> kicked;
    std::vector<std::string> executed;
    std::vector<JsonValue> players;
};

// The id is put first because the fixture's lookup reads the first member. The key of 64 letters
// comes back behind "license:" in the identifier checks. Without `pos` the member is left out
// altogether, which is how the tests get a player with no known place.
JsonValue a_player(std::uint32_t id, std::string name, std::optional<JsonValue> pos = std::nullopt) {
    JsonValue::Object p{{"id", id}, {"name", std::move(name)}, {"key", std::string(64, 'a')}, {"zone", 0}};
    if (pos) p.emplace_back("pos", *pos);
    return JsonValue(std::move(p));
}

TEST(FivemPrelude, TheTextIsLuaThatTheSyntaxPassLeavesAlone) {
    std::string_view text = embedded_text("prelude.lua");
    // An empty text would also pass through the syntax step unchanged, so the comparison below
    // would prove nothing without this check.
    ASSERT_FALSE(text.empty());
    auto passed = script::luau_to_lua(text, "res/tavo-fivem");
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(*passed, text);
}

// Scripts work on copies of the libraries, yet a function added to `string` must also work as a
// method on a string value, which `("hey"):shout()` checks. Arithmetic on numeric strings has to
// go on working too.
TEST(FivemPrelude, HidesTheServerNamesAndCopiesTheLibraries) {
    Fivem f;
    ASSERT_EQ(f.run(R"(
        local hidden = {}
        for _, name in ipairs({ "__fivem", "on", "emit", "net", "register_command", "players", "player", "kick" }) do
          if _G[name] ~= nil then hidden[#hidden + 1] = name end
        end
        print("visible:", table.concat(hidden, ","), type(is_admin), type(print), type(execute), _G == _ENV)
        function string.shout(s) return s:upper() .. "!" end
        print(("hey"):shout(), "10" + 1, "3" * "4", 2 ^ "3", -"5", table.unpack({ 1, 2 }), math.floor(2.5))
        print(math.tointeger(3), math.tointeger(3.5), math.type(1), math.type(1.5), math.type("1"))
        print(collectgarbage("count"), collectgarbage(), debug.traceback(), debug.getinfo(1).short_src)
    )"),
              "");
    // Hidden names would be listed after "visible:"; an empty list leaves two blanks there. In the
    // second line table.unpack stands in the middle of the arguments and so gives just its first
    // value, 1, and the 2 after it is math.floor(2.5). The last line has two blanks before "res"
    // because the traceback is an empty string.
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] visible:  function function function true", "[res] HEY! 11 12 8 -5 1 2",
                                       "[res] 3 nil integer float nil", "[res] 0 nil  res"}));
}

TEST(FivemPrelude, ThreadsWaitAcrossTimerPasses) {
    Fivem f;
    ASSERT_EQ(f.run(R"(
        CreateThread(function() print("a1") Wait(1000) print("a2") end)
        Citizen.CreateThread(function() print("b1") Wait(0) print("b2") end)
        SetTimeout(500, function() print("t") end)
        Citizen.CreateThreadNow(function() print("now", source) end)
        print("top")
    )"),
              "");
    // CreateThreadNow runs its function inside the call, so "now" comes before "top". The bodies
    // given to CreateThread and SetTimeout have not started yet.
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] now 0", "[res] top"}));
    // advance returns the failures reported in that pass, so an empty list means that none were.
    // Printed lines are taken separately.
    EXPECT_EQ(f.h.advance(0ms), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] a1", "[res] b1"}));
    // Wait(0) gives up the turn even though no time has to pass: b2 is missing from the pass that
    // printed b1 and comes in the next, with the clock unmoved.
    EXPECT_EQ(f.h.advance(0ms), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] b2"}));
    // The clock now stands at 500 ms, when the timeout is due. The first thread began its
    // Wait(1000) at 0 and needs the second step of 500 ms.
    EXPECT_EQ(f.h.advance(500ms), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] t"}));
    EXPECT_EQ(f.h.advance(500ms), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] a2"}));

    // At a script's top level there is no coroutine to wait in.
    std::string failed = f.run("Wait(10)");
    EXPECT_NE(failed.find("attempt to yield from outside a coroutine"), std::string::npos) << failed;
    // A wrong argument is refused at the call, with the caller's line, and not later when the
    // thread would start.
    EXPECT_EQ(f.run("CreateThread(5)"), "res/server.lua:1: a function is needed here");
}

// A failing handler or thread must not stop the others or the script that triggered it. The
// handlers raise with level 0, which leaves the position out of the text, so their reports are
// just label and message; "boom" uses the default level and carries its line.
TEST(FivemPrelude, FailuresAreReportedWithTheirLabelAndCapped) {
    Fivem f;
    ASSERT_EQ(f.run(R"(
        CreateThread(function() error("boom") end)
        CreateThread(function() Wait(0) print("other thread goes on") end)
        for i = 1, 70 do AddEventHandler("bad", function() error("h" .. i, 0) end) end
        TriggerEvent("bad")
    )"),
              "");
    // The handlers failed during run(), which still succeeded; their reports come with the next
    // pass. Of 70 failures 64 are kept, so h65 to h70 are dropped and don't turn up in a later
    // pass either.
    Lines reported = f.h.advance(0ms);
    ASSERT_EQ(reported.size(), 64u);
    EXPECT_EQ(reported.front(), "bad: h1");
    EXPECT_EQ(reported.back(), "bad: h64");
    // The thread failed in the pass before this one, and its report follows one pass later. The
    // second thread, started after it, still gets past its wait.
    EXPECT_EQ(f.h.advance(0ms), Lines{"thread: res/server.lua:2: boom"});
    EXPECT_EQ(f.h.take_lines(), Lines{"[res] other thread goes on"});

    // The turn's budget holds inside the scheduler's coroutines.
    ASSERT_EQ(f.run("CreateThread(function() Wait(0) while true do end end)"), "");
    // This pass takes the thread as far as its Wait(0). The endless loop begins in the next pass
    // and is cut off there, with the report in that same pass and without a label. The third pass
    // is quiet, which shows that the stopped thread isn't resumed.
    EXPECT_EQ(f.h.advance(0ms), Lines{});
    EXPECT_EQ(f.h.advance(0ms), Lines{"took longer than 500 ms: stopped"});
    EXPECT_EQ(f.h.advance(0ms), Lines{});
}

// TriggerEvent returns false if a handler cancelled the event before the call came back. A cancel
// after a wait comes too late, and a cancelled inner event doesn't cancel the outer one, so the
// flag has to be kept per event. WasEventCanceled tells about the event that has just finished.
TEST(FivemPrelude, EventsKeepSourceAndCancelFlags) {
    Fivem f;
    ASSERT_EQ(f.run(R"(
        AddEventHandler("x", function(n) print("x", n, source) end)
        AddEventHandler("early", function() CancelEvent() end)
        AddEventHandler("late", function() Wait(0) CancelEvent() end)
        AddEventHandler("outer", function()
          local inner = TriggerEvent("early")
          print("inner", inner, WasEventCanceled())
        end)
        local h = AddEventHandler("gone", function() print("never") end)
        RemoveEventHandler(h)
        RegisterNetEvent("buy", function(item)
          print("buy", item, source)
          Wait(100)
          print("after wait", item, source)
        end)
        AddEventHandler("local only", function() print("local only ran") end)
        print(TriggerEvent("x", 5), TriggerEvent("early"), TriggerEvent("late"), TriggerEvent("outer"))
        TriggerEvent("gone", { 1, nil, 3 }, { f = print }, 0/0)
    )"),
              "");
    // The four calls are evaluated before print runs, so the handlers' lines come first. The
    // results are true for "x", false for "early", true for "late", whose cancel follows a wait,
    // and true for "outer", although the "early" inside it gave false.
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] x 5 0", "[res] inner false true", "[res] true false true true"}));
    // An event is passed on after its local handlers have run: the nested "early" stands before
    // the "outer" that triggered it. "gone" is passed on although its handler was removed. On the
    // way a hole in a list, a function and a NaN become null, so they keep their place among the
    // arguments.
    EXPECT_EQ(f.queued,
              (Lines{"x [5]", "early []", "late []", "early []", "outer []", "gone [[1,null,3],{\"f\":null},null]"}));

    // A player's event gets through to names opened with RegisterNetEvent. "local only" has just
    // an AddEventHandler, so delivering it runs nothing and reports nothing.
    EXPECT_EQ(f.h.host().deliver_event("buy", 3, std::vector<JsonValue>{"bread"}), Lines{});
    EXPECT_EQ(f.h.host().deliver_event("local only", 3, {}), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] buy bread 3"}));
    // The delivery that set the source to 3 is long over, so the waiting handler has to get its
    // own source back when it resumes.
    EXPECT_EQ(f.h.advance(100ms), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] after wait bread 3"}));

    // Server events and other resources' events arrive with source 0, their tables revived.
    ASSERT_EQ(f.run(R"(
        AddEventHandler("from other", function(v, w, u)
          print(type(v), v, type(w), type(u), source)
        end)
    )"),
              "");
    // A table becomes a vector when its members are just the coordinates and they are numbers. The
    // extra `name` in the second value and the text "2" in the third keep those as plain tables.
    JsonValue v3 = JsonValue::Object{{"x", 1}, {"y", 2}, {"z", 3}};
    JsonValue named = JsonValue::Object{{"x", 1}, {"y", 2}, {"name", "a"}};
    JsonValue text_y = JsonValue::Object{{"x", 1}, {"y", "2"}};
    EXPECT_EQ(f.h.dispatch("from other", {v3, named, text_y}), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] vector3 vector3(1.000000, 2.000000, 3.000000) table table 0"}));
}

// The two chat events that scripts use are turned into a `chat:add` line and are then sent as they
// were too, in that order. Other events give one entry. The failures at the end check that a bad
// handler or target is refused at the script's own line.
TEST(FivemPrelude, ClientEventsAndChatLines) {
    Fivem f;
    struct Case {
        const char* call;
        // The calls expected on net.emit, in order. Author and text are joined by ": ", so "Ann"
        // and "hi" give "Ann: hi", while an empty author leaves just "hi". A target given as the
        // string "4" is sent as 4, and the 5000 of the latent call is not passed on.
        Lines sent;
    } cases[] = {
        {R"x(TriggerClientEvent("chat:addMessage", -1, { args = { "Server", "hello" } }))x",
         {R"x(-1 chat:add [{"kind":"system","text":"Server: hello"}])x",
          R"x(-1 chat:addMessage [{"args":["Server","hello"]}])x"}},
        {R"x(TriggerClientEvent("chat:addMessage", 2, { template = "t" }))x",
         {R"x(2 chat:add [{"kind":"system","text":"t"}])x", R"x(2 chat:addMessage [{"template":"t"}])x"}},
        {R"x(TriggerClientEvent("chatMessage", -1, "hello"))x",
         {R"x(-1 chat:add [{"kind":"system","text":"hello"}])x", R"x(-1 chatMessage ["hello"])x"}},
        {R"x(TriggerClientEvent("chatMessage", "4", "Ann", { 255, 0, 0 }, "hi"))x",
         {R"x(4 chat:add [{"kind":"system","text":"Ann: hi"}])x", R"x(4 chatMessage ["Ann",[255,0,0],"hi"])x"}},
        {R"x(TriggerClientEvent("chatMessage", 4, "", { 255, 0, 0 }, "hi"))x",
         {R"x(4 chat:add [{"kind":"system","text":"hi"}])x", R"x(4 chatMessage ["",[255,0,0],"hi"])x"}},
        {R"x(TriggerLatentClientEvent("pos", 1, 5000, vector3(1, 2, 3)))x", {R"x(1 pos [{"x":1,"y":2,"z":3}])x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The cases share one fixture, so the calls of the case before have to be dropped first.
        f.sent.clear();
        ASSERT_EQ(f.run(c.call), "");
        EXPECT_EQ(f.sent, c.sent);
    }
    // RegisterNetEvent with a handler goes through the same check, which is why the second error
    // names AddEventHandler as well. Its line is 2 because that script begins with a line feed.
    EXPECT_EQ(f.run("AddEventHandler('x', 5)"), R"x(res/server.lua:1: AddEventHandler("x"): a function is needed)x");
    EXPECT_EQ(f.run("\nRegisterNetEvent('y', {})"),
              R"x(res/server.lua:2: AddEventHandler("y"): a function is needed)x");
    EXPECT_EQ(f.run(R"x(TriggerClientEvent("x", "abc"))x"),
              R"x(res/server.lua:1: TriggerClientEvent("x"): who to? (a player's id, or -1))x");
}

// Source 0 is what a script sees for the console and also when no player is involved, so the
// number alone can't grant rights. IsPlayerAceAllowed(0) is true within a command that 0 ran, and
// stays so after a wait there, but is false at the top level and in an event from elsewhere.
TEST(FivemPrelude, CommandsAndTheConsolesRights) {
    Fivem f;
    ASSERT_EQ(f.run(R"(
        RegisterCommand("Heal", function(src, args, raw)
          print("heal", src, source, args[1], raw, IsPlayerAceAllowed(src))
          Wait(0)
          print("still console", IsPlayerAceAllowed(source))
        end, true)
        AddEventHandler("from other", function() print("event", source, IsPlayerAceAllowed(source)) end)
        print(IsPlayerAceAllowed(0), IsPlayerAceAllowed(7), IsPlayerAceAllowed("7"), IsPlayerAceAllowed(3),
          IsPlayerAceAllowed("x"), IsPlayerAceAllowed(-1), IsPrincipalAceAllowed("group.admin", "x"))
        ExecuteCommand("say hi")
    )"),
              "");
    // In order: 0 outside a command, admin 7 as number and as string, player 3, a word, a negative
    // id, and a principal. Ids that can't be read as a player's give false and raise no error.
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] false true true false false false false"}));
    EXPECT_EQ(f.executed, Lines{"say hi"});
    auto info = f.h.host().command_info("Heal");
    ASSERT_TRUE(info);
    // The `true` that ends the RegisterCommand call is what makes the command restricted.
    EXPECT_TRUE(info->restricted);
    // The raw text that the handler gets has lost its slash but keeps the command's name: "/Heal
    // me" arrives as "Heal me", with "me" as the first argument.
    EXPECT_EQ(f.h.command("/Heal me", 0).status, script::CommandOutcome::Status::done);
    EXPECT_EQ(f.h.command("/Heal you", 7).status, script::CommandOutcome::Status::done);
    EXPECT_EQ(f.h.dispatch("from other"), Lines{});
    EXPECT_EQ(f.h.take_lines(),
              (Lines{"[res] heal 0 0 me Heal me true", "[res] heal 7 7 you Heal you true", "[res] event 0 false"}));
    // Both handlers resume in one pass. The first is true because its command came from the
    // console, the second because 7 is an admin.
    EXPECT_EQ(f.h.advance(0ms), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] still console true", "[res] still console true"}));
}

TEST(FivemPrelude, ResourceFactsExportsAndTheWeb) {
    // The first list names global functions that are exported without a call to exports(): `shown`
    // is reached through it. A metadata key can hold several values, picked by an index from 0, so
    // "version" at 1 gives 1.3 and the count is 2.
    SideMeta meta{{"shown"}, {{"version", {"1.2", "1.3"}}, {"author", {"me"}}}};
    Fivem f(meta);
    ASSERT_EQ(f.run(R"(
        function shown(a, b) return "shown", a, b end
        exports("hello", function(a, b) return a + b, "sum" end)
        print(GetCurrentResourceName(), GetInvokingResource(), GetResourceState("res"), GetResourceState("other"))
        print(GetResourceMetadata("res", "version", 0), GetResourceMetadata("res", "version", 1),
          GetResourceMetadata("other", "version", 0), GetNumResourceMetadata("res", "version"),
          GetNumResourceMetadata("res", "none"))
        print(exports.res:hello(2, 3))
        print(exports["res"]:shown(1, 2))
        print(pcall(function() local r = exports.other:hello(1) return r end))
        print(GetConvar("x", "d"), GetConvarInt("x", 3), IsDuplicityVersion(), GetGameName(), GetHashKey(5))
        print(joaat("adder"), GetHashKey("ADDER"), `adder`)
        PerformHttpRequest("https://x.test", function(code, body, headers) print("web", code, body, #headers) end)
        PerformHttpRequest("https://x.test", function(code) print("web again", code) end)
    )"),
              "");
    EXPECT_EQ(f.h.take_lines(),
              (Lines{"[res] res res started missing", "[res] 1.2 1.3 nil 2 0", "[res] 5 sum", "[res] shown 1 2",
                     "[res] false res/server.lua:10: no export hello in resource other (tavo has no exports between "
                     "resources yet)",
                     "[res] d 3 true tavo 5",
                     "[res] " + std::to_string(joaat("adder")) + " " + std::to_string(joaat("adder")) + " " +
                         std::to_string(joaat("adder")),
                     "[res] web requests are off in tavo: answering as if there was no connection"}));
    // The web callbacks don't run inside PerformHttpRequest but in the next pass, with code 0, no
    // body and an empty header table.
    EXPECT_EQ(f.h.advance(0ms), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] web 0 nil 0", "[res] web again 0"}));
}

TEST(FivemPrelude, Players) {
    Fivem f;
    // Ann has a position and Bo has none, so one run covers both a known place and the fallback to
    // zeros.
    f.players = {a_player(3, "Ann", JsonValue::Object{{"x", 1.5}, {"y", 2}, {"z", -3}}), a_player(5, "Bo")};
    ASSERT_EQ(f.run(R"(
        local ids = GetPlayers()
        print(#ids, ids[1], ids[2], type(ids[1]), GetNumPlayerIndices(), GetPlayerFromIndex(1), GetPlayerFromIndex(2))
        print(GetPlayerName(3), GetPlayerName("5"), GetPlayerName(9), GetPlayerName(-1), GetPlayerName("x"))
        print(GetPlayerIdentifiers(3)[1] == "license:" .. string.rep("a", 64), #GetPlayerIdentifiers(9),
          GetNumPlayerIdentifiers(3), GetPlayerIdentifierByType(3, "license") ~= nil,
          GetPlayerIdentifierByType(3, "steam"), GetPlayerIdentifier(3, 1))
        local ped = GetPlayerPed(3)
        print(ped, GetPlayerPed(9), GetPlayerPed(-3), DoesEntityExist(ped), DoesEntityExist(65536), DoesEntityExist("x"))
        print(GetEntityCoords(ped), GetEntityCoords(GetPlayerPed(5)), GetEntityCoords(-1))
        print(DropPlayer(5, "bye"), DropPlayer(-2, "no"), DropPlayer("x"), GetPlayerPing(3), GetPlayerEndpoint(3))
    )"),
              "");
    // GetPlayers gives ids as strings, and the index of GetPlayerFromIndex starts at 0, so 1 is
    // player 5 and 2 is nil. A ped is 65536 plus the player's id: 65539 for player 3, while an
    // unknown player gives 0. 65536 itself would be player 0 and doesn't exist. The last line ends
    // in a blank because the endpoint is an empty string.
    EXPECT_EQ(f.h.take_lines(),
              (Lines{"[res] 2 3 5 string 2 5 nil", "[res] Ann Bo nil nil nil", "[res] true 0 1 true nil nil",
                     "[res] 65539 0 0 true false false",
                     "[res] vector3(1.500000, 2.000000, -3.000000) vector3(0.000000, 0.000000, 0.000000) "
                     "vector3(0.000000, 0.000000, 0.000000)",
                     "[res] true false false 0 "}));
    // DropPlayer answered false for -2 and "x" without calling kick, so the valid id is the sole
    // entry.
    EXPECT_EQ(f.kicked, Lines{"5 bye"});

    ASSERT_EQ(f.run(R"(
        AddEventHandler("playerJoining", function(id) print("joining", id, type(id), source) end)
        AddEventHandler("playerDropped", function(why) print("dropped", why, source) end)
        AddEventHandler("onResourceStart", function(name) print("start", name) end)
        AddEventHandler("onServerResourceStart", function(name) print("server start", name) end)
        AddEventHandler("onResourceStop", function(name) print("stop", name) end)
    )"),
              "");
    // The server's own events are turned into the names that scripts listen for. The joining
    // handler gets the id as a string but sees it as a number in `source`; the dropped handler
    // gets the reason "left".
    EXPECT_EQ(f.h.dispatch("player_joined", {a_player(4, "Cy")}), Lines{});
    EXPECT_EQ(f.h.dispatch("player_left", {a_player(4, "Cy")}), Lines{});
    // One start event runs two handler names. The stopping event brings no argument, so the name
    // its handler prints is the resource's own.
    EXPECT_EQ(f.h.dispatch("resource_started", {"res"}), Lines{});
    EXPECT_EQ(f.h.dispatch("resource_stopping"), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] joining 4 string 4", "[res] dropped left 4", "[res] start res",
                                       "[res] server start res", "[res] stop res"}));
}

TEST(FivemPrelude, PromisesAndAwait) {
    Fivem f;
    ASSERT_EQ(f.run(R"(
        local p = promise.new()
        CreateThread(function()
          print("got", Citizen.Await(p))
          local bad = promise.new()
          bad:reject("no")
          print(pcall(Citizen.Await, bad))
        end)
        p:next(function(v) return v * 2 end):next(function(v) print("chained", v) end)
        promise.new(function(_, reject) reject("x") end):next(nil, function(e) print("caught", e) end)
        SetTimeout(100, function() p:resolve(21) p:resolve(0) end)
    )"),
              "");
    // The second promise is rejected while it is being built, so a handler added afterwards runs
    // at once, within run().
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] caught x"}));
    // The timeout resolves p with 21 and the chain doubles it to 42 in the same pass. The later
    // resolve(0) changes nothing, as a promise settles once. The thread in Await goes on one pass
    // later.
    EXPECT_EQ(f.h.advance(100ms), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] chained 42"}));
    EXPECT_EQ(f.h.advance(0ms), Lines{});
    EXPECT_EQ(f.h.take_lines(), (Lines{"[res] got 21", "[res] false no"}));
}

// A stand-in for the database table: answers come when the test says.
constexpr const char* kFakeDb = R"(
    db = { _scheduler = function(f) parking = f end }
    local waiting = {}
    db.one = setmetatable({
      await = function(sql)
        local wake, token = parking()
        waiting[#waiting + 1] = wake
        return coroutine.yield(token)
      end,
    }, { __call = function(_, sql, params, cb) waiting[#waiting + 1] = cb end })
    on("answer", function(v)
      local list = waiting
      waiting = {}
      for _, f in ipairs(list) do f(v, nil) end
    end)
)";

TEST(FivemPrelude, DatabaseCallbacksAndWaitsRunInTheScheduler) {
    Fivem f({}, kFakeDb);
    ASSERT_EQ(f.run(R"(
        print(db._scheduler)
        RegisterNetEvent("ask", function()
          db.one("q", {}, function(row)
            print("callback", row, source)
            print("then", db.one.await("q2"), source)
          end)
        end)
    )"),
              "");
    EXPECT_EQ(f.h.take_lines(), Lines{"[res] nil"});
    // The query is made while player 6's event is handled, but its callback runs under a later
    // server event. It still has to see source 6, and so does the code after the second wait.
    EXPECT_EQ(f.h.host().deliver_event("ask", 6, {}), Lines{});
    EXPECT_EQ(f.h.dispatch("answer", {"r1"}), Lines{});
    EXPECT_EQ(f.h.take_lines(), Lines{"[res] callback r1 6"});
    // The answer handler swaps its list for a new one before it calls anything, so the wait begun
    // inside the callback wasn't woken by r1 and gets r2 here.
    EXPECT_EQ(f.h.dispatch("answer", {"r2"}), Lines{});
    EXPECT_EQ(f.h.take_lines(), Lines{"[res] then r2 6"});
    EXPECT_EQ(f.run("db.one.await('q')"), "db.await requires a scheduled server coroutine");
}

// An operation on two vectors takes the size of the left one, and a missing coordinate counts as
// 0: vector3(1, 1, 1) + vector2(1, 2) is (2, 3, 1). A single number fills all coordinates, a table
// may leave some out, and `vec` goes by the number of arguments but gives at least a vector2.
// Vectors of different sizes are unequal even when the extra coordinate is 0.
TEST(FivemPrelude, Vectors) {
    Fivem f;
    struct Case {
        // Put inside print(...), so it has to be an expression. Letters pick coordinates by name,
        // as in `.zyx` or `.rgb`, and one letter that the vector lacks makes the whole result nil.
        // The length operator gives the geometric length, as in sqrt(9 + 16) = 5, and norm leaves
        // a zero vector at zero instead of dividing by 0.
        const char* expression;
        // The line without its "[res] " prefix. Vectors print six decimals, while whole numbers
        // print without any.
        const char* printed;
    } cases[] = {
        {"vector3(1, 2, 3) + vector3(1, 1, 1)", "vector3(2.000000, 3.000000, 4.000000)"},
        {"vector3(1, 2, 3) - vector3(1, 1, 1)", "vector3(0.000000, 1.000000, 2.000000)"},
        {"vector3(1, 2, 3) * 2", "vector3(2.000000, 4.000000, 6.000000)"},
        {"2 * vector3(1, 2, 3)", "vector3(2.000000, 4.000000, 6.000000)"},
        {"vector3(2, 4, 6) / 2", "vector3(1.000000, 2.000000, 3.000000)"},
        {"vector3(1, 2, 3) * vector3(2, 2, 2)", "vector3(2.000000, 4.000000, 6.000000)"},
        {"vector2(1, 2) + vector3(1, 1, 1)", "vector2(2.000000, 3.000000)"},
        {"vector3(1, 1, 1) + vector2(1, 2)", "vector3(2.000000, 3.000000, 1.000000)"},
        {"vector4(1, 2, 3, 4) - 1", "vector4(0.000000, 1.000000, 2.000000, 3.000000)"},
        {"-vector2(1, -2)", "vector2(-1.000000, 2.000000)"},
        {"vector4(vector2(1, 2), 3, 4)", "vector4(1.000000, 2.000000, 3.000000, 4.000000)"},
        {"vector3({ x = 1, y = 2 })", "vector3(1.000000, 2.000000, 0.000000)"},
        {"vector3({ 7, 8, 9 })", "vector3(7.000000, 8.000000, 9.000000)"},
        {"vector3()", "vector3(0.000000, 0.000000, 0.000000)"},
        {"vector3(5)", "vector3(5.000000, 5.000000, 5.000000)"},
        {"vector3(\"1\", \"2\", \"3\")", "vector3(1.000000, 2.000000, 3.000000)"},
        {"vec(1, 2, 3)", "vector3(1.000000, 2.000000, 3.000000)"},
        {"vec(1)", "vector2(1.000000, 1.000000)"},
        {"vec4(1, 2, 3, 4, 5)", "vector4(1.000000, 2.000000, 3.000000, 4.000000)"},
        {"vector2(0.5, 2)", "vector2(0.500000, 2.000000)"},
        {"vector3(1, 2, 3).xy", "vector2(1.000000, 2.000000)"},
        {"vector3(1, 2, 3).zyx", "vector3(3.000000, 2.000000, 1.000000)"},
        {"vector3(1, 2, 3).rgb == vector3(1, 2, 3)", "true"},
        {"vector3(1, 2, 3).q", "nil"},
        {"vector3(1, 2, 3).xq", "nil"},
        {"vector2(1, 2).xyz", "nil"},
        {"vector3(1, 2, 3)[2]", "2"},
        {"vector4(1, 2, 3, 4).a", "4"},
        {"#vector2(3, 4)", "5"},
        {"#vector3(2, 3, 6)", "7"},
        {"vector2(1, 2) == vector3(1, 2, 0)", "false"},
        {"vector3(1, 2, 3) == vector3(1, 2, 3)", "true"},
        {"norm(vector3(0, 0, 0))", "vector3(0.000000, 0.000000, 0.000000)"},
        {"norm(vector2(3, 4))", "vector2(0.600000, 0.800000)"},
        {"dot(vector3(1, 2, 3), vector3(4, 5, 6))", "32"},
        {"cross(vector3(1, 0, 0), vector3(0, 1, 0))", "vector3(0.000000, 0.000000, 1.000000)"},
        {"type(vector4(1, 2, 3, 4))", "vector4"},
        {"type({})", "table"},
        {"type(vec2(1, 2))", "vector2"},
        {"json.encode(vector3(1, 2, 3))", R"({"x":1,"y":2,"z":3})"},
        {"json.encode({ 1, nil, 3 })", "[1,null,3]"},
        {"json.encode({ [1] = 'a', [100] = 'b' })", R"({"1":"a","100":"b"})"},
        {"json.encode({ f = print, n = json.null })", R"({"f":null,"n":null})"},
        {"json.encode({ a = 0/0, b = math.huge })", R"({"a":null,"b":null})"},
        {"json.encode({})", "{}"},
        {"json.decode('{\"x\":1,\"y\":2,\"z\":3}')", "vector3(1.000000, 2.000000, 3.000000)"},
        {"json.decode('{\"p\":{\"x\":1,\"y\":2}}').p", "vector2(1.000000, 2.000000)"},
        {"type(json.decode('{\"x\":1,\"y\":2,\"name\":\"a\"}'))", "table"},
        {"type(json.decode('{\"x\":1,\"y\":2,\"w\":3}'))", "table"},
        {"json.decode('{')", "nil"},
        {"json.decode(5)", "nil"},
        {"json.null == nil", "false"},
    };
    // In the JSON cases a small hole in a list becomes null, but keys 1 and 100 give an object
    // instead of 98 nulls. Functions, NaN and infinity also become null. Decoding makes vectors
    // out of tables that are exactly coordinates, so x, y and w stay a table, and bad input gives
    // nil and no error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        ASSERT_EQ(f.run(std::string("print(") + c.expression + ")"), "");
        EXPECT_EQ(f.h.take_lines(), Lines{std::string("[res] ") + c.printed});
    }
    // Operands and constructor arguments of a wrong type are refused with the script's line. A
    // table that holds itself ends in an error about depth, without a position, where following it
    // would go on for ever.
    struct Failure {
        const char* source;
        const char* error;
    } failures[] = {
        {"local v = vector3(1, 2, 3) + 'a'", "res/server.lua:1: a vector can't be combined with a string"},
        {"local v = vector2(1, 2) * {}", "res/server.lua:1: a vector can't be combined with a table"},
        {"local v = vector3({}, 'x')", "res/server.lua:1: a vector is made of numbers"},
        {"local t = {} t.t = t local s = json.encode(t)", "a value nests too deep (or holds itself)"},
    };
    for (const Failure& c : failures) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(f.run(c.source), c.error);
    }
}

}  // namespace
}  // namespace tavo::fivem
