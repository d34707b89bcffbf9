/*
 * Exercises the HTTP client for the public server list against a local HTTPS stub: sending a
 * signed heartbeat, sending a gone notice and fetching the list, directly or as a coroutine job.
 * Each ListSite test sets the stub's reply for a path, makes the call, then checks the result and
 * often the request the stub recorded. The tests fix the split between error kinds: Io for
 * transport trouble, Refused for an HTTP status that is not accepted, and Message for a list that
 * cannot be read.
 */
#include "site/client.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "https_stub.hpp"
#include "proto/json_read.hpp"
#include "temp_dir.hpp"

namespace tavo::site {
namespace {

using norv_net::NetError;
using norv_net::test_support::HttpsStub;

// One complete server entry, wrapped by the tests in two forms the reader accepts: an object with
// a "servers" member, and nested plain arrays.
const std::string kEntry =
    R"({"key":"k","join":"198.51.100.4:30120","seen":3,"name":"Home","port":30120,"max_players":32,)"
    R"("fingerprint":"ab","version":11})";

// The member order matters: the stub is built from the folder, and the site from the stub's
// address and certificate file.
class ListSite : public ::testing::Test {
protected:
    TempDir dir;
    HttpsStub stub{dir.path()};
    Site site{stub.origin(), stub.ca_file().string()};
    // Generated anew for each test, so expected texts take the public key from here instead of
    // spelling it out.
    norv_net::IdentityKey key = *norv_net::identity::generate();

    norv_net::proto::ListingInfo info() const {
        norv_net::proto::ListingInfo fields;
        fields.name = "Home";
        fields.port = 30120;
        fields.max_players = 32;
        fields.version = 11;
        return fields;
    }

    // The payload of the one envelope the stub was sent, after checking how it came.
    std::string posted_payload() {
        // Needs exactly one recorded request. The EXPECT checks do not leave the function, so each
        // one that later code depends on is followed by its own return.
        auto requests = stub.requests();
        EXPECT_EQ(requests.size(), 1u);
        if (requests.size() != 1) return {};
        const auto& request = requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/heartbeat");
        EXPECT_NE(std::find(request.headers.begin(), request.headers.end(), "Content-Type: application/json"),
                  request.headers.end());
        auto envelope = norv_net::proto::read_json(request.body);
        EXPECT_TRUE(envelope.ok()) << request.body;
        if (!envelope) return {};
        const auto& members = std::get<norv_net::proto::JsonValue::Object>(envelope->value);
        std::string payload = std::get<std::string>(members.at(0).second.value);
        // The signature covers the payload as it reads after JSON unescaping, not the escaped form
        // in the request body. The members are taken by position: payload first, signature second.
        EXPECT_TRUE(norv_net::identity::verify_hex(norv_net::identity::public_hex(key), norv_net::bytes_of(payload),
                                                   std::get<std::string>(members.at(1).second.value)));
        return payload;
    }
};

TEST(RequestAddress, TrailingSlashesGiveOneBeforeApi) {
    // All trailing slashes are dropped, not just one, while a path below the host is kept.
    EXPECT_EQ(request_address("https://list.example", "heartbeat"), "https://list.example/api/heartbeat");
    EXPECT_EQ(request_address("https://list.example///", "servers"), "https://list.example/api/servers");
    EXPECT_EQ(request_address("https://list.example/sub/", "servers"), "https://list.example/sub/api/servers");
}

TEST_F(ListSite, AHeartbeatIsPostedSignedAndItsAnswerReturned) {
    stub.set("/api/heartbeat", {200, R"({"join":"198.51.100.4:30120"})"});
    // Sends the extra slashes through a real request; posted_payload then checks that the target
    // is still "/api/heartbeat".
    site.base += "//";
    auto answer = send_heartbeat(site, key, info());
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(*answer, R"({"join":"198.51.100.4:30120"})");
    EXPECT_NE(posted_payload().find(R"("name":"Home")"), std::string::npos);

    stub.clear();
    // A success without a body is an empty answer, not an error.
    stub.set("/api/heartbeat", {204});
    auto empty = send_heartbeat(site, key, info());
    ASSERT_TRUE(empty.ok()) << empty.error().text;
    EXPECT_EQ(*empty, "");
}

TEST_F(ListSite, ARefusalCarriesTheStatusAndTheSitesTextCleaned) {
    // Whitespace at both ends is trimmed and control characters inside are dropped without a
    // replacement: losing the escape byte leaves "[2J", and losing the newline joins "for" and
    // "now" into "fornow".
    stub.set("/api/heartbeat", {500, " \tdown\x1b[2J for\nnow \r\n"});
    auto answer = send_heartbeat(site, key, info());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), NetError::refused("the list said 500: down[2J fornow"));

