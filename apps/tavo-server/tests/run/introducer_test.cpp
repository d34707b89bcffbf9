// Three on loopback in test mode: the real program introducing, the real program hosting behind its router filter
// (its socket drops what comes from addresses it has not sent to, as a router would), and the project's client
// joining the host by its join code through the introducer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/handle.hpp"
#include "reach/join_code.hpp"
#include "run_program.hpp"
#include "security/identity.hpp"
#include "stun_responder.hpp"
#include "temp_dir.hpp"

namespace tavo::main {
namespace {

using namespace std::chrono_literals;
namespace client = norv_net::client;

// The three start in the order their addresses are needed: the introducer first, because the host
// and the client are given its port and fingerprint, then the host, whose fingerprint makes the
// join code. The client starts only after the introducer counts the host as signed in.
TEST(Introducer, AHostBehindItsRouterIsJoinedByItsCode) {
    norv_net::test_support::StunResponder stun;
    const std::string stun_env = "TAVO_STUN=" + stun.address_text();

    TempDir introducer_dir, host_dir;
    ServerProgram introducer({"--bind", "127.0.0.1:0", "--introduce"}, introducer_dir.path(), {stun_env}, true);
    // Once "world: " is printed the listening line is out too, so served_port and
    // served_fingerprint below find what they read.
    ASSERT_TRUE(introducer.wait_for("world: "));
    EXPECT_NE(introducer.output().find("introducer test mode: TAVO_STUN is set, so private addresses pass"),
              std::string::npos);
    const std::string introducer_env =
        "TAVO_INTRODUCER=127.0.0.1:" + std::to_string(served_port(introducer.output())) + " " +
        served_fingerprint(introducer.output());

    ServerProgram host({"--bind", "127.0.0.1:0", "--who", "friends"}, host_dir.path(), {stun_env, introducer_env});
    ASSERT_TRUE(host.wait_for("world: "));
    EXPECT_NE(host.output().find("TAVO_INTRODUCER is set: only games this server has knocked toward can reach it"),
              std::string::npos);
    const std::string code = norv_net::meet::join_code(served_fingerprint(host.output()));
    // The host signs in on its first three-second tick.
    bool signed_in = false;
    for (int tries = 0; tries < 40 && !signed_in; ++tries) {
        // The size before typing marks where this try's answer starts; without it an earlier
        // answer of 0 servers would satisfy the wait.
        std::size_t from = introducer.output().size();
        introducer.type("introducing");
        if (!introducer.wait_for(" servers are signed in to be led to", from)) break;
        signed_in = introducer.output().find("1 servers are signed in to be led to", from) != std::string::npos;
        if (!signed_in) std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(signed_in);

    ::setenv("TAVO_STUN", stun.address_text().c_str(), 1);
    ::setenv("TAVO_INTRODUCER", introducer_env.substr(std::string("TAVO_INTRODUCER=").size()).c_str(), 1);
    // The client runs in this process and so takes its settings from this process's environment.
    // The variables stand only around the call; substr drops the name and its equals sign, leaving
    // the address, a space and the fingerprint.
    auto joined = client::start(code, "Ann", std::move(*norv_net::identity::generate()));
    ::unsetenv("TAVO_STUN");
    ::unsetenv("TAVO_INTRODUCER");
    ASSERT_TRUE(joined) << joined.error();
    bool introduced = false, connected = false;
    // Events seen on the way are remembered, as the introduction may come in an earlier batch than
    // the connection. The loop ends at the first batch with Connected, or after 15 s, when the
    // checks below fail rather than hang.
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         !connected && std::chrono::steady_clock::now() < deadline;) {
        for (const client::ClientEvent& event : joined->events()) {
            introduced = introduced || std::holds_alternative<client::ClientEvent::Introduced>(event.value);
            connected = connected || std::holds_alternative<client::ClientEvent::Connected>(event.value);
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(introduced);
    EXPECT_TRUE(connected) << joined->world().status;
    joined->close();
    for (ServerProgram* server : {&introducer, &host})
        server->signal(SIGINT);
    Ran ran = host.finish();
    introducer.finish();
    EXPECT_NE(ran.out.find("Ann"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace tavo::main
