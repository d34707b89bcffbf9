/*
 * Runs a host's check against STUN servers and an introducer on the loopback and watches the
 * status it reports, what it announces and when it knocks. The host's side lives on the fixture's
 * io thread, started by start_host_check and stopped by dropping the check, while the test thread
 * polls the status. Where a TestClock is used, it decides when the host's waits end, and short
 * real sleeps give the io thread time to act. The last test covers reading the configuration from
 * the environment.
 */
#include "meet/host_check.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <cstdlib>
#include <thread>

#include "meet/introducer.hpp"
#include "meet/knock.hpp"
#include "meet/peers.hpp"
#include "stun_responder.hpp"
#include "test_clock.hpp"

namespace {

using namespace norv_net::meet_test;

// The datagrams that reach the socket within the wait, with the port each came from.
std::vector<std::pair<std::size_t, std::uint16_t>> arrivals(asio::ip::udp::socket& socket, int wait_ms) {
    std::vector<std::pair<std::size_t, std::uint16_t>> out;
    std::array<char, 2048> buffer{};
    pollfd ready{socket.native_handle(), POLLIN, 0};
    // Only the first datagram is waited for; after it the wait drops to 0, which takes what is
    // already queued. On silence the whole wait is spent.
    while (::poll(&ready, 1, wait_ms) > 0) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t got = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) break;
        out.emplace_back(static_cast<std::size_t>(got), ntohs(from.sin_port));
        wait_ms = 0;
    }
    return out;
}

// The host's side runs on a thread of its own; the test looks on.
class HostCheckTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TAVO_STUN", "127.0.0.1:9", 1); }
    // The check is dropped while the io thread still runs, and the pause lets its work there wind
    // down; the destructor stops that thread only afterwards.
    void TearDown() override {
        check.reset();
        std::this_thread::sleep_for(20ms);
        ::unsetenv("TAVO_STUN");
    }
    // The thread has to be joined before the members go, as it runs on io and destroying a
    // joinable std::thread ends the program.
    ~HostCheckTest() override {
        work.reset();
        io.stop();
        thread.join();
    }

    meet::HostParts parts(const Clock& on) {
        return meet::HostParts{io.get_executor(), host.shared_socket(), identity.certificate,
                               identity.private_key, {}, &on};
    }
    static meet::MeetConfig settings(std::vector<std::string> stun, const std::string& address,
                                     const std::string& fingerprint) {
        return meet::MeetConfig{std::move(stun), std::make_pair(address, fingerprint), true};
    }
    meet::HostStatus status() const { return check ? check->status() : meet::kPending; }

    // The order of the members matters: the guard comes before the thread, or run() could return
    // for lack of work, and check comes last, so that it is destroyed before the clock it was
    // given by address.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    LoopEndpoint host{io, std::nullopt};
    std::thread thread{[this] { io.run(); }};
    tls::CertifiedKey identity = *tls::self_signed();
    TestClock clock;
    std::optional<meet::HostCheck> check;
};

TEST_F(HostCheckTest, TheStatusFollowsWhatTheStunServersSaw) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> ports;  // what each STUN server answers; 0: the port it saw
        std::optional<std::uint16_t> mapped;
        meet::HostStatus status;
    };
    // STUN servers that see different ports give kStrict, unless a mapped port is known; that port
    // is then the one announced.
    const Case cases[] = {
        {"one answer", {0}, std::nullopt, meet::kDirect},
        {"two equal answers", {0, 0}, std::nullopt, meet::kDirect},
        {"two ports", {51000, 42000}, std::nullopt, meet::kStrict},
        {"two ports and a mapped one", {51000, 42000}, 40000, meet::kDirect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto introducer = std::make_shared<meet::Introducer>();
        GameServer server{64, steady_clock(), {}, introducer};
        std::vector<std::unique_ptr<StunResponder>> responders;
        std::vector<std::string> stun;
        for (std::uint16_t port : c.ports) {
            responders.push_back(std::make_unique<StunResponder>(port == 0 ? std::nullopt : std::optional(port)));
            stun.push_back(responders.back()->address_text());
        }
        check.emplace(meet::start_host_check(parts(steady_clock()), settings(stun, server.address(), server.fingerprint()),
                                             c.mapped));
        ASSERT_TRUE(GameServer::until([&] { return status() != meet::kPending; }));
        EXPECT_EQ(status(), c.status);
        // Asserted without a wait, so the status may leave kPending only once the sign-in has
        // reached the introducer.
        ASSERT_EQ(introducer->hosts_signed_in(), 1u);
        const std::string fingerprint = tls::fingerprint(identity.certificate);
        auto found = introducer->find_host(fingerprint, host.address());
        ASSERT_TRUE(std::holds_alternative<Say::Found>(found.value));
        std::uint16_t announced = std::get<Say::Found>(found.value).at.port();
        if (c.mapped)
            EXPECT_EQ(announced, *c.mapped);
        else if (c.ports.front() == 0)
            EXPECT_EQ(announced, host.address().port());
        // Dropping the check has to sign the host out. Waiting for that also keeps the cases
        // apart, as they share the host's socket and identity.
        check.reset();
        EXPECT_TRUE(GameServer::until([&] { return introducer->hosts_signed_in() == 0; }));
    }
}

