/*
 * Runs frames over real QUIC streams between a connected client and server, and checks what the
 * reading and the writing side each report. Each test body is a coroutine that gets both
 * connections from the fixture, opens a stream on the client, accepts it on the server and splits
 * each end into a send and a receive half. One test covers size limits and a clean end of stream,
 * the other a stream whose reader has gone.
 */
#include "quic/message_stream.hpp"

#include <gtest/gtest.h>

#include "proto/frame.hpp"
#include "proto/limits.hpp"
#include "quic_loop.hpp"
#include "security/tls.hpp"

namespace norv_net {
namespace {

using namespace std::chrono_literals;
using proto::FrameLimit;

// The quotes sit at index 0 and size - 2, so the last byte stays a space: size 5 gives a quote,
// two spaces, a quote and a space. The size must be at least 2, or the index wraps around.
std::string body_of(std::size_t size) {
    std::string body(size, ' ');
    body.front() = '"';
    body[size - 2] = '"';
    return body;
}

class MessageStreamTest : public ::testing::Test {
protected:
    void connect_and(std::function<asio::awaitable<void>(quic::Connection client, quic::Connection server)> body) {
        EXPECT_TRUE(test_support::run_connected(io_, body));
    }

    asio::io_context io_;
};

TEST_F(MessageStreamTest, FramesBothWaysUpToTheLimits) {
    connect_and([](quic::Connection client, quic::Connection server) -> asio::awaitable<void> {
        auto opened = co_await client.open_bi();
        EXPECT_TRUE(opened.ok());
        // A coroutine cannot use the ASSERT macros, which return plainly, so a failed step is
        // recorded with EXPECT and left with co_return.
        if (!opened) co_return;
        quic::Halves mine = quic::split(std::move(*opened));
        const std::string message = body_of(FrameLimit::message);
        const std::string bundle = body_of(FrameLimit::bundle);
        auto executor = co_await asio::this_coro::executor;
        // The writer runs beside the reads below, so a write that must wait for the reader cannot
        // hold up the test. It borrows the halves and the message from this coroutine's frame.
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                auto wrote = co_await proto::write_frame(*mine.send, message);
                EXPECT_TRUE(wrote.ok());
                // One byte over still writes successfully: the limit is enforced by the reader,
                // with the limit it passes.
                wrote = co_await proto::write_frame(*mine.send, body_of(FrameLimit::message + 1));
                EXPECT_TRUE(wrote.ok());
            },
            asio::detached);

        auto accepted = co_await server.accept_stream();
        EXPECT_TRUE(accepted.ok());
        if (!accepted) co_return;
        quic::Halves theirs = quic::split(std::move(*accepted));
        auto first = co_await proto::read_frame(*theirs.recv, FrameLimit::message);
        // Two layers: the result tells failure from success, and an empty value inside a success
        // means the stream ended.
        EXPECT_TRUE(first.ok() && *first);
        if (first && *first) {
            EXPECT_EQ(text_of(**first), message);
        }
        auto over = co_await proto::read_frame(*theirs.recv, FrameLimit::message);
        EXPECT_FALSE(over.ok());
        if (!over) {
            EXPECT_EQ(over.error(), NetError::protocol("a message of 1048577 bytes"));
        }

        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                auto wrote = co_await proto::write_frame(*theirs.send, bundle);
                EXPECT_TRUE(wrote.ok());
                auto done = co_await theirs.send->finish_and_wait();
                EXPECT_TRUE(done.ok());
            },
            asio::detached);
        auto back = co_await proto::read_frame(*mine.recv, FrameLimit::bundle);
        EXPECT_TRUE(back.ok() && *back);
        if (back && *back) {
            EXPECT_EQ((*back)->size(), bundle.size());
        }
        auto end = co_await proto::read_frame(*mine.recv, FrameLimit::bundle);
        EXPECT_TRUE(end.ok() && !*end);
    });
}

TEST_F(MessageStreamTest, AFailedWriteResetsTheStreamForGood) {
    connect_and([](quic::Connection client, quic::Connection server) -> asio::awaitable<void> {
        auto opened = co_await client.open_uni();
        EXPECT_TRUE(opened.ok());
        if (!opened) co_return;
        quic::Halves mine = quic::split(std::move(*opened));
        EXPECT_FALSE(mine.recv);
        auto wrote = co_await proto::write_frame(*mine.send, "1");
        EXPECT_TRUE(wrote.ok());

        auto accepted = co_await server.accept_stream();
        EXPECT_TRUE(accepted.ok());
        if (!accepted) co_return;
        {
            quic::Halves theirs = quic::split(std::move(*accepted));
            auto first = co_await proto::read_frame(*theirs.recv, FrameLimit::message);
            EXPECT_TRUE(first.ok() && *first);
        }  // the reader goes away: the peer is asked to stop

        // Starts as a success so that the loop is entered. The stop request takes time to arrive
        // and early writes may still succeed, hence up to 200 tries 5 ms apart, about a second.
        NetResult<void> failed = NetResult<void>{};
        for (int i = 0; i < 200 && failed; ++i) {
            failed = co_await proto::write_frame(*mine.send, "2");
            if (failed) co_await test_support::sleep_for(5ms);
        }
        EXPECT_FALSE(failed.ok());
        if (!failed) {
            EXPECT_EQ(failed.error().kind, NetError::Kind::Io);
        }
        auto again = co_await proto::write_frame(*mine.send, "3");
        EXPECT_FALSE(again.ok());
        if (!again) {
            EXPECT_EQ(again.error(), NetError::io("the stream was reset after a failed write"));
        }
    });
}

}  // namespace
}  // namespace norv_net
