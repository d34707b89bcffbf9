/*
 * Drives the coroutines behind one game session: the pump that writes queued messages, the
 * refusal, the wait for a last status, the wait for a verdict, the bundle sender and the choice of
 * the next input. A case spawns its coroutine on the fixture's io, feeds it through a fake
 * connection, a pipe or a queue, and calls poll() to run what is ready before it checks the
 * result. Timeouts come from the fixture's clock, which stands still until a test advances it, so
 * a deadline can be checked to the millisecond. A step without a poll() after it has not reached
 * the coroutine yet.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "server/access.hpp"
#include "server/server_fixture.hpp"
#include "server/session/pump.hpp"

namespace norv_net::server::session {
namespace {

using namespace std::chrono_literals;
using test_support::FakeConnection;
using test_support::FakeWriter;

// Drops its text, for coroutines whose log lines a test does not look at; lines.sink() is used
// where they may be counted.
const LogSink quiet = [](std::string) {};

// Holds one outgoing queue and the stream its pump writes to. The sender kept in outbound holds
// the queue open for the whole test, so a pump here ends by a stop or a failed write unless the
// test moves that sender out.
class Pump : public test_support::ServerFixture {
protected:
    // Must stay above outbound, whose initializer uses it: members are built in the order they are
    // declared.
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>(io.get_executor());
    Outbound outbound = make_outbound(conn, lines.sink());

    // Moves the receiver out of outbound, so a second pump needs a new outbound first. The poll
    // runs the pump up to its first wait, so whatever it writes at its start is already in the
    // stream when this returns.
    OutboundReceiver::Stop start(std::optional<std::string> notice, std::optional<proto::ServerMsg> welcome_chat,
                                 bool chat) {
        PumpInputs in{std::move(outbound.receiver), std::make_unique<FakeWriter>(shared_stream()), std::move(notice),
                      std::move(welcome_chat), chat};
        auto stop = spawn_pump(io.get_executor(), std::move(in), clock, lines.sink());
        poll();
        return stop;
    }
    // Made on first use, so resetting stream_ gives the next pump an empty stream. tags() reads
    // stream_ directly and needs this to have run before it.
    std::shared_ptr<test_support::FakeStreamState> shared_stream() {
        if (!stream_) stream_ = std::make_shared<test_support::FakeStreamState>();
        return stream_;
    }
    // The duration counts from the current clock, not from the start of the test: at(100ms),
    // at(200ms) and at(700ms) in a row end at 1 s.
    void at(Clock::duration later) {
        clock.advance(later);
        poll();
    }
    // Gives the tags of all frames written so far, not just the new ones, so expectations grow
    // from one check to the next. A frame that does not parse shows up as "unreadable" and fails
    // the comparison instead of ending the test.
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

proto::ServerMsg welcome_chat() { return proto::ServerMsg{proto::ServerMsg::Event{"chat:add", {}}}; }

// The notice and the welcome chat are held back until the bundle named "chat" has been written or
// 2 s have passed, while other messages go out at once and so overtake them. The clock runs to 100
// ms for the Left message, 300 ms for the bundle, then 1 s and 2 s for the two checks.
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
    // The name is matched with its case: "Chat" is written as a bundle at 300 ms, but notice and
    // event still wait for the 2 s. Without a chat resource nothing is held, so both come ahead of
    // the Left sent at 100 ms.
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
        // Without a new stream the frames of the last case would be counted again, and without a
        // new outbound there would be no receiver left to start a pump with.
        stream_.reset();
        conn = std::make_shared<FakeConnection>(io.get_executor());
        outbound = make_outbound(conn, lines.sink());
        OutboundSender sender = outbound.sender;
        auto stop = start(c.notice ? std::optional<std::string>("hello") : std::nullopt,
                          c.welcome ? std::optional(welcome_chat()) : std::nullopt, c.chat);
        at(100ms);
        sender.send(proto::ServerMsg{proto::ServerMsg::Left{4}});
        poll();
        at(200ms);
        if (c.bundle) {
            sender.send(Outgoing(std::make_shared<const proto::Bundle>(proto::Bundle::make(c.bundle, {}, {}))));
            poll();
        }
        at(700ms);
        EXPECT_EQ(tags(), c.at_1s);
        at(1000ms);
        EXPECT_EQ(tags(), c.at_2s);
        // Stopped and polled inside the round, so the old pump has reacted before the next case
        // replaces its connection and queue.
        stop.stop();
        poll();
    }
}

TEST_F(Pump, AMessageOverTheFrameLimitIsSkipped) {
    OutboundSender sender = outbound.sender;
    auto stop = start(std::nullopt, std::nullopt, false);
    // The text alone fills the limit, so with the rest of the message around it the frame is too
    // large. The pump logs one line and goes on, which the Left queued behind it proves.
    sender.send(proto::ServerMsg{proto::ServerMsg::Notice{std::string(proto::FrameLimit::message, 'x')}});
    sender.send(proto::ServerMsg{proto::ServerMsg::Left{3}});
    poll();
    EXPECT_EQ(tags(), std::vector<std::string>{"left"});
    ASSERT_EQ(lines.all().size(), 1u);
    EXPECT_TRUE(lines.all()[0].starts_with("refusing")) << lines.all()[0];
}

TEST_F(Pump, AMessageQueuedWithItsWakeLeftForLaterIsWrittenOnceTheWakesGo) {
    OutboundSender sender = outbound.sender;
    auto stop = start(std::nullopt, std::nullopt, false);
    {
        // A send that is given wakes queues the message but leaves the pump asleep, so the poll
        // inside the block writes nothing. The end of the block destroys wakes, and that lets the
        // wake go.
        PendingWakes wakes;
        EXPECT_TRUE(sender.send(Outgoing(proto::ServerMsg{proto::ServerMsg::Left{3}}), wakes));
        poll();
        EXPECT_TRUE(tags().empty());
    }
    poll();
    EXPECT_EQ(tags(), std::vector<std::string>{"left"});
}

TEST_F(Pump, EndsWhenTheLastSenderIsGoneAndTheQueueIsEmpty) {
    bool ended = false;
    // Moved rather than copied: a copy left in outbound would count as a live sender and the pump
    // would go on waiting.
    OutboundSender sender = std::move(outbound.sender);
    PumpInputs in{std::move(outbound.receiver), std::make_unique<FakeWriter>(shared_stream()), {}, {}, false};
    // Spawned directly and not through start(), because the completion handler is what shows that
    // the coroutine has returned.
    asio::co_spawn(io, pump(std::move(in), clock, lines.sink()), [&](std::exception_ptr) { ended = true; });
    sender.send(proto::ServerMsg{proto::ServerMsg::Left{1}});
    // Drops the last sender while Left is still queued. The pump has to write that message before
    // it ends.
    sender = OutboundSender();
    poll();
    EXPECT_TRUE(ended);
    EXPECT_EQ(tags(), std::vector<std::string>{"left"});
}

TEST_F(Pump, AFailedWriteEndsThePumpAndLaterSendsFail) {
    OutboundSender sender = outbound.sender;
    start(std::nullopt, std::nullopt, false);
    // Set after start(), when the pump is already waiting. The first send returns true because it
    // just queues; the write fails in the poll, the pump ends, and from then on a send returns
    // false.
    stream_->fail_writes = true;
    EXPECT_TRUE(sender.send(proto::ServerMsg{proto::ServerMsg::Left{1}}));
    poll();
    EXPECT_FALSE(sender.send(proto::ServerMsg{proto::ServerMsg::Left{2}}));
}

TEST_F(Pump, ARefusalToAGameThatReadsNothingClosesAfterTwoSeconds) {
    // The refusal cannot be delivered while the game does not read, so the close has to come from
    // the time limit: not yet at 1999 ms, but at 2000 ms.
    conn->message_stream().set_reading(false);
    // This pointer shares ownership with conn but points at the stream inside it, so the writer
    // keeps the whole connection alive and no second owner tries to delete the stream.
    auto writer = std::make_unique<FakeWriter>(std::shared_ptr<test_support::FakeStreamState>(
        conn, &conn->message_stream()));
    asio::co_spawn(io, refuse("the server is full", conn, std::move(writer), clock, quiet), asio::detached);
    poll();
    at(1999ms);
    EXPECT_FALSE(conn->close_info());
    at(1ms);
    auto closed = conn->close_info();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1u);
    EXPECT_EQ(closed->reason, "the server is full");
}

// No clock is advanced here: once the refusal has been read there is nothing to wait for. The text
// travels twice, as a Refused message on the finished stream and, as the test above shows, as the
// reason of the close.
TEST_F(Pump, ARefusalThatIsReadClosesAtOnce) {
    auto writer = std::make_unique<FakeWriter>(std::shared_ptr<test_support::FakeStreamState>(
        conn, &conn->message_stream()));
    asio::co_spawn(io, refuse("no name", conn, std::move(writer), clock, quiet), asio::detached);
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

#include "proto/read_client_msg.hpp"
#include "server/hook.hpp"

namespace norv_net::server::session {
namespace {

// No code is a plain bye and 0 an ordinary close. The graphics text belongs to whole values, not
// to a prefix: 0x887A0021 begins like the two above it and still counts as a crash. The code is
// printed as eight lower-case hex digits, so 1 becomes 00000001.
TEST(ByeReason, Table) {
    struct Case {
        std::optional<std::uint32_t> code;
        const char* reason;
    };
    const Case cases[] = {
        {std::nullopt, "said bye"},
        {0, "closed the game"},
        {0x887A0005, "the graphics card stopped (887a0005)"},
        {0x887A0020, "the graphics card stopped (887a0020)"},
        {0x887A0021, "the game crashed (887a0021)"},
        {0xC0000005, "the game crashed (c0000005)"},
        {1, "the game crashed (00000001)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(bye_reason(c.code), c.reason);
    }
}

class FinalStatus : public test_support::ServerFixture {
protected:
    proto::Pipe pipe = proto::make_pipe();
    // Takes the reading half out of pipe, so pipe must be declared first; what remains usable
    // there is the writer.
    std::unique_ptr<proto::MessageQueue<proto::ClientMsg>> reader =
        proto::spawn_reader<proto::ClientMsg>(io.get_executor(), std::move(pipe.reader), proto::read_client_msg);
    // Two levels: the outer one is empty while final_status is still waiting, the inner one is
    // empty when it has returned without a status.
    std::optional<std::optional<std::string>> status;

    // The message is captured by value because the write may still be suspended when this function
    // returns.
    void say(const proto::ClientMsg& msg) {
        asio::co_spawn(io, [this, msg]() -> asio::awaitable<void> { (void)co_await proto::write_message(*pipe.writer, msg, quiet); },
                       asio::detached);
        poll();
    }
    // The deadline is taken when the coroutine first runs, which is in the poll below, so a test
    // measures kFinalWait from its call of start().
    void start() {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                status = co_await final_status(*reader, clock, clock.now() + kFinalWait);
            },
            asio::detached);
        poll();
    }
};

// A message that carries no status is passed over and the wait goes on; it does not end it with an
// empty result.
TEST_F(FinalStatus, AwayAfterAnUnrelatedMessage) {
    start();
    say(proto::ClientMsg::Look{});
    EXPECT_FALSE(status);
    say(proto::ClientMsg::Away{});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "away for a moment");
}

TEST_F(FinalStatus, ByeGivesItsReason) {
    // Said before the wait begins: the message stays in the reader's queue and start() finds it at
    // once.
    say(proto::ClientMsg::Bye{0});
    start();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "closed the game");
}

// One millisecond before the deadline the wait still runs, and at the deadline itself it ends with
// an empty inner value.
TEST_F(FinalStatus, TheDeadlineOrTheEndGivesNone) {
    start();
    clock.advance(kFinalWait - std::chrono::milliseconds(1));
    poll();
    EXPECT_FALSE(status);
    clock.advance(std::chrono::milliseconds(1));
    poll();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, std::nullopt);

    // Cleared so that the first result cannot pass for the second. This time the clock stands
    // still, and it is the finished writer that ends the wait.
    status.reset();
    pipe.writer->finish();
    start();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, std::nullopt);
}

class ImpactVerdict : public test_support::ServerFixture {};

// An answer or the loss of the sender ends the wait without any time passing; a sender that stays
// alive and silent ends it after 25 ms. The two silent endings give different verdicts, Unanswered
// and TimedOut.
TEST_F(ImpactVerdict, AnswerSilenceOrTimeout) {
    struct Case {
        const char* name;
        std::optional<bool> answer;  // given at once; none: the sender is dropped
        bool drop;
        Verdict verdict;
    };
    const Case cases[] = {
        {"keep", true, false, Verdict::Keep},
        {"cancel", false, false, Verdict::Cancel},
        {"dropped unanswered", std::nullopt, true, Verdict::Unanswered},
        {"no answer in time", std::nullopt, false, Verdict::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = make_verdict();
        // Kept in an optional so that a case can destroy the sender by itself. In the timeout case
        // it must live on, or the result would be Unanswered.
        std::optional<VerdictSender> held(std::move(sender));
        std::optional<Verdict> got;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                got = co_await receiver.wait(clock, clock.now() + std::chrono::milliseconds(25));
            },
            asio::detached);
        poll();
        EXPECT_FALSE(got);
        if (c.answer) held->send(*c.answer);
        if (c.drop) held.reset();
        poll();
        if (!c.answer && !c.drop) {
            EXPECT_FALSE(got);
            clock.advance(std::chrono::milliseconds(25));
            poll();
        }
        EXPECT_EQ(got, c.verdict);
    }
}

// The gate is shared by the sends of one test and lets them through one after another; in_flight
// counts the tickets still held.
class SendBundle : public test_support::ServerFixture {
protected:
    std::shared_ptr<test_support::FakeConnection> conn = std::make_shared<test_support::FakeConnection>(io.get_executor());
    std::shared_ptr<BundleGate> gate = std::make_shared<BundleGate>();
    std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();

    void store(const proto::Bundle& bundle) {
        with_lock(handle,
                  [&](ServerState& s) { s.bundles[bundle.name] = std::make_shared<const proto::Bundle>(bundle); });
    }
    // The ticket moves into the coroutine and lives as long as it does, so alive() falls back to 0
    // once every send has ended, whether or not it sent something.
    void send(const std::string& name) {
        asio::co_spawn(io, send_bundle(name, gate, InFlight::Ticket(in_flight), handle, conn), asio::detached);
        poll();
    }
};

TEST_F(SendBundle, ALargeBundleGoesOnItsOwnStreamOneAtATime) {
    auto big = proto::Bundle::make("maps", {"a.lua"}, {{"a.lua", std::string(900 * 1024, 'm')}});
    store(big);
    conn->message_stream().set_reading(true);
    // Both sends pass the same gate, so the second stream also proves that the first send gave the
    // gate back when it was done.
    send("maps");
    send("maps");
    auto streams = conn->uni_streams();
    ASSERT_EQ(streams.size(), 2u);
    auto frames = streams[0]->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(*proto::read_bundle(frames[0]), big);
    EXPECT_TRUE(streams[0]->finished);
    EXPECT_EQ(in_flight->alive(), 0u);
}

TEST_F(SendBundle, TheGateHoldsTheSecondUntilTheFirstIsTaken) {
    store(proto::Bundle::make("maps", {}, {{"a.lua", "x"}}));
    bool first_taken = false;
    // The test takes the gate itself and plays the first sender. The send below then waits with
    // its ticket alive and no stream opened, until release() hands the gate on.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { first_taken = co_await gate->acquire(); }, asio::detached);
    poll();
    EXPECT_TRUE(first_taken);
    send("maps");
    EXPECT_TRUE(conn->uni_streams().empty());
    EXPECT_EQ(in_flight->alive(), 1u);
    gate->release();
    poll();
    EXPECT_EQ(conn->uni_streams().size(), 1u);
    EXPECT_EQ(in_flight->alive(), 0u);
}

// Two ways to send nothing: a name that was not stored, and a closed gate although the bundle is
// there. Both must give their ticket back, or the count would stay above 0.
TEST_F(SendBundle, AMissingNameOrAClosedGateSendsNothing) {
    send("nothing");
    EXPECT_TRUE(conn->uni_streams().empty());
    gate->close();
    store(proto::Bundle::make("maps", {}, {}));
    send("maps");
    EXPECT_TRUE(conn->uni_streams().empty());
    EXPECT_EQ(in_flight->alive(), 0u);
}

}  // namespace
}  // namespace norv_net::server::session

#include "server/session/inputs.hpp"

namespace norv_net::server::session {
namespace {

class NextInput : public test_support::ServerFixture {
protected:
    std::shared_ptr<test_support::FakeConnection> conn = std::make_shared<test_support::FakeConnection>(io.get_executor());
    proto::Pipe pipe = proto::make_pipe();
    std::unique_ptr<proto::MessageQueue<proto::ClientMsg>> reader =
        proto::spawn_reader<proto::ClientMsg>(io.get_executor(), std::move(pipe.reader), proto::read_client_msg);
    DatagramQueue datagrams{conn};
    // The fixed seed gives the same choices between two ready inputs on every run.
    std::minstd_rand random{1};

    void say(const proto::ClientMsg& msg) {
        asio::co_spawn(io, [this, msg]() -> asio::awaitable<void> { (void)co_await proto::write_message(*pipe.writer, msg, quiet); },
                       asio::detached);
        poll();
    }
    // For tests where an input is already waiting: the coroutine refers to the local got, so it
    // has to finish within this poll.
    std::optional<Input> next() {
        std::optional<Input> got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await next_input(*reader, datagrams, random); },
                       asio::detached);
        poll();
        return got;
    }
};

// Index 0 of the input is a message from the reader and index 1 a datagram. The coroutine is
// spawned here instead of through next() because it must stay suspended over several polls, with
// got outliving it.
TEST_F(NextInput, WaitsForEitherInput) {
    std::optional<Input> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await next_input(*reader, datagrams, random); },
                   asio::detached);
    poll();
    EXPECT_FALSE(got);
    conn->receive(Bytes{std::byte{9}});
    poll();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), 1u);
    EXPECT_EQ(*std::get<1>(*got), Bytes{std::byte{9}});

    got.reset();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await next_input(*reader, datagrams, random); },
                   asio::detached);
    poll();
    say(proto::ClientMsg::Away{});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), 0u);
    EXPECT_EQ(**std::get<0>(*got), proto::ClientMsg{proto::ClientMsg::Away{}});
}

TEST_F(NextInput, NeitherInputStarvesTheOther) {
    // With forty of each put in and forty taken out, a choice that always preferred one side would
    // give 40 and 0. The bound of 5 leaves room for the random choice.
    for (int i = 0; i < 40; ++i) {
        say(proto::ClientMsg::Away{});
        conn->receive(Bytes{std::byte{1}});
    }
    poll();
    int messages = 0, datagram_items = 0;
    for (int i = 0; i < 40; ++i) {
        auto got = next();
        ASSERT_TRUE(got);
        (got->index() == 0 ? messages : datagram_items)++;
    }
    EXPECT_GT(messages, 5);
    EXPECT_GT(datagram_items, 5);
}

// The messages come from a pipe that knows nothing of conn, so a closed connection is seen through
// the datagram side, as a result that is not ok.
TEST_F(NextInput, TheConnectionsFailureComesThroughTheDatagrams) {
    conn->close(0, "bye");
    auto got = next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), 1u);
    EXPECT_FALSE(std::get<1>(*got).ok());
}

}  // namespace
}  // namespace norv_net::server::session

namespace norv_net::server::session {
namespace {

// The stop drops what is held back instead of flushing it: even past the 2 s, neither notice nor
// event appears. The queue is closed as well, so a later send returns false.
TEST_F(Pump, StoppedDuringTheHoldBackItWritesNothingMore) {
    OutboundSender sender = outbound.sender;
    auto stop = start("hello", welcome_chat(), true);
    at(std::chrono::milliseconds(100));
    stop.stop();
    poll();
    at(std::chrono::seconds(2));
    EXPECT_TRUE(tags().empty());
    EXPECT_FALSE(sender.send(proto::ServerMsg{proto::ServerMsg::Left{1}}));
}

}  // namespace
}  // namespace norv_net::server::session
