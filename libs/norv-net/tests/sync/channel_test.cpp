/*
 * Exercises a queue with a cost budget, where push answers at once with Queued, Full or Closed,
 * and coroutines wait in next for an item or in room for space. Taking an item gives its cost
 * back, which is what lets a waiting producer go on. Closing lets the consumer drain what is
 * queued before it sees the end, while discarding throws the queue away. Most tests step an
 * io_context by hand to fix the order of events; one runs the consumer on a second thread.
 */
#include "sync/channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace norv_net::sync {
namespace {

using test_support::run_until_done;
using Pushed = Channel<std::string>::Pushed;

TEST(Channel, RefusesWhatWouldPassTheBudgetWithoutWaiting) {
    Channel<std::string> channel(10);
    EXPECT_EQ(channel.push("abcdef", 6), Pushed::Queued);
    // 6 + 5 would be 11, over the budget of 10. The refused item adds no cost, so the next one
    // still fits: 6 + 4 is exactly 10.
    EXPECT_EQ(channel.push("abcde", 5), Pushed::Full);
    EXPECT_EQ(channel.push("abcd", 4), Pushed::Queued);
    EXPECT_EQ(channel.queued_cost(), 10u);
    // An item of cost 0 is accepted even with the budget used up.
    EXPECT_EQ(channel.push("", 0), Pushed::Queued);
    EXPECT_EQ(channel.try_next(), "abcdef");
    EXPECT_EQ(channel.queued_cost(), 4u);
    // Taking the first item left a cost of 4, so 6 more fills the budget to 10 again.
    EXPECT_EQ(channel.push("abcdef", 6), Pushed::Queued);
}

TEST(Channel, TheConsumerGetsWhatCameBeforeCloseThenTheEnd) {
    asio::io_context io;
    Channel<std::string> channel;
    std::vector<std::string> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await channel.next())
                got.push_back(*item);
            got.push_back("end");
        },
        asio::detached);
    // Lets the consumer reach its wait on the empty channel before the first push.
    io.poll();
    EXPECT_EQ(channel.push("a"), Pushed::Queued);
    EXPECT_EQ(channel.push("b"), Pushed::Queued);
    channel.close();
    EXPECT_EQ(channel.push("c"), Pushed::Closed);
    // A context that has stopped returns from run at once, so it is restarted first.
    io.restart();
    io.run();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "end"}));
}

// Each item comes only after the consumer took the one before, so each one
// must wake it, whether it is parked already or about to be.
TEST(Channel, AWaitingConsumerIsWokenByEachPushFromAnotherThread) {
    asio::io_context io;
    Channel<int> channel;
    // Written on the consumer's thread and read on this one. It starts at 0 and the items at 1, so
    // no item looks taken before it is.
    std::atomic<int> taken = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await channel.next())
                taken = *item;
        },
        asio::detached);
    std::thread consumer([&] { io.run(); });
    for (int i = 1; i <= 500; ++i) {
        EXPECT_EQ(channel.push(i), Channel<int>::Pushed::Queued);
        // The time limit turns a lost wake-up into a failure instead of a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (taken != i && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // Leaves the loop without returning from the test, since the channel must still be closed
        // and the thread joined; destroying a joinable std::thread ends the process.
        if (taken != i) {
            ADD_FAILURE() << "item " << i << " was not taken";
            break;
        }
    }
    // Closing ends the consumer's loop, which leaves the context without work and lets the thread
    // finish.
    channel.close();
    consumer.join();
}

TEST(Channel, AProducerWaitsForRoomUntilTheConsumerTakesOrLetsGo) {
    asio::io_context io;
    Channel<int> channel(2);
    // A single item of cost 2 uses the whole budget, so the producer below has to wait.
    EXPECT_EQ(channel.push(1, 2), Channel<int>::Pushed::Queued);
    bool room = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await channel.room();
            room = true;
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(room);
    EXPECT_EQ(run_until_done(io, channel.next()), 1);
    io.restart();
    io.poll();
    EXPECT_TRUE(room);

    EXPECT_EQ(channel.push(2, 2), Channel<int>::Pushed::Queued);
    // Drops the queued item and also closes the channel: the wait for room ends although nobody
    // took anything, and the later push gets Closed.
    channel.discard();
    run_until_done(io, channel.room());
    EXPECT_EQ(channel.size(), 0u);
    EXPECT_EQ(channel.push(3), Channel<int>::Pushed::Closed);
}

}  // namespace
}  // namespace norv_net::sync
