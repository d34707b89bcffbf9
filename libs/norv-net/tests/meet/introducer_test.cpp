/*
 * Signs hosts in with an introducer over loopback QUIC, has games ask for them, and compares the
 * answer on the game's stream with the visit that arrives on the host's. The test's side moves
 * only while run turns its io_context, whereas the introducer works on beside it, so its host
 * count is polled. Waits inside the introducer follow a TestClock that stands still until a test
 * advances it, while the peers' own deadlines use the steady clock. The registry tests need no
 * connection: they call the introducer directly to count visits, tokens and queue places. A table
 * of address ranges ends the tests.
 */
#include "meet/introducer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "game_server.hpp"
#include "meet/peers.hpp"
#include "loopback.hpp"
#include "meet/host_check.hpp"
#include "meet/read_say.hpp"
#include "meet/signature.hpp"
#include "proto/frame.hpp"
#include "quic/message_stream.hpp"
#include "quic_loop.hpp"
#include "reach/join_code.hpp"
#include "security/tls.hpp"
#include "test_clock.hpp"

namespace {

using namespace norv_net;
using namespace norv_net::test_support;
using namespace std::chrono_literals;
using proto::Say;
using namespace norv_net::meet_test;

std::string spaced_capitals(const std::string& code) {
    std::string out;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char c : code) out += c == '-' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

class IntroducerTest : public ::testing::Test {
protected:
    // Puts the introducer in test mode, where loopback addresses are accepted. The variable is
    // looked at again while games are served: the table test below unsets it for one case on a
    // running introducer and expects another answer.
    void SetUp() override { ::setenv("TAVO_STUN", "127.0.0.1:9", 1); }
    void TearDown() override { ::unsetenv("TAVO_STUN"); }

    template <class T>
    T run(asio::awaitable<T> main) {
        // Blocks until the awaitable is done. Between two calls nothing on the peers' side
        // proceeds, so what has arrived for them is handled in the next call.
        return run_until_done(io, std::move(main));
    }

    // Polls, because hosts come and go on the introducer's side some time after a peer has seen
    // its own reply.
    bool hosts_become(std::size_t n) const {
        return GameServer::until([&] { return introducer->hosts_signed_in() == n; });
    }

