/*
 * Follows a public server's entries on the list, from the answer that gives the join address to
 * the notices sent when it leaves. A stub site takes the posts, and a Lines object collects what
 * would be printed. A 30 second tick starts a pass in the background, which posts once for each
 * listing; the tests call wait before they look at the results. Choosing who may join can end the
 * listing with gone notices, and what was printed last decides whether an outcome is printed
 * again.
 */
#include "run/heartbeats.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>

#include "https_stub.hpp"
#include "proto/json_read.hpp"
#include "server/server_fixture.hpp"
#include "temp_dir.hpp"

namespace tavo::main {
namespace {

using namespace std::chrono_literals;
namespace proto = norv_net::proto;
using norv_net::test_support::HttpsStub;
using Names = std::vector<std::string>;

// The site's answer is outside input, so anything doubtful gives no address. Ports 1 and 30120
// pass, 0 and 65536 don't, and an IPv6 address needs brackets to keep its colons apart from the
// port's. The escape character would reach a terminal if it were let through.
TEST(ListedJoin, OnlyAPrintableHostAndPortIsTaken) {
    struct Case {
        std::string answer;
        std::optional<std::string> join;
    };
    const Case cases[] = {
        {R"({"join":"198.51.100.4:30120"})", "198.51.100.4:30120"},
        {R"({"ok":true,"join":"[2001:db8::1]:30120"})", "[2001:db8::1]:30120"},
        {R"({"join":"play.example:1"})", "play.example:1"},
        {R"({"join":30120})", std::nullopt},
        {R"({"join":"2001:db8::1:30120"})", std::nullopt},
        {R"({"join":"host"})", std::nullopt},
        {R"({"join":"host:0"})", std::nullopt},
        {R"({"join":"host:65536"})", std::nullopt},
        {R"({"join":":30120"})", std::nullopt},
        {R"({"join":"ho st:30120"})", std::nullopt},
        {R"({"join":"host\u001b[2J:30120"})", std::nullopt},
        {R"({"join":"h)" + std::string(250, 'o') + R"(:30120"})", std::nullopt},
        {R"({"join":"h)" + std::string(248, 'o') + R"(:30120"})", "h" + std::string(248, 'o') + ":30120"},
        {R"(["join","host:1"])", std::nullopt},
        {"listed", std::nullopt},
        {"", std::nullopt},
    };
    // The long hosts mark the length limit: 249 characters plus ":30120" make 255 and are taken,
    // while 251 make 257 and are not.
    for (const Case& c : cases)
        EXPECT_EQ(listed_join(c.answer), c.join) << c.answer;
}

class HeartbeatPasses : public norv_net::test_support::ServerFixture {
protected:
    TempDir dir;
    // Built from dir, so it has to stay declared after it.
    HttpsStub stub{dir.path()};
    norv_net::test_support::Lines printed;
    bool restart_planned = false;
    std::vector<norv_net::test_support::FakeGame> games;

    // Without a story key the split gives one listing, named "Home". With one it gives two, free
    // roam first and story mode second, and each has its mode as the first tag. New keys are made
    // on each call, so a test must keep its listings to compare keys.
    std::vector<Listing> listings_of(bool story) {
        proto::ListingInfo fields;
        fields.name = "Home";
        fields.tags = {"race"};
        fields.port = 30120;
        fields.max_players = 32;
        fields.fingerprint = std::string(64, 'f');
        fields.version = 11;
        auto key = *norv_net::identity::generate();
        std::optional<norv_net::IdentityKey> story_key;
        if (story) story_key = *norv_net::identity::generate();
        return split_listings_by_mode(key, fields, story_key);
    }

    // The restart flag is read through the callback and not copied, so a test can change it
    // between two passes of the same object.
    std::unique_ptr<Heartbeats> heartbeats(const std::vector<Listing>& listings, Who who = Who::everyone) {
        return std::make_unique<Heartbeats>(site::Site{stub.origin(), stub.ca_file().string()}, listings, handle, who,
                                            [this] { return restart_planned; }, printed.sink());
    }

    // fired returns without waiting for the site. The wait makes the requests and printed lines
    // complete before a test checks them.
    void pass(Heartbeats& beats) {
        EXPECT_FALSE(beats.fired(Arm::tick_30s));
        beats.wait();
    }

    // Each posted payload's member, in the order they came.
    std::vector<proto::JsonValue> posted(std::string_view member) {
        std::vector<proto::JsonValue> out;
        for (const auto& request : stub.requests()) {
            auto envelope = proto::read_json(request.body);
            // The payload is JSON text inside a string, hence the second read. It is taken as the
            // envelope's first member, so the order in which the envelope is written matters here.
            auto payload = proto::read_json(
                std::get<std::string>(std::get<proto::JsonValue::Object>(envelope->value).at(0).second.value));
            for (auto& [key, value] : std::get<proto::JsonValue::Object>(payload->value))
                if (key == member) out.push_back(value);
        }
        return out;
    }

    static Names texts(const proto::JsonValue& array) {
        Names out;
        for (const auto& v : std::get<proto::JsonValue::Array>(array.value))
            out.push_back(std::get<std::string>(v.value));
        return out;
    }
};

// The line is compared with the one printed before. Three equal successes give one line, two 500
// answers one more, and the 503 another because its text differs; being listed again after that is
// news too.
TEST_F(HeartbeatPasses, ALineOnlyWhenTheOutcomeReadsDifferently) {
    auto listings = listings_of(false);
    auto beats = heartbeats(listings);
    const std::string listed = "listed: \"Home\" is on " + stub.origin();
    stub.set("/api/heartbeat", {200, R"({"join":"198.51.100.4:30120"})"});
    for (int i = 0; i < 3; ++i)
        pass(*beats);
    EXPECT_EQ(printed.all(), Names{listed});
    EXPECT_EQ(beats->listed_address(), "198.51.100.4:30120");

    stub.set("/api/heartbeat", {500, "down"});
    pass(*beats);
    pass(*beats);
    stub.set("/api/heartbeat", {503, "later"});
    pass(*beats);
    // An answer that isn't JSON still counts as listed, and leaves the address as it was.
    stub.set("/api/heartbeat", {200, "thanks"});
    pass(*beats);
    EXPECT_EQ(printed.all(), (Names{listed, "not listed: the list said 500: down", "not listed: the list said 503: later",
                                    listed}));
    EXPECT_EQ(beats->listed_address(), "198.51.100.4:30120");

    // A who choice prints the next outcome again.
    beats->who_chosen(Who::everyone);
    pass(*beats);
    EXPECT_EQ(printed.all().size(), 5u);
    EXPECT_EQ(printed.all().back(), listed);
    // Passes that printed nothing still posted: 3 listed, 2 with 500, then one each for 503,
    // "thanks" and the new choice make 8.
    EXPECT_EQ(stub.requests().size(), 8u);
}

TEST_F(HeartbeatPasses, EachListingShowsItsPlayersAndRestartingLeadsTheTagsWhilePlanned) {
    games.push_back(add_player(1, 0));
    games.push_back(add_player(2, 0));
    // Puts player 2 in story mode, so that the players are split over the two listings.
    locked([](norv_net::server::ServerState& s) { s.players.at(2).story_mode = true; });
    auto listings = listings_of(true);
    auto beats = heartbeats(listings);
    stub.set("/api/heartbeat", {200});
    pass(*beats);
    restart_planned = true;
    pass(*beats);
    restart_planned = false;
    pass(*beats);

    auto tags = posted("tags");
    // Three passes with two listings each. Even places are free roam and odd ones story mode, so 2
    // and 3 belong to the pass with the restart planned.
    ASSERT_EQ(tags.size(), 6u);
    EXPECT_EQ(texts(tags[0]), (Names{"freeroam", "race"}));
    EXPECT_EQ(texts(tags[1]), (Names{"story", "race"}));
    EXPECT_EQ(texts(tags[2]), (Names{"restarting", "freeroam", "race"}));
    EXPECT_EQ(texts(tags[3]), (Names{"restarting", "story", "race"}));
    EXPECT_EQ(texts(tags[4]), (Names{"freeroam", "race"}));
    auto players = posted("players");
    EXPECT_EQ(texts(players[0]), Names{"p1"});
    EXPECT_EQ(texts(players[1]), Names{"p2"});
    // The listings' own fields are not changed by what was sent.
    EXPECT_EQ(listings[0].data->fields.tags, (Names{"freeroam", "race"}));
    EXPECT_TRUE(listings[0].data->fields.players.empty());
    EXPECT_EQ(printed.all(), (Names{"listed: \"Home (free roam)\" is on " + stub.origin(),
                                    "listed: \"Home (story mode)\" is on " + stub.origin()}));
}

TEST_F(HeartbeatPasses, TheRunLoopNeverWaitsForTheSiteAndOnePassRunsAtATime) {
    auto listings = listings_of(false);
    auto beats = heartbeats(listings);
    stub.set("/api/heartbeat", {200});
    stub.hold("/api/heartbeat");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(beats->fired(Arm::tick_30s));
    // The first request must have reached the stub before the next tick, or the test wouldn't show
    // what a tick does during a pass.
    ASSERT_TRUE(stub.wait_held(5s));
    // While the site holds the first, a tick starts nothing.
    EXPECT_FALSE(beats->fired(Arm::tick_30s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_TRUE(printed.all().empty());
    stub.release("/api/heartbeat");
    beats->wait();
    // One request after the release shows that the second tick was dropped and not queued for
    // later.
    EXPECT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(printed.all().size(), 1u);
}

TEST_F(HeartbeatPasses, GoneNoticesAtTheStopAndWhenEveryoneIsLeft) {
    auto listings = listings_of(true);
    auto beats = heartbeats(listings);
    EXPECT_TRUE(beats->takes(Arm::tick_30s));
    EXPECT_TRUE(beats->listed_publicly());
    // Everyone was already the choice, so the site isn't told anything.
    beats->who_chosen(Who::everyone);
    EXPECT_TRUE(stub.requests().empty());

    beats->who_chosen(Who::friends);
    // Read without a wait, so who_chosen must have sent the notices by the time it returns.
    EXPECT_EQ(posted("gone").size(), 2u);
    Names keys;
    for (const auto& key : posted("key"))
        keys.push_back(std::get<std::string>(key.value));
    EXPECT_EQ(keys, (Names{norv_net::identity::public_hex(listings[0].data->key),
                           norv_net::identity::public_hex(listings[1].data->key)}));
    EXPECT_FALSE(beats->takes(Arm::tick_30s));
    EXPECT_FALSE(beats->listed_publicly());
    // The listings are gone already, so moving from friends to home sends no second notice: the
    // count stays at the two from before.
    beats->who_chosen(Who::home);
    EXPECT_EQ(stub.requests().size(), 2u);

    // At the stop, each failure is told and the next listing still tried.
    auto unreachable = std::make_unique<Heartbeats>(site::Site{"https://127.0.0.1:1", {}}, listings, handle,
                                                    Who::everyone, [] { return false; }, printed.sink());
    // send_gone_all is a coroutine and does nothing until a context runs it. run returns once it
    // has finished, so the lines are complete below.
    asio::io_context io;
    asio::co_spawn(io, unreachable->send_gone_all(), asio::detached);
    io.run();
    auto lines = printed.all();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_EQ(line.rfind("the list was not told: the list: ", 0), 0u) << line;
}

// An empty address and one without a scheme can't be used. This is said when the object is made
// for everyone and again when everyone is chosen, but not for home, where no listing is wanted.
// Ticks are refused throughout, so no pass can start.
TEST_F(HeartbeatPasses, ASiteThatCantBeAskedIsSaidOnceAndNothingIsSent) {
    auto listings = listings_of(true);
    for (const char* base : {"", "list.example"}) {
        SCOPED_TRACE(base);
        norv_net::test_support::Lines said;
        Heartbeats beats(site::Site{base, {}}, listings, handle, Who::everyone, [] { return false; }, said.sink());
        ASSERT_EQ(said.all().size(), 1u);
        EXPECT_EQ(said.all()[0], "not listed: " + site::unusable(site::Site{base, {}})->text);
        EXPECT_FALSE(beats.takes(Arm::tick_30s));
        beats.who_chosen(Who::everyone);
        EXPECT_EQ(said.all().size(), 2u);
        beats.who_chosen(Who::home);
        EXPECT_EQ(said.all().size(), 2u);
        Heartbeats home(site::Site{base, {}}, listings, handle, Who::home, [] { return false; }, said.sink());
        EXPECT_EQ(said.all().size(), 2u);
    }
}

}  // namespace
}  // namespace tavo::main
