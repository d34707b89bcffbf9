// A resource built against a real game server reaches a game joined over QUIC on 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "client/handle.hpp"
#include "game_server.hpp"
#include "resources/game_events.hpp"
#include "resources/registry/build.hpp"
#include "security/identity.hpp"
#include "temp_dir.hpp"

namespace tavo::registry {
namespace {

namespace client = norv_net::client;
namespace fs = std::filesystem;
using norv_net::test_support::GameServer;
using E = client::ClientEvent;
using resources::testing::wait_for;

TEST(BuildGame, AJoinedGameFetchesTheBundleOfABuiltResource) {
    GameServer server;
    auto started = client::start(server.address(), "Ann", *norv_net::identity::generate());
    ASSERT_TRUE(started) << started.error();
    client::ClientHandle ann = std::move(*started);
    std::vector<client::ClientEvent> seen;
    // The game joins before the resource is built, so the start notice further down has to reach a
    // player who is already connected.
    ASSERT_TRUE(wait_for<E::Connected>(ann, seen));

    TempDir dir;
    fs::path at = dir.path() / "race";
    fs::create_directories(at / "ui");
    std::ofstream(at / "resource.toml") << "client_scripts = [\"client.luau\"]\nui_page = \"ui/index.html\"\n"
                                           "files = [\"ui/logo.png\"]\nserver_scripts = [\"server.luau\"]\n";
    std::ofstream(at / "client.luau") << "draw()";
    std::ofstream(at / "server.luau") << "SERVER_RAN = true";
    std::ofstream(at / "ui" / "index.html") << "<p>race</p>";
    // Four bytes, the first of them not valid as UTF-8 text, so this file has to travel encoded.
    std::ofstream(at / "ui" / "logo.png", std::ios::binary) << "\x89PNG";
    BuildContext context{
        resources::ServerParts{server.handle(), std::make_shared<norv_net::server::AdminSet>(),
                               std::make_shared<weather::Weather>(), std::make_shared<resources::OutgoingQueue>(),
                               std::make_shared<resources::CommandRegistry>()},
        {},
        std::make_shared<areas::AreaRegistry>(),
        std::nullopt,
        {}};
    // Building against the live server handle is all the test does to announce the resource; no
    // separate start call follows.
    auto built = build_resource(at, "race", context);
    ASSERT_TRUE(built) << built.error();
    // server.luau is absent, as server code must not reach a game. The picture is base64: its 4
    // bytes become "iVBO" and "Rw==". The last entry lists the page and its assets, with true for
    // the encoded one and false for plain text.
    auto expected = norv_net::proto::Bundle::make(
        "race", {"client.luau"},
        {{"client.luau", "draw()"},
         {"ui/index.html", "<p>race</p>"},
         {"ui/logo.png", "iVBORw=="},
         {".tavo-nui-v1", R"({"page":"ui/index.html","assets":{"ui/index.html":false,"ui/logo.png":true}})"}});

    auto told = wait_for<E::Started>(ann, seen);
    ASSERT_TRUE(told);
    // The notice carries only a reference, which must match the one computed from the expected
    // bundle.
    EXPECT_EQ(told->resource, expected.resource_ref());
    // The contents come on request, so the fetch is needed before a bundle can be awaited.
    ann.fetch("race");
    auto came = wait_for<E::BundleCame>(ann, seen);
    ASSERT_TRUE(came);
    EXPECT_EQ(came->bundle, expected);
}

}  // namespace
}  // namespace tavo::registry
