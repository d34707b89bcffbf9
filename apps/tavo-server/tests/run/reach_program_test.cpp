// The real program behind a router of the test's own: in a network namespace
// with a veth pair, the server on 192.168.77.1 and the router on
// 192.168.77.2, reached through TAVO_ROUTER; the server list a stub on
// loopback. The server's own port is taken at the router by another machine,
// so the mapping moves one port up.

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "fake_router.hpp"
#include "https_stub.hpp"
#include "own_network.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace tavo::main {
namespace {

using norv_net::test_support::FakeRouter;
using norv_net::test_support::FakeRouterSettings;
using norv_net::test_support::HttpsStub;

const std::string kReport = "who can join: everyone. Your router lets them in (UDP port 30121).";

// Runs the server with the router, types `check` and `invite address`, stops it with ctrl-c, and says what
// the router, the list and the console saw.
std::string served_behind(FakeRouterSettings settings) {
    if (!norv_net::test_support::router_link()) return "no link";
    settings.answer_only = "192.168.77.1";
    FakeRouter router(settings);
    if (!router.serving()) return "no router";
    router.add(30120, {"192.168.77.9", 30120, "another game", 0});
    TempDir dir;
    HttpsStub site(dir.path(), true);
    site.set("/api/heartbeat", {200, "{}"});
    ServerProgram server({"--bind", "192.168.77.1:30120", "--who", "everyone", "--name", "Home", "--list",
                          site.origin() + "/"},
                         dir.path(), {"TAVO_ROUTER=" + router.search_address()}, true);
    std::ostringstream out;
    out << "report " << server.wait_for(kReport) << "\n";
    server.type("check");
    out << "check " << server.wait_for("fine: router reported a mapping on UDP 30121") << "\n";
    server.type("invite address");
    out << "invite " << server.wait_for("by address (don't show it on a stream): connect 203.0.113.7:30121")
        << "\n";
    out << "listed " << server.wait_for("listed: \"Home\" is on") << "\n";
    server.signal(SIGINT);
    Ran ran = server.finish();
    out << "status " << ran.status << "\n";
    out << "reports " << count_of(ran.out, kReport) << "\n";
    std::size_t heartbeats = 0, mapped = 0;
    for (const auto& request : site.requests()) {
        if (request.body.find(R"({\"gone\":true,)") != std::string::npos) continue;
        ++heartbeats;
        mapped += request.body.find(R"(\"port\":30121)") != std::string::npos;
    }
    out << "heartbeats all mapped " << (heartbeats > 0 && heartbeats == mapped) << "\n";
    auto actions = router.actions();
    out << "released " << (!actions.empty() && actions.back() == "DeletePortMapping") << " left "
        << router.mappings().size() << "\n";
    return out.str();
}

TEST(ReachProgram, MappedReportedListedAndReleasedAtTheStop) {
    if (!own_network_possible()) GTEST_SKIP() << "no network namespace";
    auto said = in_own_network([] { return served_behind({}); });
    ASSERT_TRUE(said);
    EXPECT_EQ(*said,
              "report 1\ncheck 1\ninvite 1\nlisted 1\nstatus 0\nreports 1\nheartbeats all mapped 1\n"
              "released 1 left 1\n");
}

// A router that never answers the release: the stop goes on without it.
TEST(ReachProgram, ASilentRouterDoesNotHoldTheStop) {
    if (!own_network_possible()) GTEST_SKIP() << "no network namespace";
    auto said = in_own_network([] {
        FakeRouterSettings silent;
        silent.silent_action = "DeletePortMapping";
        return served_behind(silent);
    });
    ASSERT_TRUE(said);
    EXPECT_EQ(*said,
              "report 1\ncheck 1\ninvite 1\nlisted 1\nstatus 0\nreports 1\nheartbeats all mapped 1\n"
              "released 1 left 2\n");
}

}  // namespace
}  // namespace tavo::main