TEST_F(HostCheckTest, AVisitGivesEightKnocksOnSchedule) {
    auto introducer = std::make_shared<meet::Introducer>();
    GameServer server{64, steady_clock(), {}, introducer};
    StunResponder stun;
    check.emplace(meet::start_host_check(parts(clock), settings({stun.address_text()}, server.address(),
                                                                server.fingerprint()),
                                         std::nullopt));
    ASSERT_TRUE(GameServer::until([&] { return status() == meet::kDirect; }));

    // A second io_context, run on the test thread and only inside run_until_done; the game does
    // nothing between those calls.
    asio::io_context game_io;
    asio::ip::udp::socket capture = loopback_socket(game_io);
    Peer game = run_until_done(game_io, open_peer(game_io, server, "127.0.0.1"));
    auto answer = run_until_done(game_io, ask(game, tls::fingerprint(identity.certificate), capture.local_endpoint()));
    ASSERT_TRUE(answer && std::holds_alternative<Say::Found>(answer->value));

    // A knock is 11 bytes and has to come from the host's own port.
    const std::pair<std::size_t, std::uint16_t> knock{11, host.address().port()};
    // The first knock comes without the clock moving, which is why the loop starts at gap 1.
    EXPECT_EQ(arrivals(capture, 2000), (std::vector{knock}));
    // Gap i lies between knock i - 1 and knock i. If the clock moved before the host began that
    // wait, the wait would count from the later time and its knock would be missed below.
    for (std::size_t i = 1; i < std::size(meet::kKnockGaps); ++i) {
        SCOPED_TRACE(i);
        std::this_thread::sleep_for(20ms);  // the knock's next wait begun
        clock.advance(meet::kKnockGaps[i] - 1ms);
        EXPECT_TRUE(arrivals(capture, 30).empty());
        clock.advance(1ms);
        EXPECT_EQ(arrivals(capture, 2000), (std::vector{knock}));
    }
    clock.advance(10s);
    EXPECT_TRUE(arrivals(capture, 50).empty());
}

// A host's side of the protocol, with every later message kept.
asio::awaitable<bool> take_host_in(ScriptedIntroducer& self, quic::Halves& halves) {
    // Built outside the co_await: g++ 12 frees a temporary made inside one twice.
    const Say sign{Say::Sign{std::string(64, '0')}};
    const Say hosting{Say::Hosting{}};
    // Answers the first message with Sign and the second with Hosting, then only listens. The hour
    // given to the later reads keeps the connection from ending while the host has nothing to say.
    if (!co_await self.read(halves)) co_return true;
    co_await ScriptedIntroducer::say(halves, sign);
    if (!co_await self.read(halves)) co_return true;
    co_await ScriptedIntroducer::say(halves, hosting);
    for (;;) {
        if (!co_await self.read(halves, 3600s)) co_return true;
    }
}

TEST_F(HostCheckTest, AChangedAddressIsAnnouncedOnce) {
    ScriptedIntroducer introducer(take_host_in);
    StunResponder stun(51000);
    check.emplace(meet::start_host_check(parts(clock), settings({stun.address_text()}, introducer.address_text(),
                                                                introducer.fingerprint()),
                                         std::nullopt));
    ASSERT_TRUE(GameServer::until([&] { return status() == meet::kDirect; }));
    // Sets off one more round of STUN requests and waits for it. The count shows that the request
    // came, not what the host did with the answer, hence the pause.
    auto ticks = [&](int requests) {
        clock.advance(20s);
        EXPECT_TRUE(GameServer::until([&] { return stun.requests() >= requests; }));
        std::this_thread::sleep_for(100ms);
    };
    int asked = stun.requests();
    ticks(asked + 1);  // the same address again: nothing
    // The first tick after this change gives one Moved, and the second must not repeat it. With
    // Host and Signed that makes three messages.
    stun.answer_port(52000);
    ticks(asked + 2);
    ticks(asked + 3);
    auto heard = introducer.heard();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<Say::Host>(heard[0].value));
    EXPECT_EQ(std::get<Say::Signed>(heard[1].value).at.port(), 51000);
    EXPECT_EQ(heard[2], Say(Say::Moved{UdpAddress(asio::ip::make_address("127.0.0.1"), 52000)}));
}