    // The site's text is cut to 200 characters; the "the list said 500: " in front does not count
    // towards them.
    stub.set("/api/heartbeat", {500, std::string(300, 'x')});
    answer = send_heartbeat(site, key, info());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text, "the list said 500: " + std::string(200, 'x'));

    // Not followed: a redirect is the site's answer.
    stub.set("/api/heartbeat", {302, "", {"Location: " + stub.origin() + "/elsewhere"}});
    // The target would answer 200, so a client that followed the redirect would report success and
    // fail the check below.
    stub.set("/elsewhere", {200});
    answer = send_heartbeat(site, key, info());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text, "the list said 302: ");
}

TEST_F(ListSite, AGoneNoticeCountsAsSentWhateverTheStatus) {
    // Nothing set: the stub answers 404.
    auto told = send_gone(site, key);
    EXPECT_TRUE(told.ok()) << told.error().text;
    const std::string payload = posted_payload();
    // Compares only the start, up to "time", because the time itself comes from the running clock.
    EXPECT_EQ(payload.rfind(R"({"gone":true,"key":")" + norv_net::identity::public_hex(key) + R"(","time":)", 0),
              0u);

    // Ignoring the status does not extend to the transport: when no connection is made, the notice
    // was not sent and the caller gets an Io error.
    Site nowhere{"https://127.0.0.1:1", site.ca_file};
    told = send_gone(nowhere, key);
    ASSERT_FALSE(told.ok());
    EXPECT_EQ(told.error().kind, NetError::Kind::Io);
    EXPECT_EQ(told.error().text.rfind("the list: ", 0), 0u);
}

TEST_F(ListSite, TransportFailuresAndAMissingSite) {
    struct Case {
        const char* what;
        Site site;
        std::string start;
    };
    const Case cases[] = {
        {"nobody listening", {"https://127.0.0.1:1", site.ca_file}, "the list: "},
        {"an authority that is not the site's", {stub.origin(), (dir.path() / "none.pem").string()}, "the list: "},
        {"no site at all", {" ", {}}, "the list: no server list is set; `--list <site>` names one"},
        {"a bare word, which libcurl would take for a host", {"check", {}},
         "the list: `check` is not an http or https address"},
    };
    // Both calls must fail with the same opening words, for they share these ways to go wrong.
    // Only the start is compared, since the rest of a transport message can differ between
    // systems.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = send_heartbeat(c.site, key, info());
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, NetError::Kind::Io);
        EXPECT_EQ(answer.error().text.rfind(c.start, 0), 0u) << answer.error().text;
        auto list = fetch_servers(c.site);
        ASSERT_FALSE(list.ok());
        EXPECT_EQ(list.error().text.rfind(c.start, 0), 0u) << list.error().text;
    }
}

TEST_F(ListSite, TheListIsReadOrRefused) {
    stub.set("/api/servers", {200, R"({"servers":[)" + kEntry + "]}"});
    auto list = fetch_servers(site);
    ASSERT_TRUE(list.ok()) << list.error().text;
    ASSERT_EQ(list->servers.size(), 1u);
    EXPECT_EQ(list->servers[0].join, "198.51.100.4:30120");
    EXPECT_EQ(stub.requests().at(0).method, "GET");

    struct Case {
        const char* what;
        HttpsStub::Reply reply;
        NetError::Kind kind;
        std::string start;
    };
    // The size row is one byte over 10 * 1024 * 1024 = 10485760. Its status is 200, yet it counts
    // as Io, because the transfer is given up before there is a list to read.
    const Case cases[] = {
        {"not a list", {200, R"({"servers":[{"key":"k"}]})"}, NetError::Kind::Message, "missing field `join`"},
        {"text after it", {200, R"({"servers":[]} x)"}, NetError::Kind::Message, "trailing characters"},
        {"a refusal", {503, "busy"}, NetError::Kind::Refused, "the list said 503: busy"},
        {"over 10 MiB", {200, "", {}, true, 10 * 1024 * 1024 + 1}, NetError::Kind::Io,
         "the list: more than 10485760 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stub.set("/api/servers", c.reply);
        auto refused = fetch_servers(site);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().text.rfind(c.start, 0), 0u) << refused.error().text;
    }
}

TEST_F(ListSite, TheFetchJobHandsItsResultToTheAwaitingTask) {
    stub.set("/api/servers", {200, "[[" + kEntry + "," + kEntry + "]]"});
    asio::io_context io;
    std::optional<norv_net::NetResult<norv_net::proto::ServerList>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got.emplace(co_await list_fetch_job(site)); }, asio::detached);
    io.run();
    // Two separate checks: that the coroutine got as far as storing a result, and that this result
    // is a list and not an error.
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ((*got)->servers.size(), 2u);
}

}  // namespace
}  // namespace tavo::site
