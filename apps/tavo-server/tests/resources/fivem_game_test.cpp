// The real program with a converted FiveM resource, and a game joined over
// QUIC on 127.0.0.1 with the project's own client.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/handle.hpp"
#include "game_server.hpp"
#include "run_program.hpp"
#include "security/identity.hpp"
#include "temp_dir.hpp"

namespace tavo::resources {
namespace {

namespace client = norv_net::client;
namespace fs = std::filesystem;
using norv_net::proto::JsonValue;
using norv_net::test_support::GameServer;
using E = client::ClientEvent;

// The first event named `name` that the game heard.
std::optional<E::Event> event_named(client::ClientHandle& game, std::vector<client::ClientEvent>& seen,
                                    const std::string& name) {
    // Events leave the handle as they are read, so they are moved into seen and the whole of seen
    // is searched on each pass. An event that arrived during an earlier wait is therefore still
    // found. The result is empty if the waiting ends first.
    std::optional<E::Event> found;
    GameServer::until([&] {
        for (client::ClientEvent& e : game.events())
            seen.push_back(std::move(e));
        for (const client::ClientEvent& e : seen)
            if (const auto* t = std::get_if<E::Event>(&e.value); t && !found && t->name == name) found = *t;
        return found.has_value();
    });
    return found;
}

TEST(FivemGame, AGamesEventReachesANetEventHandlerThatAnswersIt) {
    TempDir dir;
    const fs::path shop = dir.path() / "resources" / "shop";
    fs::create_directories(shop);
    std::ofstream(shop / "fxmanifest.lua") << "fx_version 'cerulean'\nserver_script 'server.lua'\n";
    // The handler copies source into a local before Wait, then answers that player. Its reply
    // carries type(pos) and pos.y, which show what the sent table became in the script.
    std::ofstream(shop / "server.lua") << R"(
        RegisterNetEvent("shop:buy", function(item, pos)
          local buyer = source
          Wait(0)
          TriggerClientEvent("shop:bought", buyer, item, GetPlayerName(buyer), type(pos), pos.y)
        end)
    )";
    // Port 0 lets the system pick a free port, which served_port later reads from the program's
    // output.
    ServerProgram server({"--bind", "127.0.0.1:0"}, dir.path(), {}, true);
    ASSERT_TRUE(server.wait_for("started: 1 server, 0 client scripts")) << server.output();
    const std::string address = "127.0.0.1:" + std::to_string(served_port(server.output()));

    auto started = client::start(address, "Ann", *norv_net::identity::generate());
    ASSERT_TRUE(started) << started.error();
    client::ClientHandle ann = std::move(*started);
    std::vector<client::ClientEvent> seen;
    // Sending waits until the connection stands. What is drained here stays in seen for
    // event_named.
    GameServer::until([&] {
        for (client::ClientEvent& e : ann.events())
            seen.push_back(std::move(e));
        for (const client::ClientEvent& e : seen)
            if (std::holds_alternative<E::Connected>(e.value)) return true;
        return false;
    });

    // The position leaves as a plain object with x, y and z, and the handler sees a vector3.
    ann.event("shop:buy", {JsonValue("bread"), JsonValue(JsonValue::Object{{"x", 1}, {"y", 2}, {"z", 3}})});
    auto bought = event_named(ann, seen, "shop:bought");
    ASSERT_TRUE(bought) << server.output();
    // The item comes back unchanged, the name is the one given at the start, and pos.y is 2 as an
    // unsigned whole number, not 2.0.
    EXPECT_EQ(bought->args, (std::vector<JsonValue>{JsonValue("bread"), JsonValue("Ann"), JsonValue("vector3"),
                                                    JsonValue(std::uint64_t{2})}));

    // An interrupt has to end in an orderly stop, with exit status 0.
    server.signal(SIGINT);
    EXPECT_EQ(server.finish().status, 0);
}

}  // namespace
}  // namespace tavo::resources
