// The real program with one resource, and a game joined over QUIC on 127.0.0.1
// with the project's own client: the bundle, a command, an event, the console's
// restart and the stop.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/handle.hpp"
#include "resources/game_events.hpp"
#include "run_program.hpp"
#include "security/identity.hpp"
#include "temp_dir.hpp"

namespace tavo::resources {
namespace {

namespace client = norv_net::client;
namespace fs = std::filesystem;
using E = client::ClientEvent;

using testing::wait_for;

// Follows one resource through its whole life as a joined player sees it. The order matters: the
// server must have announced the resource before the client joins, and the client must know the
// resources before it fetches a bundle.
TEST(ThreadGame, AGameMeetsAResourceThroughTheRealProgram) {
    TempDir dir;
    const fs::path echo = dir.path() / "resources" / "echo";
    fs::create_directories(echo);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the program starts.
    std::ofstream(echo / "resource.toml") << "version = \"1\"\nserver_scripts = [\"server.lua\"]\n"
                                             "client_scripts = [\"client.lua\"]\n";
    std::ofstream(echo / "client.lua") << "hello()";
    std::ofstream(echo / "server.lua") << R"(
        register_command("hello", function(src) notice(src, "hi #" .. src) end)
        net.on("ping", function(src, x) net.emit(src, "pong", x) end)
        on("resource_stopping", function() print("stopping now") end)
    )";
    // Port 0 lets the system pick a free port; the real one is read back from the program's output
    // below.
    ServerProgram server({"--bind", "127.0.0.1:0"}, dir.path(), {}, true);
    ASSERT_TRUE(server.wait_for("echo 1 started: 1 server, 1 client scripts")) << server.output();
    const std::string address = "127.0.0.1:" + std::to_string(served_port(server.output()));

    auto started = client::start(address, "Ann", *norv_net::identity::generate());
    ASSERT_TRUE(started) << started.error();
    client::ClientHandle ann = std::move(*started);
    std::vector<client::ClientEvent> seen;
    ASSERT_TRUE(wait_for<E::Connected>(ann, seen));
    ASSERT_TRUE(wait_for<E::Resources>(ann, seen));
    ann.fetch("echo");
    auto came = wait_for<E::BundleCame>(ann, seen);
    ASSERT_TRUE(came);
    EXPECT_EQ(came->bundle.files, (std::map<std::string, std::string>{{"client.lua", "hello()"}}));

    // Registered as `hello`, so this also shows that the case of a command is ignored.
    ann.command("/HELLO");
    // Only the start of the text is compared, since the player's number is not known here.
    auto notice = wait_for<E::Notice>(ann, seen, [](const E::Notice& n) { return n.text.rfind("hi #", 0) == 0; });
    EXPECT_TRUE(notice);
    // The value goes to the script and back, so the arguments are checked in both directions.
    ann.event("ping", {norv_net::proto::JsonValue("back")});
    auto pong = wait_for<E::Event>(ann, seen, [](const E::Event& e) { return e.name == "pong"; });
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->args, (std::vector<norv_net::proto::JsonValue>{norv_net::proto::JsonValue("back")}));

    // Restarted without its client part, the resource is gone for the game.
    std::ofstream(echo / "resource.toml") << "version = \"2\"\nserver_scripts = [\"server.lua\"]\n";
    // The manifest is read again on a restart, which is why version 2 and the missing client part
    // show up without restarting the program.
    server.type("restart echo");
    ASSERT_TRUE(server.wait_for("echo 2 restarted: 1 server, 0 client scripts")) << server.output();
    EXPECT_TRUE(wait_for<E::Stopped>(ann, seen, [](const E::Stopped& s) { return s.name == "echo"; }));

    server.signal(SIGINT);
    Ran ran = server.finish();
    EXPECT_EQ(ran.status, 0);
    auto stopping = ran.out.find("stopping; ");
    // Searched from the end because the restart above already made the script print this line
    // once. The first one stands before the stop message and would fail the order check.
    auto told = ran.out.rfind("[echo] stopping now");
    ASSERT_NE(stopping, std::string::npos) << ran.out;
    ASSERT_NE(told, std::string::npos) << ran.out;
    EXPECT_LT(stopping, told);
    EXPECT_EQ(ran.out.find("database drain unconfirmed"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace tavo::resources
