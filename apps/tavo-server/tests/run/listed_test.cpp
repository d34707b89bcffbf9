// The real program listed on a site of the test's own on 127.0.0.1. The
// program can't be told which authority to trust, so the site speaks plain HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "https_stub.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace tavo::main {
namespace {

using namespace std::chrono_literals;
using norv_net::test_support::HttpsStub;

TEST(ListedProgram, TheConsoleAnswersWhileTheSiteHoldsAHeartbeatAndTheStopSaysGone) {
    TempDir dir;
    HttpsStub site(dir.path(), true);
    site.set("/api/heartbeat", {200, R"({"join":"198.51.100.4:30120"})"});
    // Held before the server starts, so that its first heartbeat is already caught.
    site.hold("/api/heartbeat");
    ServerProgram server({"--bind", "127.0.0.1:0", "--who", "everyone", "--no-open-port", "--name", "Home",
                          "--list", site.origin() + "/"},
                         dir.path(), {}, true);
    ASSERT_TRUE(server.wait_for("world: "));
    ASSERT_TRUE(site.wait_held(10s));
    // Typed only while a heartbeat is known to be waiting, or the answer would not show that the
    // console works during one.
    server.type("players");
    EXPECT_TRUE(server.wait_for("0 players: "));
    site.release("/api/heartbeat");
    const std::string listed = "listed: \"Home\" is on " + site.origin() + "/\n";
    EXPECT_TRUE(server.wait_for(listed));
    server.signal(SIGINT);
    Ran ran = server.finish();
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(count_of(ran.out, listed), 1u) << ran.out;
    EXPECT_EQ(ran.out.find("not told"), std::string::npos) << ran.out;

    auto requests = site.requests();
    // At least the first heartbeat and the farewell; more may have been sent in between.
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests)
        EXPECT_EQ(request.target, "/api/heartbeat");
    // The backslashes are part of the raw string: the message travels as JSON text inside a JSON
    // string, so its quotes arrive escaped. The farewell comes last, with gone as its first field.
    EXPECT_NE(requests.front().body.find(R"(\"name\":\"Home\")"), std::string::npos) << requests.front().body;
    EXPECT_NE(requests.back().body.find(R"({\"gone\":true,)"), std::string::npos) << requests.back().body;
}

}  // namespace
}  // namespace tavo::main
