// A script's notice, event and kick reach a game that joined over QUIC on 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/handle.hpp"
#include "game_server.hpp"
#include "resources/game_events.hpp"
#include "resources/api.hpp"
#include "script/harness.hpp"
#include "security/identity.hpp"

namespace tavo::resources {
namespace {

namespace client = norv_net::client;
using norv_net::test_support::GameServer;
using E = client::ClientEvent;
using resources::testing::wait_for;

// No step here drains the OutgoingQueue, so notice, event and kick have to reach the player
// through the server handle alone.
TEST(ApiGame, AJoinedGameHearsTheScriptAndIsKickedByIt) {
    GameServer server;
    auto started = client::start(server.address(), "Ann", *norv_net::identity::generate());
    ASSERT_TRUE(started) << started.error();
    client::ClientHandle ann = std::move(*started);
    std::vector<client::ClientEvent> seen;
    // The script addresses players by id, and the id is known only once Connected arrives, so this
    // wait comes before the chunk is built.
    auto in = wait_for<E::Connected>(ann, seen);
    ASSERT_TRUE(in);

    script::testing::Harness h("r");
    ServerParts parts{server.handle(), std::make_shared<norv_net::server::AdminSet>(),
                      std::make_shared<weather::Weather>(), std::make_shared<OutgoingQueue>(),
                      std::make_shared<CommandRegistry>()};
    ASSERT_TRUE(register_server_api(h.host(), parts, {"r", ManifestKind::toml, std::make_shared<int>(0)}));
    std::string me = std::to_string(in->me);
    ASSERT_EQ(h.load("notice(" + me + ", 'welcome') net.emit(" + me + ", 'race:start', 3, {lap = 1})"), "");

    // The waits follow the order of the calls in the chunk: the notice first, then the event.
    auto notice = wait_for<E::Notice>(ann, seen);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "welcome");
    auto event = wait_for<E::Event>(ann, seen);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "race:start");
    // The event name travels apart from its arguments, so 3 and the table make two. The Lua
    // integer 1 is compared as an unsigned 64-bit JSON number.
    ASSERT_EQ(event->args.size(), 2u);
    EXPECT_EQ(event->args[1], (JsonValue(JsonValue::Object{{"lap", std::uint64_t{1}}})));

    ASSERT_EQ(h.load("print(kick(" + me + ", 'afk'))"), "");
    EXPECT_EQ(h.take_lines(), std::vector<std::string>{"[r] true"});
    auto out = wait_for<E::Disconnected>(ann, seen);
    ASSERT_TRUE(out);
    // The script gives just "afk"; the prefix is added on the way, and the server log carries the
    // same text behind the player's id.
    EXPECT_EQ(out->reason, "kicked: afk");
    EXPECT_TRUE(server.logged("#" + me + " kicked: afk"));
}

}  // namespace
}  // namespace tavo::resources
