// A joined game's message loop on a fake connection, with time on the test clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "proto/datagram.hpp"
#include "proto/frame.hpp"
#include "proto/pipe.hpp"
#include "proto/read_client_msg.hpp"
#include "server/server_fixture.hpp"
#include "server/session/loop.hpp"
#include "server/session/pump.hpp"

namespace norv_net::server::session {
namespace {

using namespace std::chrono_literals;
using M = proto::ClientMsg;
using S = proto::ServerMsg;

const LogSink quiet = [](std::string) {};

class Loop : public test_support::ServerFixture {
protected:
    test_support::FakeGame me = add_player(1, 0);
    test_support::FakeGame other = add_player(2, 0);
    std::optional<MessageLoop> loop;

    void SetUp() override { start_loop(); }

    void start_loop() {
        JoinedPlayer who{proto::PlayerInfo{1, "p1", key_of(1), std::nullopt}, me.connection, 0, false};
        loop.emplace(handle, std::move(who));
    }

    // One message straight into the loop; the end reason when it gives one.
    std::optional<std::string> say(const M& msg) {
        std::optional<std::optional<std::string>> got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await loop->take(msg); }, asio::detached);
        poll();
        EXPECT_TRUE(got) << "the message is still being taken";
        return got ? *got : std::nullopt;
    }
};

TEST_F(Loop, SixHundredPingsAtOnceThenOneEveryFiveMilliseconds) {
    for (std::uint64_t i = 0; i < 601; ++i)
        say(M::Ping{2, i});
    clock.advance(4ms);
    say(M::Pong{2, 1000});
    auto got = queued(other);
    ASSERT_EQ(got.size(), 600u);
    EXPECT_EQ(got.front(), (S{S::Ping{1, 0}}));
    EXPECT_EQ(got.back(), (S{S::Ping{1, 599}}));
    clock.advance(1ms);
    say(M::Pong{2, 1001});
    EXPECT_EQ(queued(other), (std::vector<S>{S{S::Pong{1, 1001}}}));
}

TEST_F(Loop, APingToAPlayerWhoIsNotInIsDropped) {
    EXPECT_EQ(say(M::Ping{9, 1}), std::nullopt);
    EXPECT_TRUE(queued(me).empty());
    EXPECT_TRUE(queued(other).empty());
}

TEST_F(Loop, MessagesThatEndTheSession) {
    struct Case {
        M msg;
        std::string reason;
    };
    M::Hello hello;
    hello.name = "a \"b\"";
    hello.key = "k";
    hello.version = 11;
    const Case cases[] = {
        {M::Bye{}, "said bye"},
        {M::Bye{0}, "closed the game"},
        {M::Bye{0xC0000005}, "the game crashed (c0000005)"},
        {M::Away{}, "away for a moment"},
        {hello,
         "out of turn: Hello { name: \"a \\\"b\\\"\", key: \"k\", version: 11, build: None, outfits: None, street: None, "
         "mod_v1: None, things: None, fluxer: None }"},
        {M::Proof{"s", std::nullopt, std::nullopt},
         "out of turn: Proof { signature: \"s\", connection_signature: None, fluxer: None }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(say(c.msg), c.reason);
    }
}

TEST_F(Loop, SpawnsShareOneBucket) {
    for (int i = 0; i < 61; ++i) {
        M::Spawn spawn{proto::PedOrVehicle::Ped, 0x10, {1, 2, 3}, 0, false};
        if (i % 2) say(spawn); else say(M::Remove{999});
    }
    // 60 went through: 30 spawns (each logged) and 30 refused removes (each logged).
    EXPECT_EQ(lines.all().size(), 60u);
}

// The whole loop: its reader, its datagrams and its ends.
class LoopRun : public Loop {
protected:
    proto::Pipe pipe = proto::make_pipe();
    std::unique_ptr<proto::MessageQueue<M>> reader =
        proto::spawn_reader<M>(io.get_executor(), std::move(pipe.reader), proto::read_client_msg);
    std::optional<std::string> reason;

    void run() {
        asio::co_spawn(io, [this]() -> asio::awaitable<void> { reason = co_await loop->run(*reader); }, asio::detached);
        poll();
    }
    void send(const M& msg) {
        asio::co_spawn(io, [this, msg]() -> asio::awaitable<void> { (void)co_await proto::write_message(*pipe.writer, msg, quiet); },
                       asio::detached);
        poll();
    }
    static Bytes state_datagram() {
        proto::StateSample sample{proto::StateSample::Player{}};
        return sample.encode();
    }
};

TEST_F(LoopRun, TheEndOfTheStream) {
    run();
    send(M::Ping{2, 7});
    EXPECT_EQ(queued(other), (std::vector<S>{S{S::Ping{1, 7}}}));
    pipe.writer->finish();
    poll();
    EXPECT_EQ(reason, "closed its stream");
}

TEST_F(LoopRun, AReadError) {
    run();
    pipe.writer->reset("the peer reset the stream (code 5)");
    poll();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "the peer reset the stream (code 5)");
}

TEST_F(LoopRun, AFailedConnectionWaitsHalfASecondForAParting) {
    run();
    me.connection->close(0, "gone");
    poll();
    EXPECT_FALSE(reason);
    send(M::Look{});
    send(M::Bye{0x887A0005});
    EXPECT_EQ(reason, "the graphics card stopped (887a0005)");
}

TEST_F(LoopRun, AFailedConnectionWithoutAPartingGivesItsErrorWithTheHangNote) {
    struct Case {
        const char* name;
        bool state;
        std::chrono::milliseconds after;
        std::string reason;
    };
    const Case cases[] = {
        {"no state ever", false, 9000ms, "closed"},
        {"datagrams 2.9 s after the last state", true, 2900ms, "closed"},
        {"datagrams 3 s after", true, 3000ms, "closed, its game had hung 3 s before"},
        {"datagrams 7.5 s after", true, 7500ms, "closed, its game had hung 7 s before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        me = add_player(1, 0);
        start_loop();
        reason.reset();
        run();
        if (c.state) me.connection->receive(state_datagram());
        poll();
        clock.advance(c.after);
        me.connection->receive(Bytes{std::byte{2}});
        poll();
        me.connection->close(0, "gone");
        poll();
        clock.advance(kFinalWait);
        poll();
        EXPECT_EQ(reason, c.reason);
    }
}

}  // namespace
}  // namespace norv_net::server::session
