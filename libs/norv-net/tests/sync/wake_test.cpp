#include "sync/wake.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "loopback.hpp"
#include "test_clock.hpp"

namespace norv_net::sync {
namespace {

using namespace std::chrono_literals;
using test_support::run_until_done;

TEST(Wake, KeepsOneNoticeGivenWhileNobodyWaits) {
    asio::io_context io;
    Wake wake;
    wake.notify();
    wake.notify();
    test_support::TestClock clock;
    EXPECT_TRUE(run_until_done(io, wait_until(wake, clock, clock.now() + 10s)));
    // Both notices came before the first wait: only one is kept, and the deadline ends the second wait.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            clock.advance(10s);
        },
        asio::detached);
    EXPECT_FALSE(run_until_done(io, wait_until(wake, clock, clock.now() + 10s)));
}

TEST(Wake, WakesEveryWaiterOfOneExecutor) {
    asio::io_context io;
    Wake wake;
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await wake.wait();
                ++woken;
            },
            asio::detached);
    }
    io.run_for(10ms);
    EXPECT_EQ(woken, 0);
    wake.notify();
    io.restart();
    io.run();
    EXPECT_EQ(woken, 3);
}

// A consumer on a pool checks a counter under the lock and then waits; the
// producer on another thread bumps it and notifies. A lost wake-up hangs.
TEST(Wake, MissesNoChangeMadeFromAnotherThread) {
    asio::thread_pool pool(2);
    Wake wake;
    std::mutex lock;
    int produced = 0;
    constexpr int kRounds = 2000;
    std::promise<int> seen;
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            int last = 0;
            while (last < kRounds) {
                {
                    std::lock_guard guard(lock);
                    last = produced;
                }
                if (last < kRounds) co_await wake.wait();
            }
            seen.set_value(last);
        },
        asio::detached);
    std::thread producer([&] {
        for (int i = 0; i < kRounds; ++i) {
            {
                std::lock_guard guard(lock);
                ++produced;
            }
            wake.notify();
        }
    });
    auto result = seen.get_future();
    producer.join();
    if (result.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the consumer missed a wake-up";
        wake.notify();
    }
    pool.join();
    EXPECT_EQ(result.get(), kRounds);
}

// The other side of an `||` group ends first: the wait it gave up leaves the
// wake, so the next notice is kept for the next wait instead of going to it.
TEST(Wake, AWaitGivenUpLeavesTheWake) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Wake wake;
    Wake other;
    other.notify();
    run_until_done(io, [&]() -> asio::awaitable<void> { co_await (wake.wait() || other.wait()); }());
    wake.notify();
    bool woken = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await wake.wait();
            woken = true;
        },
        asio::detached);
    io.restart();
    io.poll();
    EXPECT_TRUE(woken);
}

// A context destroyed while coroutines wait frees their frames, and a notice
// after that finds nobody left to wake.
TEST(Wake, AContextThatGoesFreesItsWaiters) {
    Wake wake;
    auto held = std::make_shared<int>(0);
    {
        asio::io_context io;
        for (int i = 0; i < 2; ++i) {
            asio::co_spawn(
                io,
                [&wake, held]() -> asio::awaitable<void> {
                    co_await wake.wait();
                    ++*held;
                },
                asio::detached);
        }
        io.run_for(10ms);
        EXPECT_EQ(held.use_count(), 3);
    }
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
    wake.notify();
}

// The first wait is woken after its deadline has passed but before its timer's
// call has run. That call is then stale: it must not wake the next wait, nor
// reach a wake that may have gone with the first waiter.
TEST(Wake, AWaitWokenAsItsDeadlineCameLeavesNoNoticeBehind) {
    asio::io_context io;
    Wake wake;
    std::optional<bool> first, second;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            first = co_await wait_until(wake, steady_clock(), steady_clock().now() + 20ms);
            second = co_await wait_until(wake, steady_clock(), steady_clock().now() + 30ms);
        },
        asio::detached);
    io.poll();
    // A machine that stalled this thread past the deadline already ran the first wait out, and the notice
    // below would be the second wait's own.
    if (first) GTEST_SKIP() << "the first wait ended before its deadline could pass unseen";
    std::this_thread::sleep_for(30ms);
    wake.notify();
    io.run_for(5s);  // returns when the second wait has ended
    EXPECT_EQ(second, false);
}

}  // namespace
}  // namespace norv_net::sync
