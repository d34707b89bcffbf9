// The real program on 127.0.0.1 in a network of its own (loopback only): two of them found by LAN probes and the
// project's client joining one by its join code through the LAN shortcut; one that finds every LAN port taken.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <thread>

#include "client/handle.hpp"
#include "nearby/probe.hpp"
#include "nearby/reply.hpp"
#include "own_network.hpp"
#include "reach/join_code.hpp"
#include "run_program.hpp"
#include "security/identity.hpp"
#include "temp_dir.hpp"

namespace tavo::main {
namespace {

using namespace std::chrono_literals;
namespace client = norv_net::client;

// The entries a probe gets once the server's first answers are made (its first three-second tick).
std::vector<norv_net::proto::Listed> probe_until_answered(const std::string& request) {
    // Twenty tries with 100 ms after each add 2 s of pauses to the time the probes take. An empty
    // result means that none was answered.
    for (int tries = 0; tries < 20; ++tries) {
        auto heard = norv_net::nearby::probe(request);
        if (!heard.empty()) return heard;
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

TEST(LanAnswers, TwoServersOnLoopbackAnswerAndTheClientJoinsOneByItsCode) {
    // The lambda puts what it sees into one text, compared after it returns. A step that fails
    // early returns its own words, so the mismatch names the step.
    auto said = in_own_network([] {
        std::string out;
        TempDir first_dir, second_dir;
        ServerProgram first({"--bind", "127.0.0.1:0"}, first_dir.path());
        // The first must be up before the second starts, since the expected text gives the lower
        // LAN port, 30111, to the first and 30112 to the second.
        if (!first.wait_for("world: ")) return std::string("the first did not start\n");
        ServerProgram second({"--bind", "127.0.0.1:0"}, second_dir.path());
        if (!second.wait_for("world: ")) return std::string("the second did not start\n");
        const std::string fingerprint = served_fingerprint(second.output());
        const std::uint16_t port = served_port(second.output());
        const std::string code = norv_net::meet::join_code(fingerprint);

        // The code comes from the second server's fingerprint, so the first must stay silent: the
        // expected line holds a single entry. Its join address carries the LAN port, 30112, while
        // entry.port is the game port the system chose.
        auto heard = probe_until_answered(code);
        out += "by code:";
        for (const auto& entry : heard)
            out += " " + entry.join + (entry.fingerprint == fingerprint ? " second" : " other") +
                   (entry.port == port ? " its port" : " another port");
        out += "\n";
        auto everyone = norv_net::nearby::probe("*");
        std::vector<std::string> joins;
        for (const auto& entry : everyone)
            joins.push_back(entry.join);
        // Answers may arrive in either order; sorting makes the text the same on each run.
        std::sort(joins.begin(), joins.end());
        out += "everyone:";
        for (const auto& join : joins)
            out += " " + join;
        out += "\n";

        auto identity = norv_net::identity::generate();
        auto joined = client::start(code, "Ann", std::move(*identity));
        if (!joined) return out + "no client: " + joined.error() + "\n";
        bool on_lan = false, connected = false;
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             !connected && std::chrono::steady_clock::now() < deadline;) {
            for (const client::ClientEvent& event : joined->events()) {
                on_lan = on_lan || std::holds_alternative<client::ClientEvent::OnLan>(event.value);
                connected = connected || std::holds_alternative<client::ClientEvent::Connected>(event.value);
            }
            std::this_thread::sleep_for(20ms);
        }
        // The status is read before the client is closed. Its port differs between runs because of
        // port 0, so it becomes PORT; the colon before and the space after keep the pattern to the
        // whole number.
        std::string status = joined->world().status;
        out += std::string(on_lan ? "on the LAN" : "not on the LAN") + ", " +
               std::regex_replace(status, std::regex(":" + std::to_string(port) + " "), ":PORT ") + "\n";
        joined->close();
        for (ServerProgram* server : {&first, &second}) {
            server->signal(SIGINT);
            server->finish();
        }
        return out;
    });
    if (!said) GTEST_SKIP() << "no network namespace of its own can be made here";
    EXPECT_EQ(*said,
              "by code: 127.0.0.1:30112 second its port\n"
              "everyone: 127.0.0.1:30111 127.0.0.1:30112\n"
              "on the LAN, connected to 127.0.0.1:PORT as #1\n");
}

TEST(LanAnswers, EveryLanPortTakenIsSaidAndTheServerRunsOn) {
    auto said = in_own_network([] {
        std::vector<int> held;
        // The counter is wider than a port, so it can step past kLastPort without wrapping; the
        // cast narrows it again for htons.
        for (unsigned port = norv_net::nearby::kFirstPort; port <= norv_net::nearby::kLastPort; ++port) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            at.sin_port = htons(static_cast<std::uint16_t>(port));
            // In a network of its own these ports should be free. One that is not spoils the
            // setup, and the text returned then fails the comparison.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return std::string("a port is taken\n");
            held.push_back(fd);
        }
        TempDir dir;
        ServerProgram server({"--bind", "127.0.0.1:0"}, dir.path());
        // A failed start is noted, not returned at once, so the text tells both whether the server
        // ran and what it said. The sockets stay held until it has finished, or a LAN port could
        // come free while it runs.
        bool started = server.wait_for("world: ");
        server.signal(SIGINT);
        Ran ran = server.finish();
        for (int fd : held)
            ::close(fd);
        const std::string line = "games in your home won't see it by themselves (too many servers on this PC)\n";
        return std::string(started ? "started" : "not started") +
               (ran.out.find(line) != std::string::npos ? ", said so" : ", said nothing") + "\n";
    });
    if (!said) GTEST_SKIP() << "no network namespace of its own can be made here";
    EXPECT_EQ(*said, "started, said so\n");
}

}  // namespace
}  // namespace tavo::main
