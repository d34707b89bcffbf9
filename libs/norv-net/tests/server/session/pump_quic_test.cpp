// The outbound pump and the refusal over real QUIC on loopback, with the
// project's own client side of the message stream.

#include <gtest/gtest.h>

#include "proto/client_stream.hpp"
#include "proto/frame.hpp"
#include "proto/read_client_msg.hpp"
#include "quic/message_stream.hpp"
#include "quic_loop.hpp"
#include "server/session/pump.hpp"
#include "server/session/quic_connection.hpp"

namespace norv_net::server::session {
namespace {

using proto::ClientMsg;
using proto::ServerMsg;

// The game's side: its message stream, its reader, and the server's view of the connection.
struct Joined {
    // Two tests move the receiving half into a reader; the third leaves it here unread, which is
    // what holds the server back.
    quic::Halves game;
    // Empty until a test starts the reader, so that a test can also play a game that does not
    // read.
    std::unique_ptr<proto::MessageQueue<ServerMsg>> heard;
    ConnectionHandle server_side;
    MessageStream stream;
};

// Connects a pair over loopback, opens the game's stream, has the server accept it and then runs
// the body. The body is awaited, so the connections and the Joined it refers to outlive it.
template <class Body>
void with_game(Body body) {
    asio::io_context io;
    test_support::LoopPair loop(io);
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto pair = co_await loop.connect();
        EXPECT_TRUE(pair.ok());
        // A coroutine cannot use gtest's ASSERT macros, which return with a plain return, so a
        // check is followed by its own way out.
        if (!pair) co_return;
        auto opened = co_await pair->client.open_bi();
        if (!opened) co_return;
        Joined j;
        j.game = quic::split(std::move(*opened));
        // Something must be written before the server accepts: in QUIC, opening a stream sends
        // nothing, and the peer learns of it only from its first frame.
        ClientMsg hello = ClientMsg::Hello{"ada", std::string(64, 'a'), 11};
        const LogSink quiet = [](std::string) {};
        (void)co_await proto::write_message(*j.game.send, hello, quiet);
        j.server_side = over_quic(pair->server);
        auto stream = co_await j.server_side->accept_stream();
        EXPECT_TRUE(stream.ok());
        if (!stream) co_return;
        j.stream = std::move(*stream);
        co_await body(j, pair->client);
    }());
}

TEST(PumpOverQuic, WritesInOrderAndSkipsAMessageOverTheLimit) {
    with_game([](Joined& j, quic::Connection&) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        j.heard = proto::spawn_reader(executor, std::move(j.game.recv));
        std::vector<std::string> log;
        auto outbound = make_outbound(j.server_side, [&](std::string line) { log.push_back(line); });
        OutboundSender sender = std::move(outbound.sender);
        ServerMsg chat{ServerMsg::Event{"chat:add", {}}};
        // The notice and the chat event given here are written before anything from the queue,
        // although the queue is filled before the pump starts.
        PumpInputs in{std::move(outbound.receiver), std::move(j.stream.send), "update", chat, false};
        sender.send(ServerMsg{ServerMsg::Left{1}});
        // The text alone is as long as a whole message may be, so with what surrounds it the
        // message is over the limit. It is skipped with one line, and the stream goes on.
        sender.send(ServerMsg{ServerMsg::Notice{std::string(proto::FrameLimit::message, 'x')}});
        sender.send(ServerMsg{ServerMsg::Left{2}});
        // Gives up the last sender. The pump ends when the queue is empty and no sender is left,
        // and without this the co_await below would not return.
        sender = OutboundSender();
        co_await pump(std::move(in), steady_clock(), [&](std::string line) { log.push_back(line); });

        std::vector<ServerMsg> got;
        // Two opening messages and the two that fit; the one over the limit must not show up
        // between them.
        for (int i = 0; i < 4; ++i) {
            auto item = co_await j.heard->next();
            EXPECT_TRUE(item.ok() && *item);
            if (!item || !*item) break;
            got.push_back(**item);
        }
        EXPECT_EQ(got, (std::vector<ServerMsg>{ServerMsg::Notice{"update"}, chat, ServerMsg::Left{1},
                                               ServerMsg::Left{2}}));
        EXPECT_EQ(log.size(), 1u);
    });
}

TEST(PumpOverQuic, ARefusalReachesTheGameAndClosesWithCodeOne) {
    with_game([](Joined& j, quic::Connection& game) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // The game is already reading when the refusal goes out, as a real one would be.
        j.heard = proto::spawn_reader(executor, std::move(j.game.recv));
        const LogSink quiet = [](std::string) {};
        co_await refuse("the server is full", j.server_side, std::move(j.stream.send), steady_clock(), quiet);
        // The refusal must arrive as a message before the connection is closed, so the game gets
        // the reason both ways.
        auto item = co_await j.heard->next();
        EXPECT_TRUE(item.ok() && *item);
        if (item && *item) {
            EXPECT_EQ(**item, ServerMsg{ServerMsg::Refused{"the server is full"}});
        }
        auto closed = co_await game.closed();
        EXPECT_EQ(closed.code, 1u);
        EXPECT_EQ(closed.reason, "the server is full");
        EXPECT_TRUE(closed.by_peer);
    });
}

// A game that keeps its connection open and never reads: flow control holds
// the pump, the queue grows past the budget, and the game is closed with code 3.
TEST(PumpOverQuic, AGameThatNeverReadsIsClosedWhenItFallsBehind) {
    with_game([](Joined& j, quic::Connection& game) -> asio::awaitable<void> {
        std::vector<std::string> log;
        auto outbound = make_outbound(j.server_side, [&](std::string line) { log.push_back(line); });
        // A copy, so the outbound keeps a sender of its own and the queue stays open throughout.
        OutboundSender sender = outbound.sender;
        PumpInputs in{std::move(outbound.receiver), std::move(j.stream.send), {}, {}, false};
        auto executor = co_await asio::this_coro::executor;
        // Runs beside the test, because a pump held by flow control would not return to an await
        // here.
        asio::co_spawn(executor, pump(std::move(in), steady_clock(), [](std::string) {}), asio::detached);
        // Encoded into one Outgoing of 256 KiB and sent again and again, so the queue grows fast.
        Outgoing big(ServerMsg{ServerMsg::Notice{std::string(256 * 1024, 'x')}});
        int sent = 0;
        // send gives false once the game has been closed for falling behind. The bound of 1,000,
        // about 250 MiB, only keeps a test that fails from running on.
        while (sender.send(big) && sent < 1000) {
            ++sent;
            // Lets the pump and the connection run, as they share this thread.
            co_await test_support::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_LT(sent, 1000);
        auto closed = co_await game.closed();
        EXPECT_EQ(closed.code, 3u);
        EXPECT_EQ(closed.reason, "kicked: the game fell too far behind");
        // The line comes from the outbound's log, as the pump's own is thrown away here.
        EXPECT_EQ(log.size(), 1u);
    });
}

}  // namespace
}  // namespace norv_net::server::session
