// Two hosts joined by a veth pair, each in a network namespace of its own (as
// root): a server host running the responder on 192.168.77.1 and a player's
// host on 192.168.77.2 that probes it.

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "nearby/probe.hpp"
#include "nearby/reply.hpp"
#include "nearby/responder.hpp"
#include "reach/join_code.hpp"
#include "test_clock.hpp"

namespace norv_net::nearby {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// 16 + 48 characters make the 64 of a fingerprint in hex.
const std::string kFingerprint = "0123456789abcdef" + std::string(48, 'e');

// A one-way channel between the test and a child, for single-byte signals or lines of text. It is
// made before the fork, so both processes hold both ends. A child's death therefore doesn't show
// as end of file while the reader holds a writing end itself; the 10 s limit on waiting is what
// ends a read then.
struct Pipe {
    int ends[2] = {-1, -1};
    // O_CLOEXEC keeps the ends out of the shell commands that are started along the way.
    Pipe() { (void)::pipe2(ends, O_CLOEXEC); }
    ~Pipe() {
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
    }
    void say(char c) const { (void)::write(ends[1], &c, 1); }
    bool heard() const {
        pollfd ready{ends[0], POLLIN, 0};
        char c;
        return ::poll(&ready, 1, 10000) == 1 && ::read(ends[0], &c, 1) == 1;
    }
    void write_text(const std::string& text) const { (void)::write(ends[1], text.data(), text.size()); }
    // Up to `lines` lines, waiting at most 10 s for each part.
    std::string read_lines(std::size_t lines) const {
        std::string out;
        char buffer[4096];
        // Text may come in parts, so newlines are counted over all that was read. After a timeout
        // the part that did come is returned, and the comparison in the test shows it.
        while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines) {
            pollfd ready{ends[0], POLLIN, 0};
            if (::poll(&ready, 1, 10000) != 1) break;
            ssize_t n = ::read(ends[0], buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// In a child: a namespace of its own, then, once the link is in it, its addresses.
bool own_host(const Pipe& ready, const Pipe& go, const std::string& setup) {
    // From here on the process sees an empty network. If this fails nothing is said, and the test
    // skips once its wait for the signal runs out.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    // Tells the test that the namespace exists, so that it can put an end of the link in it by
    // process id. The addresses must wait for the go, as there is no link before.
    ready.say('n');
    // Loopback is down in a new namespace and has to be brought up as well.
    return go.heard() && run("ip link set lo up && " + setup);
}

std::string entries_text(const std::vector<proto::Listed>& entries) {
    std::string out;
    for (const auto& e : entries)
        out += e.name + "@" + e.join + ";";
    return out;
}

std::size_t replies_within(udp::socket& socket, std::chrono::milliseconds wait) {
    std::size_t n = 0;
    std::array<char, 2048> buffer;
    pollfd ready{socket.native_handle(), POLLIN, 0};
    // The wait starts anew after each datagram, so this returns after the first quiet spell of
    // that length, not after a fixed time.
    while (::poll(&ready, 1, static_cast<int>(wait.count())) == 1) {
        socket.receive(asio::buffer(buffer));
        ++n;
    }
    return n;
}

// The server's host: the responder on the LAN port, with a clock that stands
// still, so that every probe falls into one second; it also probes itself.
[[noreturn]] void server_host(const Pipe& ready, const Pipe& go, const Pipe& out) {
    if (!own_host(ready, go,
                  "ip addr add 192.168.77.1/24 broadcast + dev v0 && ip link set v0 up && "
                  "ip route add 10.9.9.0/24 dev v0"))
        ::_exit(2);
    asio::io_context io;
    auto socket = bind_lan(io.get_executor(), asio::ip::address_v4::any());
    // The player sends to kFirstPort and the expected texts name it, so a socket on another port
    // is no use here.
    if (!socket || socket->local_endpoint().port() != kFirstPort) ::_exit(3);
    test_support::TestClock clock;
    auto names = std::make_shared<server::NearbyNames>();
    proto::ListingInfo info;
    info.name = "lan";
    info.max_players = 8;
    info.fingerprint = kFingerprint;
    names->set({*reply(30120, info, std::string(64, 'a'))});
    // Spawned before the thread starts: run_for would return at once if io had no work yet.
    asio::co_spawn(io, responder(std::move(*socket), names, clock), asio::detached);
    std::thread serving([&] { io.run_for(20s); });
    // The socket is bound by now, so a probe that comes before the responder first reads waits in
    // the socket's buffer.
    ready.say('u');
    // Heard over loopback and over its LAN address: one entry, by loopback.
    out.write_text(entries_text(probe("*")) + "\n");
    // The code is made from the fingerprint in the listing, so asking for it must find the same
    // entry as the star.
    out.write_text(entries_text(probe(meet::join_code(kFingerprint))) + "\n");
    // Keeps the responder serving the player after this host's own probes are done; leaving now
    // would take it away.
    serving.join();
    ::_exit(0);
}

// The player's host, with a second address in the network and one outside it.
[[noreturn]] void player_host(const Pipe& ready, const Pipe& go, const Pipe& out) {
    if (!own_host(ready, go,
                  "ip addr add 192.168.77.2/24 broadcast + dev v1 && ip addr add 192.168.77.3/24 dev v1 && "
                  "ip addr add 10.9.9.9/24 dev v1 && ip link set v1 up"))
        ::_exit(2);
    // The first go was used up in own_host; this second one says that the responder is up.
    if (!go.heard()) ::_exit(3);
    std::ostringstream said;
    said << entries_text(probe("*")) << "\n";
    asio::io_context io;
    const udp::endpoint server(asio::ip::make_address("192.168.77.1"), kFirstPort);
    const std::string everyone = "tavo-near?1 *";
    // Bound to a chosen source address, with port 0 for any free port, because the source is what
    // the responder judges by.
    udp::socket outside(io, udp::endpoint(asio::ip::make_address("10.9.9.9"), 0));
    outside.send_to(asio::buffer(everyone), server);
    said << replies_within(outside, 300ms) << "\n";
    udp::socket flood(io, udp::endpoint(asio::ip::make_address("192.168.77.3"), 0));
    // The server's clock stands still, so all 100 fall into one second however long the sending
    // takes.
    for (int i = 0; i < 100; ++i)
        flood.send_to(asio::buffer(everyone), server);
    said << replies_within(flood, 300ms) << "\n";
    out.write_text(said.str());
    ::_exit(0);
}

TEST(NearbyLan, TwoHostsOnAVethPair) {
    if (::geteuid() != 0 || !run("command -v ip >/dev/null")) GTEST_SKIP() << "needs root and ip";
    // Made before both forks, so that the children inherit them.
    Pipe server_ready, server_go, server_out, player_ready, player_go, player_out;
    pid_t server = ::fork();
    // Neither host function returns, so a child never goes on into the rest of the test.
    if (server == 0) server_host(server_ready, server_go, server_out);
    pid_t player = ::fork();
    if (player == 0) player_host(player_ready, player_go, player_out);
    // Kills the children instead of waiting for them, since the server host would go on for its 20
    // s, and then reaps them.
    auto end = [&] {
        ::kill(server, SIGKILL);
        ::kill(player, SIGKILL);
        ::waitpid(server, nullptr, 0);
        ::waitpid(player, nullptr, 0);
    };
    // Both must be in their namespaces before the link is made: until a child has left, its
    // process id still stands for the test's own namespace.
    if (!server_ready.heard() || !player_ready.heard()) {
        end();
        GTEST_SKIP() << "no network namespace can be made here";
    }
    if (!run("ip link add v0 netns " + std::to_string(server) + " type veth peer name v1 netns " +
             std::to_string(player))) {
        end();
        GTEST_SKIP() << "no veth pair can be made here";
    }
    server_go.say('g');
    player_go.say('g');
    // The second signal on this pipe; the first said that the namespace was there.
    ASSERT_TRUE(server_ready.heard());  // the responder is up
    player_go.say('g');

    // Three lines: the entries found, the replies to the outside sender and the replies to the
    // flood. Both outputs are read before end, which kills the writers.
    std::string from_player = player_out.read_lines(3);
    std::string from_server = server_out.read_lines(2);
    end();
    const std::string port = std::to_string(kFirstPort);
    EXPECT_EQ(from_player, "lan@192.168.77.1:" + port + ";\n0\n4\n")
        << "a \"*\" probe to the directed broadcast is answered; one from outside the network is not; "
           "100 probes from one sender within a second get 4 replies";
    EXPECT_EQ(from_server, "lan@127.0.0.1:" + port + ";\nlan@127.0.0.1:" + port + ";\n");
}

}  // namespace
}  // namespace norv_net::nearby
