/*
 * Plays both ends of one QUIC message stream over a loopback pair inside a single coroutine. The
 * client opens the stream, hands its receiving half to a spawned reader and writes a hello; the
 * server accepts the stream, reads the hello and answers with raw frames. The reader's queue must
 * then give the parsed messages in order, then one end or error, and after that only the end.
 */
#include "proto/client_stream.hpp"

#include <gtest/gtest.h>

#include "proto/frame.hpp"
#include "proto/read_client_msg.hpp"
#include "quic/message_stream.hpp"
#include "quic_loop.hpp"

namespace norv_net {
namespace {

using proto::ClientMsg;
using proto::FrameLimit;
using proto::ServerMsg;

// The game opens its message stream, says hello, and reads what the server answers.
TEST(ClientStream, MessagesInOrderThenTheEndOrTheFirstError) {
    struct Case {
        const char* name;
        std::vector<std::string> bodies;  // what the server writes, in frames
        bool finish;                      // then the end of the stream
        std::vector<ServerMsg> messages;  // what the game reads
        std::optional<NetError::Kind> error;
    };
    // In the second case a good message follows the bad body and must not be read: the first error
    // closes the queue.
    const Case cases[] = {
        {"messages then the end",
         {R"({"t":"challenge","nonce":"00"})", R"({"t":"ping","from":1,"nonce":2})",
          R"({"t":"refused","reason":"no"})"},
         true,
         {ServerMsg::Challenge{"00", std::nullopt}, ServerMsg::Ping{1, 2}, ServerMsg::Refused{"no"}},
         std::nullopt},
        {"a body that is no message",
         {R"({"t":"ping","from":1,"nonce":2})", R"({"t":"nothing"})", R"({"t":"refused","reason":"no"})"},
         true,
         {ServerMsg::Ping{1, 2}},
         NetError::Kind::Message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        test_support::LoopPair loop(io);
        // The coroutine uses the lambda's captures, so the lambda must live until it ends. It
        // does, being a temporary of the same full expression as run_until_done.
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto pair = co_await loop.connect();
            // ASSERT macros contain a plain return, which a coroutine does not allow, so each
            // check is an EXPECT followed by co_return where going on makes no sense.
            EXPECT_TRUE(pair.ok());
            if (!pair) co_return;
            auto opened = co_await pair->client.open_bi();
            EXPECT_TRUE(opened.ok());
            if (!opened) co_return;
            quic::Halves mine = quic::split(std::move(*opened));
            auto executor = co_await asio::this_coro::executor;
            auto queue = proto::spawn_reader(executor, std::move(mine.recv));
            ClientMsg hello = ClientMsg::Hello{"ada", std::string(64, 'a'), 11};
            const LogSink quiet = [](std::string) {};
            // This must come before accept_stream: in QUIC the peer learns of a new stream from
            // the first frame sent on it.
            auto said = co_await proto::write_message(*mine.send, hello, quiet);
            EXPECT_TRUE(said.ok());

            auto accepted = co_await pair->server.accept_stream();
            EXPECT_TRUE(accepted.ok());
            if (!accepted) co_return;
            quic::Halves theirs = quic::split(std::move(*accepted));
            auto heard =
                co_await proto::read_message<ClientMsg>(*theirs.recv, FrameLimit::hello, proto::read_client_msg);
            EXPECT_TRUE(heard.ok() && *heard);
            if (heard && *heard) {
                EXPECT_EQ(**heard, hello);
            }
            // Written as raw frames, so a body that is no valid message can be sent too.
            for (const std::string& body : c.bodies) {
                auto wrote = co_await proto::write_frame(*theirs.send, body);
                EXPECT_TRUE(wrote.ok());
            }
            if (c.finish) {
                auto done = co_await theirs.send->finish_and_wait();
                EXPECT_TRUE(done.ok());
            }

            for (const ServerMsg& expected : c.messages) {
                auto item = co_await queue->next();
                EXPECT_TRUE(item.ok() && *item);
                if (item && *item) {
                    EXPECT_EQ(**item, expected);
                }
            }
            // Each item has three forms: an error, a message, or success with nothing in it, which
            // is the end.
            auto last = co_await queue->next();
            if (c.error) {
                EXPECT_FALSE(last.ok());
                if (!last) {
                    EXPECT_EQ(last.error().kind, *c.error);
                }
            } else {
                EXPECT_TRUE(last.ok() && !*last);
            }
            auto after = co_await queue->next();
            EXPECT_TRUE(after.ok() && !*after);  // nothing follows the end or the error
        }());
    }
}

}  // namespace
}  // namespace norv_net