// Ends the conversation without reading, so that each attempt to sign in fails.
asio::awaitable<bool> refuse(ScriptedIntroducer&, quic::Halves&) { co_return true; }

TEST_F(HostCheckTest, FailedAttemptsBackOffAndADroppedCheckStops) {
    ScriptedIntroducer introducer(refuse);
    StunResponder stun;
    check.emplace(meet::start_host_check(parts(clock), settings({stun.address_text()}, introducer.address_text(),
                                                                introducer.fingerprint()),
                                         std::nullopt));
    ASSERT_TRUE(GameServer::until([&] { return status() == meet::kUnreachable; }));
    EXPECT_EQ(introducer.connections(), 1);
    // Each certificate adds its own delay, 10 ms times its last byte, so 0 to 2.55 s. With a last
    // byte of 128 the first retry comes after 11.28 s.
    const auto spread = 10ms * std::to_integer<int>(identity.certificate.back());
    int expected = 1;
    // The wait doubles from 10 s and stops growing at 60 s; the second 60 shows the cap.
    for (auto backoff : {10s, 20s, 40s, 60s, 60s}) {
        SCOPED_TRACE(backoff.count());
        clock.advance(backoff + spread - 1ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(introducer.connections(), expected);
        clock.advance(1ms);
        ++expected;
        EXPECT_TRUE(GameServer::until([&] { return introducer.connections() == expected; }));
        EXPECT_TRUE(GameServer::until([&] { return status() == meet::kUnreachable; }));
        // Let the attempt end before the clock moves on.
        std::this_thread::sleep_for(50ms);
    }
    check.reset();
    std::this_thread::sleep_for(50ms);
    // 120 s is well beyond the longest wait of 62.55 s, so a check still running would connect
    // again here.
    clock.advance(120s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(introducer.connections(), expected);
}

TEST(MeetConfig, TheEnvironmentCountsOnlyInFull) {
    struct Case {
        const char* name;
        const char* stun;
        const char* introducer;
        std::vector<std::string> servers;  // empty: the built-in ones
        bool test_mode;
    };
    const std::string fingerprint(64, 'f');
    const std::string given = "127.0.0.1:30120 " + fingerprint;
    // Both variables have to be set and acceptable; otherwise the built-in servers are used and
    // there is no introducer. The STUN list is split at commas and nothing else, so blanks and
    // empty parts stay.
    const Case cases[] = {
        {"both", "127.0.0.1:3478", given.c_str(), {"127.0.0.1:3478"}, true},
        {"two commas in a row", "a:1,,b:2", given.c_str(), {"a:1", "", "b:2"}, true},
        {"nothing trimmed", " a:1 ,b:2", given.c_str(), {" a:1 ", "b:2"}, true},
        {"introducer alone", nullptr, given.c_str(), {}, false},
        {"stun alone", "127.0.0.1:3478", nullptr, {}, false},
        {"an introducer without a blank", "127.0.0.1:3478", "127.0.0.1:30120", {}, false},
        {"an empty stun", "", given.c_str(), {}, false},
        {"stun not UTF-8", "\xff:1", given.c_str(), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stun) ::setenv("TAVO_STUN", c.stun, 1); else ::unsetenv("TAVO_STUN");
        if (c.introducer) ::setenv("TAVO_INTRODUCER", c.introducer, 1); else ::unsetenv("TAVO_INTRODUCER");
        meet::MeetConfig config = meet::config();
        EXPECT_EQ(config.test_mode, c.test_mode);
        if (c.test_mode) {
            EXPECT_EQ(config.stun_servers, c.servers);
            ASSERT_TRUE(config.introducer);
            EXPECT_EQ(config.introducer->first, "127.0.0.1:30120");
            EXPECT_EQ(config.introducer->second, fingerprint);
        } else {
            EXPECT_EQ(config.stun_servers, socket::built_in_stun_servers());
            EXPECT_FALSE(config.introducer);
        }
    }
    ::unsetenv("TAVO_STUN");
    ::unsetenv("TAVO_INTRODUCER");
}

}  // namespace
