/*
 * Checks the coroutine that takes a connection's outgoing messages from a queue and writes them as
 * frames, and the one that turns a game away. Messages go in through a sender, polling the io
 * context lets the coroutines run, and the written frames are read back from a fake stream. Time
 * moves only when a test advances the clock, so after each step the context must be polled before
 * anything is checked.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "server/server_fixture.hpp"
#include "server/session/pump.hpp"

namespace norv_net::server::session {
namespace {

using namespace std::chrono_literals;
using test_support::FakeConnection;
using test_support::FakeWriter;

class Pump : public test_support::ServerFixture {
protected:
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>(io.get_executor());
    Outbound outbound = make_outbound(conn, lines.sink());

    // Moves the receiver out of outbound, so a second start needs a fresh outbound first. The poll
    // lets the pump run up to its first wait before the test goes on.
    OutboundReceiver::Stop start(std::optional<std::string> notice, std::optional<proto::ServerMsg> welcome_chat,
                                 bool chat) {
        PumpInputs in{std::move(outbound.receiver), std::make_unique<FakeWriter>(shared_stream()), std::move(notice),
                      std::move(welcome_chat), chat};
        auto stop = spawn_pump(io.get_executor(), std::move(in), clock, lines.sink());
        poll();
        return stop;
    }
    // The stream is made on first use and shared with the writer, so the test can still read the
    // frames after the writer has moved into the pump.
    std::shared_ptr<test_support::FakeStreamState> shared_stream() {
        if (!stream_) stream_ = std::make_shared<test_support::FakeStreamState>();
        return stream_;
    }
    // Moves the clock on by a step, not to a point in time, so successive calls add up.
    void at(Clock::duration later) {
        clock.advance(later);
        poll();
    }
    // Reduces the written frames to their message kinds, in order. It reads stream_ directly, so
    // shared_stream() must have been called before.
    std::vector<std::string> tags() {
        std::vector<std::string> out;
        for (const std::string& body : stream_->frames()) {
            auto msg = proto::read_server_msg(body);
            out.emplace_back(msg ? proto::server_msg_tags[msg->value.index()] : "unreadable");
        }
        return out;
    }
    std::shared_ptr<test_support::FakeStreamState> stream_;
};

// This is an event, so it shows up as "event" in the expected tags.
proto::ServerMsg welcome_chat() { return proto::ServerMsg{proto::ServerMsg::Event{"chat:add", {}}}; }

TEST_F(Pump, HoldBackWaitsForTheChatBundle) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        bool chat;
        bool notice;
        bool welcome;
        const char* bundle;  // queued at 300 ms, when set
        V at_1s;
        V at_2s;
    };
    // Notice and welcome chat wait for the bundle named exactly "chat", or for 2 s if it does not
    // come; "Chat" does not release them. Other messages are not held, so "left" goes out first.
    // Without a chat resource nothing waits, and the notice and the event come before "left".
    const Case cases[] = {
        {"no chat bundle within 2 s", true, true, true, nullptr, V{"left"}, V{"left", "notice", "event"}},
        {"the chat bundle after 300 ms", true, true, true, "chat", V{"left", "bundle", "notice", "event"},
         V{"left", "bundle", "notice", "event"}},
        {"a bundle named Chat", true, true, true, "Chat", V{"left", "bundle"},
         V{"left", "bundle", "notice", "event"}},
        {"the welcome chat alone waits too", true, false, true, nullptr, V{"left"}, V{"left", "event"}},
        {"nothing to hold back", true, false, false, nullptr, V{"left"}, V{"left"}},
        {"no chat resource", false, true, true, nullptr, V{"notice", "event", "left"},
         V{"notice", "event", "left"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream, connection and queue for each case, because the last start used up the
        // receiver and the old stream still holds its frames.
        stream_.reset();
        conn = std::make_shared<FakeConnection>(io.get_executor());
        outbound = make_outbound(conn, lines.sink());
        OutboundSender sender = outbound.sender;
        auto stop = start(c.notice ? std::optional<std::string>("hello") : std::nullopt,
                          c.welcome ? std::optional(welcome_chat()) : std::nullopt, c.chat);
        at(100ms);
        sender.send(proto::ServerMsg{proto::ServerMsg::Left{4}});
        poll();
        // 100 ms and 200 ms make the 300 ms at which the bundle is queued. The later steps of 700
        // ms and 1000 ms reach 1 s and 2 s.
        at(200ms);
        if (c.bundle) {
            sender.send(Outgoing(std::make_shared<const proto::Bundle>(proto::Bundle::make(c.bundle, {}, {}))));
            poll();
        }
        at(700ms);
        EXPECT_EQ(tags(), c.at_1s);
        at(1000ms);
        EXPECT_EQ(tags(), c.at_2s);
        stop.stop();
        poll();
    }
}

TEST_F(Pump, AMessageOverTheFrameLimitIsSkipped) {
    OutboundSender sender = outbound.sender;
    auto stop = start(std::nullopt, std::nullopt, false);
    // The text alone fills the limit, so the encoded message around it must exceed it. It costs
    // one log line, and the next message still goes out.
    sender.send(proto::ServerMsg{proto::ServerMsg::Notice{std::string(proto::FrameLimit::message, 'x')}});
    sender.send(proto::ServerMsg{proto::ServerMsg::Left{3}});
    poll();
    EXPECT_EQ(tags(), std::vector<std::string>{"left"});
    ASSERT_EQ(lines.all().size(), 1u);
    EXPECT_TRUE(lines.all()[0].starts_with("refusing")) << lines.all()[0];
}

TEST_F(Pump, EndsWhenTheLastSenderIsGoneAndTheQueueIsEmpty) {
    bool ended = false;
    // Moved, not copied: a sender left behind in outbound would keep the queue open and the pump
    // would not end.
    OutboundSender sender = std::move(outbound.sender);
    PumpInputs in{std::move(outbound.receiver), std::make_unique<FakeWriter>(shared_stream()), {}, {}, false};
    // Spawned directly instead of through start(), so that the completion handler can report the
    // end.
    asio::co_spawn(io, pump(std::move(in), clock, lines.sink()), [&](std::exception_ptr) { ended = true; });
    sender.send(proto::ServerMsg{proto::ServerMsg::Left{1}});
    // Drops the last sender while a message is still queued. That message must be written before
    // the pump ends.
    sender = OutboundSender();
    poll();
    EXPECT_TRUE(ended);
    EXPECT_EQ(tags(), std::vector<std::string>{"left"});
}

TEST_F(Pump, AFailedWriteEndsThePumpAndLaterSendsFail) {
    OutboundSender sender = outbound.sender;
    start(std::nullopt, std::nullopt, false);
    stream_->fail_writes = true;
    // Sending only queues, so it succeeds here. The write fails during the poll, and only then do
    // sends return false.
    EXPECT_TRUE(sender.send(proto::ServerMsg{proto::ServerMsg::Left{1}}));
    poll();
    EXPECT_FALSE(sender.send(proto::ServerMsg{proto::ServerMsg::Left{2}}));
}

TEST_F(Pump, ARefusalToAGameThatReadsNothingClosesAfterTwoSeconds) {
    conn->message_stream().set_reading(false);
    // The pointer shares ownership of the connection but points at the message stream inside it,
    // so the writer keeps the whole connection alive.
    auto writer = std::make_unique<FakeWriter>(std::shared_ptr<test_support::FakeStreamState>(
        conn, &conn->message_stream()));
    asio::co_spawn(io, refuse("the server is full", conn, std::move(writer), clock), asio::detached);
    poll();
    at(1999ms);
    EXPECT_FALSE(conn->close_info());
    // Completes the 2000 ms. At 1999 ms the connection was still open.
    at(1ms);
    auto closed = conn->close_info();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1u);
    EXPECT_EQ(closed->reason, "the server is full");
}

TEST_F(Pump, ARefusalThatIsReadClosesAtOnce) {
    auto writer = std::make_unique<FakeWriter>(std::shared_ptr<test_support::FakeStreamState>(
        conn, &conn->message_stream()));
    asio::co_spawn(io, refuse("no name", conn, std::move(writer), clock), asio::detached);
    // The clock is not advanced here: once the game has read the refusal, the close does not wait
    // for the 2 s.
    poll();
    ASSERT_TRUE(conn->close_info());
    EXPECT_EQ(conn->close_info()->code, 1u);
    auto frames = conn->message_stream().frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(*proto::read_server_msg(frames[0]), proto::ServerMsg{proto::ServerMsg::Refused{"no name"}});
    EXPECT_TRUE(conn->message_stream().finished);
}

}  // namespace
}  // namespace norv_net::server::session
