// A FiveM server resource of the common kind, converted and built as the
// program builds it, run by the resources thread over a real server state.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proto/server_msg.hpp"
#include "resources/registry/build.hpp"
#include "resources/thread_fixture.hpp"
#include "server/state/server_state.hpp"

namespace tavo::resources {
namespace {

using namespace std::chrono_literals;
using norv_net::proto::JsonValue;
using norv_net::proto::ServerMsg;
using testing::Lines;

constexpr const char* kShop = R"(
CreateThread(function() print("a 1") Wait(0) print("a 2") end)
CreateThread(function() print("b 1") Wait(0) print("b 2") end)
print("top")

RegisterNetEvent("buy", function(item)
  print("buy", item, source)
  Wait(10)
  print("bought", item, source, GetPlayerName(source))
  TriggerClientEvent("chat:addMessage", -1, { args = { "Server", "hello" } })
end)
AddEventHandler("early", function() CancelEvent() end)
AddEventHandler("late", function() Wait(0) CancelEvent() end)
AddEventHandler("fx:ask", function() print("asked", source, IsPlayerAceAllowed(source)) end)
exports("Total", function(a, b) return a + b end)

RegisterCommand("fxcheck", function(src)
  print("cancel", TriggerEvent("early"), TriggerEvent("late"))
  print("ace", src, IsPlayerAceAllowed(src))
  local ped = GetPlayerPed(2)
  print("ped", ped, DoesEntityExist(ped), GetEntityCoords(ped))
  print("own export", exports[GetCurrentResourceName()]:Total(2, 3))
  print("other export", pcall(function() local v = exports.other:Total(1) return v end))
  local hidden = {}
  for _, name in ipairs({ "__fivem", "on", "emit", "net", "register_command", "players", "player", "kick" }) do
    if _G[name] ~= nil then hidden[#hidden + 1] = name end
  end
  print("hidden", #hidden, "10" + 1)
end, true)
RegisterCommand("fxfail", function()
  for i = 1, 70 do AddEventHandler("bad", function() error("no " .. i, 0) end) end
  TriggerEvent("bad")
end)
)";

// Lays out two resources: shop, a converted one, and other, whose "ask" command emits an event
// that shop handles. real_setup swaps the base fixture's build step for the real one, and fresh
// lets a test check the output step by step.
class FivemThread : public testing::ThreadFixture {
protected:
    FivemThread() {
        std::filesystem::create_directories(folder / "shop");
        ::write_text(folder / "shop" / "fxmanifest.lua", "fx_version 'cerulean'\nserver_script 'server.lua'\n");
        ::write_text(folder / "shop" / "server.lua", kShop);
        write("other", R"(register_command("ask", function() emit("fx:ask") end))",
              "server_scripts = [\"main.lua\"]\n");
    }

    // The program's own build, on the fixture's clock.
    ThreadSetup real_setup() {
        ThreadSetup s = setup();
        // The closure keeps a pointer to the fixture, so the thread must not outlive it; the tests
        // hold the thread as a local.
        s.build = [this](const std::string& name, const ThreadParts& parts) -> Result<Resource> {
            registry::BuildContext context{parts.server, sink(), generations, std::nullopt, {}};
            // Waits in scripts follow the test's clock, so time passes only when a test advances
            // it.
            context.clock = &clock;
            return registry::build_resource(folder / name, name, context);
        };
        return s;
    }

    // What the shop printed since the last call.
    Lines fresh() {
        // printed gives all lines since the start, and seen_ remembers how many were already
        // handed out. With three seen and five printed, the last two come back.
        Lines all = printed("shop");
        Lines out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return out;
    }

    std::shared_ptr<registry::Generations> generations = std::make_shared<registry::Generations>();

private:
    std::size_t seen_ = 0;
};

TEST_F(FivemThread, ACommonResourceRunsOnTheThread) {
    auto game = add_player(2, 0);
    // Set before the thread starts, since fxcheck later prints these coordinates as the player's
    // entity position.
    locked([](norv_net::server::ServerState& s) { s.players.at(2).pos = norv_net::proto::Vec3{1.5f, 2, 3}; });
    ResourcesThread thread(real_setup());
    thread.start_up();
    ASSERT_TRUE(thread.running().contains("shop")) << ::testing::PrintToString(log.all());
    // Starting runs only the script's top level. The bodies given to CreateThread wait for the
    // first after_message.
    EXPECT_EQ(fresh(), Lines{"[shop] top"});
    thread.after_message();
    EXPECT_EQ(fresh(), (Lines{"[shop] a 1", "[shop] b 1"}));
    // Wait(0) resumes on the next after_message, so both threads take their second step here, in
    // the order they were created.
    thread.after_message();
    EXPECT_EQ(fresh(), (Lines{"[shop] a 2", "[shop] b 2"}));

    // A player's event: source stays the player's after the wait.
    thread.handle({ResourcesMsg::Event{2, "buy", {JsonValue("bread")}}});
    EXPECT_EQ(fresh(), Lines{"[shop] buy bread 2"});
    // Exactly the handler's Wait(10); the next after_message finds it due.
    clock.advance(10ms);
    thread.after_message();
    EXPECT_EQ(fresh(), Lines{"[shop] bought bread 2 p2"});
    auto heard = queued(game);
    // One TriggerClientEvent for chat:addMessage sends two events: first a chat:add with the
    // arguments joined into "Server: hello", then the original name. The target -1 reaches player
    // 2.
    ASSERT_EQ(tags(heard), (std::vector<std::string>{"event", "event"}));
    auto chat = std::get<ServerMsg::Event>(heard[0].value);
    EXPECT_EQ(chat.name, "chat:add");
    EXPECT_EQ(chat.args, (std::vector<JsonValue>{JsonValue::Object{{"kind", "system"}, {"text", "Server: hello"}}}));
    EXPECT_EQ(std::get<ServerMsg::Event>(heard[1].value).name, "chat:addMessage");

    thread.console("fxcheck");
    // The console runs the command as source 0 and passes the ace check. The 0 after "hidden"
    // means that none of the listed names is a global in a converted resource, and "10" + 1 gives
    // the whole number 11.
    EXPECT_EQ(fresh(),
              (Lines{"[shop] cancel false true", "[shop] ace 0 true",
                     "[shop] ped 65538 true vector3(1.500000, 2.000000, 3.000000)", "[shop] own export 5",
                     "[shop] other export false shop/server.lua:23: no export Total in resource other (tavo has no "
                     "exports between resources yet)",
                     "[shop] hidden 0 11"}));

    // A player's command in another resource reaches this one with source 0: no console rights.
    std::uint64_t connection = locked([](norv_net::server::ServerState& s) { return s.players.at(2).connection_id; });
    // Here source is 0 as well, yet the ace check gives false, so the number 0 alone does not
    // grant the console's rights.
    thread.handle({ResourcesMsg::Command{2, connection, "/ask", std::chrono::steady_clock::now()}});
    EXPECT_EQ(fresh(), Lines{"[shop] asked 0 false"});

    thread.console("fxfail");
    thread.after_message();
    Lines failures = logged("[shop] error: bad: no ");
    // The script adds 70 failing handlers, but only the first 64 errors reach the log; numbers 65
    // to 70 are dropped. Error level 0 keeps the script position out of the text.
    ASSERT_EQ(failures.size(), 64u);
    EXPECT_EQ(failures.front(), "[shop] error: bad: no 1");
    EXPECT_EQ(failures.back(), "[shop] error: bad: no 64");
}

TEST_F(FivemThread, KeptValuesLastAcrossARestart) {
    ::write_text(folder / "shop" / "server.lua", R"(
        print("kept", GetResourceKvpInt("starts"))
        SetResourceKvpInt("starts", GetResourceKvpInt("starts") + 1)
    )");
    // The script written above replaces the shop from the constructor, so it has to be on disk
    // before the thread starts.
    ResourcesThread thread(real_setup());
    thread.start_up();
    EXPECT_NE(thread.console("restart shop").find("restarted"), std::string::npos);
    // A missing value reads as 0. The first start prints 0 and stores 1, the restart prints 1 and
    // stores 2, which is what the file holds afterwards.
    EXPECT_EQ(printed("shop"), (Lines{"[shop] kept 0", "[shop] kept 1"}));
    EXPECT_EQ(::read_text(folder / "shop" / "kvp.json"), R"({"starts":2})");

    // A broken file keeps the resource from starting.
    ::write_text(folder / "shop" / "kvp.json", "{");
    EXPECT_NE(thread.console("restart shop").find("its kept values: "), std::string::npos);
}

}  // namespace
}  // namespace tavo::resources
