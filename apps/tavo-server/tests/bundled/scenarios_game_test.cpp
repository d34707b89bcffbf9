// The real program with the default resources it installs, and games joined
// over QUIC on 127.0.0.1 with the project's own client.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundled/scenario_fixture.hpp"
#include "client/handle.hpp"
#include "resources/game_events.hpp"
#include "run_program.hpp"
#include "security/identity.hpp"
#include "temp_dir.hpp"

namespace tavo::bundled {
namespace {

namespace client = norv_net::client;
namespace identity = norv_net::identity;
using E = client::ClientEvent;
using testing::JsonValue;

// One joined game and everything it heard.
struct Game {
    client::ClientHandle handle;
    // Events moved out of the handle are kept here, because the handle no longer has them. The
    // crash test needs this: its wait for `tavo:crashack2` comes after `count` has already taken
    // both acknowledgements out of the handle.
    std::vector<client::ClientEvent> seen;
    // The id the server gave this game; 0 until `join` has seen the Connected event.
    std::uint32_t me = 0;

    template <class T>
    std::optional<T> wait_for(const std::function<bool(const T&)>& fits = [](const T&) { return true; }) {
        return resources::testing::wait_for<T>(handle, seen, fits);
    }
    // How many events of that name it heard so far.
    std::size_t count(const std::string& name) {
        // Takes what has arrived first, so calling this in a polling loop sees new events each
        // time and still counts the earlier ones.
        for (client::ClientEvent& e : handle.events())
            seen.push_back(std::move(e));
        std::size_t n = 0;
        for (const client::ClientEvent& e : seen)
            if (const auto* event = std::get_if<E::Event>(&e.value); event && event->name == name) ++n;
        return n;
    }
    // Waits for a chat line with that text.
    bool chat_line(const std::string& text) {
        return wait_for<E::Event>([&](const E::Event& e) {
                   return e.name == "chat:add" && !e.args.empty() && testing::field(e.args[0], "text") == text;
               }).has_value();
    }
};

class DefaultGames : public ::testing::Test {
protected:
    TempDir dir;
    std::optional<ServerProgram> server;
    std::string address;

    // The program on a free port, once it started the last default resource.
    void serve(std::vector<std::string> args) {
        std::filesystem::create_directories(dir.path() / "resources");
        // Port 0 lets the system pick a free port, so runs side by side don't collide. The port
        // really used is read from the program's output below.
        args.insert(args.begin(), {"--bind", "127.0.0.1:0"});
        server.emplace(args, dir.path(), std::vector<std::string>{}, true);
        // A failed ASSERT only leaves `serve`, not the test that called it. That is why callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE; without it they would go on to join at an
        // empty address.
        ASSERT_TRUE(server->wait_for("world 1.0 started")) << server->output();
        address = "127.0.0.1:" + std::to_string(served_port(server->output()));
    }

    // The default key is generated anew at each call, so games joined without a key are different
    // identities. Pass a key to join as somebody the server was told about. On failure the reason
    // is recorded and nullopt returned, so test the result before using it.
    std::optional<Game> join(const std::string& name, const norv_net::IdentityKey& key = *identity::generate()) {
        auto started = client::start(address, name, key);
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (!started) return std::nullopt;
        Game game{std::move(*started), {}, 0};
        auto connected = game.wait_for<E::Connected>();
        EXPECT_TRUE(connected) << name;
        if (!connected) return std::nullopt;
        game.me = connected->me;
        return game;
    }
};

TEST_F(DefaultGames, ChatLinesAndWhispersReachTheirGamesAndTheConsoleKicks) {
    ASSERT_NO_FATAL_FAILURE(serve({}));
    auto ann = join("Ann");
    auto bob = join("Bob");
    auto cy = join("Cy");
    ASSERT_TRUE(ann && bob && cy);

    ann->handle.event("chat:message", {JsonValue("hello all")});
    auto line = bob->wait_for<E::Event>(
        [](const E::Event& e) { return e.name == "chat:add" && testing::field(e.args.at(0), "text") == "hello all"; });
    ASSERT_TRUE(line);
    EXPECT_EQ(testing::field(line->args[0], "author"), "Ann");
    EXPECT_EQ(testing::field(line->args[0], "kind"), "say");

    ann->handle.command("/w Bob psst");
    EXPECT_TRUE(bob->chat_line("psst"));
    // Cy's lines come in order: one sent after the whisper shows it never came.
    ann->handle.event("chat:message", {JsonValue("after")});
    ASSERT_TRUE(cy->chat_line("after"));
    // `seen` holds what Cy heard up to "after", which Ann sent once Bob had the whisper, so a
    // whisper that leaked to Cy would be in it.
    for (const E& e : cy->seen) {
        if (const auto* event = std::get_if<E::Event>(&e.value); event && event->name == "chat:add") {
            EXPECT_NE(testing::field(event->args.at(0), "text"), "psst");
        }
    }

    server->type("kick #" + std::to_string(bob->me));
    auto gone = bob->wait_for<E::Disconnected>();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->reason, "kicked: Removed by an admin");
    EXPECT_TRUE(ann->chat_line("Bob left"));
}

TEST_F(DefaultGames, ACrashIsAcknowledgedAndLoggedOnceAndAnAdminsTimeReachesTheOtherGame) {
    // The admin's key must exist before the program starts, since its public half goes on the
    // command line; Ann then joins with the same key.
    norv_net::IdentityKey admin = *identity::generate();
    ASSERT_NO_FATAL_FAILURE(serve({"--admin", identity::public_hex(admin)}));
    auto ann = join("Ann", admin);
    auto bob = join("Bob");
    ASSERT_TRUE(ann && bob);

    const std::vector<JsonValue> crash{JsonValue("12345678901234"), JsonValue("unknown")};
    bob->handle.event("tavo:crash2", crash);
    bob->handle.event("tavo:crash2", crash);
    // Polls because the two acknowledgements may arrive apart; `count` adds to `seen`, so one that
    // came in an earlier round still counts towards the 2.
    EXPECT_TRUE(norv_net::test_support::GameServer::until([&] { return bob->count("tavo:crashack2") == 2; }))
        << "the resent report is acknowledged too";
    auto ack = bob->wait_for<E::Event>([](const E::Event& e) { return e.name == "tavo:crashack2"; });
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->args, crash);

    ann->handle.command("/time 21:30");
    // Waiting for hour 21 passes over any world event that carries another time.
    auto world = bob->wait_for<E::World>([](const E::World& w) { return w.world.hour == 21; });
    ASSERT_TRUE(world);
    EXPECT_EQ(world->world.minute, 30);
    ASSERT_TRUE(ann->wait_for<E::Notice>([](const E::Notice& n) { return n.text == "It's 21:30 now."; }));
    // The world's log line comes after both reports were handled.
    ASSERT_TRUE(server->wait_for("[world] time #" + std::to_string(ann->me) + ": 21:30")) << server->output();
    const std::string& out = server->output();
    const std::string logged = "[crash] CRASH from=" + std::to_string(bob->me) + " id=12345678901234 n=0 exception=unknown";
    auto first = out.find(logged);
    ASSERT_NE(first, std::string::npos) << out;
    // The search goes on behind the first hit and leaves out the id, so a second crash line from
    // any player would fail the test. Two reports, two acknowledgements, one log line.
    EXPECT_EQ(out.find("CRASH from=", first + logged.size()), std::string::npos) << out;
}

}  // namespace
}  // namespace tavo::bundled
