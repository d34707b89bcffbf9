/*
 * Lets a game ask a scripted introducer for a server and checks the error text it ends with, or
 * the address it connects to. The fixture's want hands meet::want the game's own socket and
 * endpoint, a local STUN responder and the introducer's address and fingerprint. The wait for an
 * answer runs on a TestClock, so silence needs a second thread to advance it while the test's
 * thread is busy turning io. The last test adds a real server, whose knock gives the game a better
 * address than the introducer's.
 */
#include "meet/want.hpp"

#include <gtest/gtest.h>

#include "meet/peers.hpp"
#include "reach/join_code.hpp"
#include "stun_responder.hpp"
#include "test_clock.hpp"

namespace {

using namespace norv_net::meet_test;

// What the scripted introducer answers a "want" with.
struct Answer {
    std::optional<Say> say;  // nothing: it stays silent
};

class WantTest : public ::testing::Test {
protected:
    // The code is taken by value so that it lives in this coroutine's frame while meet::want is
    // suspended. The parts point at the fixture's endpoint and clock, which therefore have to
    // outlast the call.
    asio::awaitable<NetResult<std::optional<quic::Connection>>> want(ScriptedIntroducer& introducer,
                                                                     std::string code) {
        meet::WantParts parts{game.shared_socket(), &game.endpoint(),
                              meet::MeetConfig{{stun.address_text()},
                                               std::make_pair(introducer.address_text(), introducer.fingerprint()),
                                               true},
                              {},
                              &clock};
        co_return co_await meet::want(code, std::move(parts));
    }

    // Declared before the endpoint, which is built on it and must be destroyed first.
    asio::io_context io;
    LoopEndpoint game{io, std::nullopt};
    StunResponder stun;
    TestClock clock;
};

TEST_F(WantTest, EachAnswerHasItsOwnText) {
    const std::string host_fingerprint(64, 'a');
    const std::string code = meet::join_code(host_fingerprint);
    const UdpAddress host{asio::ip::make_address("127.0.0.1"), 30120};
    struct Case {
        const char* name;
        std::optional<Say> answer;  // nothing: silence
        bool ends_stream;
        std::string text;
    };
    // Two cases give no message and differ in how: one ends the stream, which is noticed at once,
    // the other leaves it open until the wait runs out. In the last, the code comes from a
    // fingerprint of 'a's and the answer names one of 'b's, so the game has to compare them.
    const Case cases[] = {
        {"unknown", Say{Say::Unknown{}}, false, "that server isn't running, or isn't open to others"},
        {"hosting", Say{Say::Hosting{}}, false, "protocol: the introducer said Some(Hosting)"},
        {"the stream ends", std::nullopt, true, "protocol: the introducer said None"},
        {"silence", std::nullopt, false, "the introducer didn't answer"},
        {"found for another code", Say{Say::Found{std::string(64, 'b'), host}}, false,
         "protocol: the introducer named another server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = [&c](ScriptedIntroducer& self, quic::Halves& halves) -> asio::awaitable<bool> {
            auto wanted = co_await self.read(halves);
            if (c.answer) co_await ScriptedIntroducer::say(halves, *c.answer);
            // Ends the stream without a message, which the game reads as None.
            if (c.ends_stream) (void)co_await halves.send->finish_and_wait();
            (void)wanted;
            // False leaves it to the game to close the connection, so the error comes from the
            // answer and not from a connection that went away.
            co_return false;
        };
        ScriptedIntroducer introducer(script);
        auto asking = [&]() -> asio::awaitable<NetResult<std::optional<quic::Connection>>> {
            co_return co_await want(introducer, code);
        };
        if (!c.answer && !c.ends_stream) {
            // The answer's 5 s pass on the test clock once the want is out.
            std::thread later([&] {
                // The want has been read by then; the short sleep after this lets the game go on
                // from writing to waiting, so that the advance falls into that wait.
                GameServer::until([&] { return !introducer.heard().empty(); });
                std::this_thread::sleep_for(20ms);
                clock.advance(5s);
            });
            auto got = run_until_done(io, asking());
            // Joined before the assertions: a failed ASSERT returns from the test, and destroying
            // a thread that is still joinable ends the program.
            later.join();
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), c.text);
            continue;
        }
        auto got = run_until_done(io, asking());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(), c.text);
        // One message in all: the game asks once and doesn't repeat itself after a bad answer. The
        // want carries the code as it was given and the address of the socket passed in.
        const std::vector<Say> heard = introducer.heard();
        ASSERT_EQ(heard.size(), 1u);
        const auto& asked = std::get<Say::Want>(heard[0].value);
        EXPECT_EQ(asked.server, code);
        EXPECT_EQ(asked.at, game.address());
    }
}

TEST_F(WantTest, AKnockFromAnotherPortIsWhereTheGameConnects) {
    GameServer server;
    // The introducer names a port where nothing listens; the host's knock comes from its game port.
    const UdpAddress dead{asio::ip::make_address("127.0.0.1"), loopback_socket(io).local_endpoint().port()};
    auto script = [&](ScriptedIntroducer& self, quic::Halves& halves) -> asio::awaitable<bool> {
        auto wanted = co_await self.read(halves);
        if (!wanted) co_return true;
        // The fingerprint is the server's real one, so the answer matches the code and only the
        // port is wrong.
        const Say found{Say::Found{server.fingerprint(), dead}};
        co_await ScriptedIntroducer::say(halves, found);
        // As a host's knock would, some time after the answer.
        co_await sync::sleep_for(steady_clock(), 300ms);
        // Sent through the server's own socket, so the datagram's source is the address the server
        // can be reached at. It goes to the address named in the want, which is the game's.
        socket::send_raw(server.socket(), socket::knock_datagram(), std::get<Say::Want>(wanted->value).at);
        co_return false;
    };
    ScriptedIntroducer introducer(script);
    auto joined_at = [&]() -> asio::awaitable<std::optional<UdpAddress>> {
        auto got = co_await want(introducer, meet::join_code(server.fingerprint()));
        // The streamed text is evaluated only when the check fails, so error() isn't called on a
        // success.
        EXPECT_TRUE(got) << got.error().to_string();
        if (!got || !*got) co_return std::nullopt;
        UdpAddress remote = (*got)->remote();
        (*got)->close(0, "");
        co_return remote;
    };
    // The remote address is the knock's source, not the dead port from the answer.
    EXPECT_EQ(run_until_done(io, joined_at()), server.udp_address());
}

}  // namespace