    // Declared first and so destroyed last: the introducer is built on this clock, and the server
    // on the introducer.
    TestClock clock;
    std::shared_ptr<meet::Introducer> introducer = std::make_shared<meet::Introducer>(clock);
    // The server itself gets the steady clock, so advancing the test clock moves the introducer's
    // waits only.
    GameServer server{64, steady_clock(), {}, introducer};
    asio::io_context io;
    // One identity for the whole test: whoever signs in with it again is the same host, as the
    // fingerprint comes from its certificate.
    tls::CertifiedKey identity = *tls::self_signed();
};

TEST_F(IntroducerTest, GamesAreAnsweredByTheirRequest) {
    struct Case {
        const char* name;
        bool code;            // ask by join code (in capitals, blanks for dashes), else by fingerprint in capitals
        bool test_mode;       // TAVO_STUN set
        const char* game_ip;  // the at's IP; empty: the connection's own
        bool found;
    };
    const Case cases[] = {
        {"join code in capitals with blanks", true, true, "", true},
        {"fingerprint in capitals", false, true, "", true},
        {"a private address without test mode", true, false, "", false},
        {"an address of another IP than the connection's", true, true, "127.0.0.9", false},
    };
    // The host signs in once, in test mode, and stays for all cases, so a refusal can't come from
    // a missing host.
    Peer host = run(open_peer(io, server, "127.0.0.1"));
    ASSERT_TRUE(run(sign_in(host, identity, host.at())));
    const std::string fingerprint = tls::fingerprint(identity.certificate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the question is sent; the end of the loop body sets the variable again
        // for the next case.
        if (!c.test_mode) ::unsetenv("TAVO_STUN");
        Peer game = run(open_peer(io, server, "127.0.0.1"));
        // An empty game_ip begins with the terminating null, so the test is false and the
        // connection's own address is taken.
        UdpAddress at = *c.game_ip ? UdpAddress(asio::ip::make_address(c.game_ip), 5000) : game.at();
        std::string wanted = c.code ? spaced_capitals(meet::join_code(fingerprint)) : fingerprint;
        if (!c.code)
            for (char& ch : wanted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        auto answer = run(ask(game, wanted, at));
        ASSERT_TRUE(answer);
        if (c.found) {
            EXPECT_EQ(*answer, Say(Say::Found{fingerprint, host.at()}));
            // Reading the visit also takes it off the host's stream, so that the next found case
            // compares with its own.
            EXPECT_EQ(run(next_for(host)), std::optional<Say>(Say::Visit{at}));
        } else {
            EXPECT_EQ(*answer, Say(Say::Unknown{}));
        }
        ::setenv("TAVO_STUN", "127.0.0.1:9", 1);
    }
    // None of the refused games was queued: the next visit is the next found game's.
    Peer game = run(open_peer(io, server, "127.0.0.1"));
    ASSERT_EQ(run(ask(game, fingerprint, game.at())), std::optional<Say>(Say::Found{fingerprint, host.at()}));
    EXPECT_EQ(run(next_for(host)), std::optional<Say>(Say::Visit{game.at()}));
}

TEST_F(IntroducerTest, NineHostsFromOneNetworkAreOneTooMany) {
    // The keys are kept so that one of them can sign in again, and the peers so that their
    // connections stay open: a host whose connection went would free its place and let the ninth
    // in.
    std::vector<tls::CertifiedKey> keys;
    std::vector<Peer> hosts;
    for (int i = 0; i < 8; ++i) {
        keys.push_back(*tls::self_signed());
        hosts.push_back(run(open_peer(io, server, "127.0.0.1")));
        ASSERT_TRUE(run(sign_in(hosts.back(), keys.back(), hosts.back().at())));
    }
    ASSERT_TRUE(hosts_become(8));

    Peer ninth = run(open_peer(io, server, "127.0.0.1"));
    // The ninth brings a new key, so it can't replace an entry and would need a ninth place.
    EXPECT_FALSE(run(sign_in(ninth, *tls::self_signed(), ninth.at())));
    // One of the eight again, from a new connection, passes.
    Peer again = run(open_peer(io, server, "127.0.0.1"));
    EXPECT_TRUE(run(sign_in(again, keys[3], again.at())));
    // Another address is another network.
    Peer elsewhere = run(open_peer(io, server, "127.0.0.2"));
    EXPECT_TRUE(run(sign_in(elsewhere, *tls::self_signed(), elsewhere.at())));
    EXPECT_TRUE(hosts_become(9));
}

TEST_F(IntroducerTest, AReconnectReplacesTheOldEntry) {
    const std::string fingerprint = tls::fingerprint(identity.certificate);
    // Stays in scope to the end, so its connection isn't ended by the test itself.
    Peer old = run(open_peer(io, server, "127.0.0.1"));
    ASSERT_TRUE(run(sign_in(old, identity, old.at())));
    Peer renewed = run(open_peer(io, server, "127.0.0.1"));
    ASSERT_TRUE(run(sign_in(renewed, identity, renewed.at())));

    // The old host's loop ended with its entry: its stream ends.
    auto ended = run(meet::read_say(*old.halves.recv, steady_clock().now() + 5s));
    // Either form of ending will do: a read that fails, or one that succeeds but holds no message.
    EXPECT_TRUE(!ended || !*ended);
    EXPECT_TRUE(hosts_become(1));
    Peer game = run(open_peer(io, server, "127.0.0.1"));
    // Both registrations share a fingerprint and differ in address, so the address in the answer
    // tells which entry is left.
    EXPECT_EQ(run(ask(game, fingerprint, game.at())), std::optional<Say>(Say::Found{fingerprint, renewed.at()}));
}

// Goes through the host's side of signing in by hand, to send a wrong third message: the
// certificate goes out, the introducer's nonce comes back, and then follows either a signature
// over another text or no signature at all. Gives true only if the introducer still answers
// Hosting.
asio::awaitable<bool> sign_badly(Peer& peer, const tls::CertifiedKey& identity, bool moved_instead) {
    const Say host{Say::Host{hex(identity.certificate)}};
    auto wrote = co_await proto::write_message(*peer.halves.send, host, kQuiet);
    auto sign = co_await meet::read_say(*peer.halves.recv, steady_clock().now() + 5s);
    if (!wrote || !sign || !*sign) co_return false;
    // Only its presence matters: it shows that the exchange got as far as the challenge. The value
    // is left out of the answer on purpose.
    const auto* nonce = std::get_if<Say::Sign>(&(**sign).value);
    if (!nonce) co_return false;
    // Moved carries an address but no proof of holding the key. The Signed variant is made with
    // the right key over a fixed text of 64 characters instead of the nonce.
    Say answer = moved_instead ? Say{Say::Moved{peer.at()}}
                               : Say{Say::Signed{*meet::sign_challenge(identity.private_key, std::string(64, '0')),
                                                 peer.at()}};
    (void)co_await proto::write_message(*peer.halves.send, answer, kQuiet);
    auto reply = co_await meet::read_say(*peer.halves.recv, steady_clock().now() + 5s);
    co_return reply && *reply && std::holds_alternative<Say::Hosting>((**reply).value);
}

TEST_F(IntroducerTest, OnlyASignedAnswerTakesAHostIn) {
    for (bool moved_instead : {false, true}) {
        SCOPED_TRACE(moved_instead ? "moved in place of signed" : "signed another nonce");
        Peer host = run(open_peer(io, server, "127.0.0.1"));
        EXPECT_FALSE(run(sign_badly(host, identity, moved_instead)));
        // Waits for the introducer to end the connection. It does so with code 0 and no reason, so
        // the peer isn't told what was wrong.
        auto closed = run(host.connection->closed());
        EXPECT_EQ(closed.code, 0u);
        EXPECT_EQ(closed.reason, "");
        EXPECT_EQ(introducer->hosts_signed_in(), 0u);
    }
}

TEST_F(IntroducerTest, ASilentPeerIsDroppedAfterFiveSeconds) {
    Peer silent = run(open_peer(io, server, "127.0.0.1"));
    // The wait must have begun before the clock moves: a deadline set after the first advance
    // would lie 5 s past the new time, and the two advances wouldn't reach it.
    std::this_thread::sleep_for(50ms);  // the introducer's side of the handshake done, its wait begun
    // Nothing was written: the stream is not even open at the introducer.
    auto waiting = [&]() -> asio::awaitable<quic::CloseInfo> { co_return co_await silent.connection->closed(); };
    // 4,900 ms leave the wait 100 ms short; the second advance brings it to exactly 5 s. The real
    // sleep after this gives a close that came too early time to arrive.
    clock.advance(4900ms);
    std::this_thread::sleep_for(50ms);
    auto closed_yet = [&]() -> asio::awaitable<bool> { co_return silent.connection->close_info().has_value(); };
    EXPECT_FALSE(run(closed_yet()));
    clock.advance(100ms);
    auto closed = run(waiting());
    // An application close is one the introducer asked for, as opposed to an idle timeout of the
    // transport.
    EXPECT_EQ(closed.kind, quic::CloseInfo::Kind::Application);
    EXPECT_EQ(closed.code, 0u);
}

// The registry on its own: the visit budget and the queue.
class RegistryTest : public ::testing::Test {
protected:
    TestClock clock;
    meet::Introducer introducer{clock};
    const std::string fingerprint = std::string(64, 'a');
    const UdpAddress host{asio::ip::make_address("198.18.0.1"), 30120};
    const UdpAddress game{asio::ip::make_address("198.18.0.2"), 5000};

    // Asks for the host the given number of times from the same game and counts the Found answers.
    // Each of those puts a visit in the host's queue and takes a token from its budget.
    int found_of(int wants) {
        int found = 0;
        for (int i = 0; i < wants; ++i)
            found += std::holds_alternative<Say::Found>(introducer.find_host(fingerprint, game).value);
        return found;
    }
};

TEST_F(RegistryTest, FortyVisitsInABurstThenEightASecond) {
    auto registered = introducer.admit(fingerprint, host, meet::network_of(host));
    ASSERT_TRUE(registered);
    // The host's loop would take the visits off the queue as they come.
    auto drain = [&] {
        // take gives nothing once the queue is empty, which ends the loop.
        while (auto visit = registered->visits->take()) {
        }
    };
    int found = 0;
    // Draining after each want keeps the queue out of the result: with the clock still, the 41st
    // want fails for lack of a token, not of room.
    for (int i = 0; i < 41; ++i) {
        found += found_of(1);
        drain();
    }
    EXPECT_EQ(found, 40);
    clock.advance(1s);
    found = 0;
    // One second brings 8 tokens to an empty budget, so the ninth want is refused.
    for (int i = 0; i < 9; ++i) {
        found += found_of(1);
        drain();
    }
    EXPECT_EQ(found, 8);
}

TEST_F(RegistryTest, AFullQueueAnswersUnknownAndCostsNoToken) {
    auto registered = introducer.admit(fingerprint, host, meet::network_of(host));
    ASSERT_TRUE(registered);
    EXPECT_EQ(found_of(40), 40);
    // 3 s at 8 tokens a second give 24, just as many as the queue has places left: 64 - 40.
    clock.advance(3s);
    EXPECT_EQ(found_of(24), 24);  // 64 visits wait unsent
    clock.advance(1s);
    // 8 new tokens are there, but the queue is full, so the refusals come from the queue alone.
    EXPECT_EQ(found_of(5), 0);
    while (registered->visits->take()) {
    }
    // Had the five refusals cost tokens, only 8 - 5 = 3 wants would be found here.
    EXPECT_EQ(found_of(9), 8);  // the refused wants took none of the second's 8 tokens
}

TEST_F(RegistryTest, TheEndOfAnOldRegistrationLeavesTheNewOne) {
    auto first = introducer.admit(fingerprint, host, meet::network_of(host));
    // The same fingerprint at another address: this replaces the first entry and gets a generation
    // of its own.
    auto second = introducer.admit(fingerprint, game, meet::network_of(game));
    ASSERT_TRUE(first && second);
    // Late calls on behalf of the replaced registration. Its generation no longer matches, so
    // neither may touch the entry: the count stays 1 and the address stays the second one's.
    introducer.leave(fingerprint, first->generation);
    introducer.moved(fingerprint, first->generation, host);
    EXPECT_EQ(introducer.hosts_signed_in(), 1u);
    EXPECT_EQ(introducer.find_host(fingerprint, game), Say(Say::Found{fingerprint, game}));
}

TEST(GlobalAddress, TheRangesThatAreNot) {
    struct Case {
        const char* address;
        std::uint16_t port;
        bool global;
    };
    const Case cases[] = {
        {"8.8.8.8", 53, true},          {"8.8.8.8", 0, false},          {"0.1.2.3", 1, false},
        {"10.0.0.5", 30120, false},     {"127.0.0.1", 1, false},        {"100.63.255.255", 1, true},
        {"100.64.0.1", 1, false},       {"100.127.255.255", 1, false},  {"100.128.0.0", 1, true},
        {"169.254.1.1", 1, false},      {"172.15.255.255", 1, true},    {"172.16.0.1", 1, false},
        {"172.31.255.255", 1, false},   {"172.32.0.0", 1, true},        {"192.168.1.20", 5000, false},
        {"192.0.2.1", 1, false},        {"198.51.100.1", 1, false},     {"203.0.113.9", 30120, false},
        {"223.255.255.255", 1, true},   {"224.0.0.1", 1, false},        {"255.255.255.255", 1, false},
        {"::ffff:8.8.8.8", 53, true},   {"::ffff:10.0.0.1", 53, false}, {"2001:4860::8888", 53, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(meet::is_global(UdpAddress(asio::ip::make_address(c.address), c.port)), c.global);
    }
}

}  // namespace
