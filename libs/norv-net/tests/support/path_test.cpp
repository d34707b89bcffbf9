#include "path.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <algorithm>
#include <vector>

#include "quic_loop.hpp"
#include "test_clock.hpp"

namespace norv_net::test_support {
namespace {

using namespace std::chrono_literals;

// A path on a test clock whose deliveries are written down with the time they came.
struct Rig {
    explicit Rig(PathSpec spec)
        : path(io.get_executor(), clock, spec, [this](const UdpAddress&, ByteView packets, std::size_t) {
              arrivals.push_back({clock.now(), packets.size()});
          }) {}

    void offer(std::size_t bytes) {
        const Bytes packet(bytes, std::byte{1});
        path.send(UdpAddress{}, packet, packet.size());
    }
    void advance(Clock::duration by) {
        clock.advance(by);
        io.poll();
        io.restart();
    }

    struct Arrival {
        Clock::time_point at;
        std::size_t bytes;
    };
    asio::io_context io;
    TestClock clock;
    std::vector<Arrival> arrivals;
    Path path;
};

TEST(Path, BottleneckCarriesItsRateAndDropsAtTheTailOfItsQueue) {
    Rig rig({.rate_bits = 10e6, .queue_bytes = 64 * 1024});
    // 1,200-byte packets at 12 Mbit/s for 10 s.
    for (int i = 0; i < 12'500; ++i) {
        rig.offer(1200);
        rig.advance(800us);
    }
    std::uint64_t bytes = 0;
    for (const auto& a : rig.arrivals)
        if (a.at <= TestClock::kStart + 10s) bytes += a.bytes;
    const double mbits = double(bytes) * 8 / 10 / 1e6;
    EXPECT_GE(mbits, 9.5);
    EXPECT_LE(mbits, 10.0);
    EXPECT_GT(rig.path.counts().queue_full, 0u);
    // The queue never holds more than it may: the last packet in waited at most 64 KiB at 10 Mbit/s.
    rig.advance(1s);
    EXPECT_EQ(rig.path.counts().delivered + rig.path.counts().queue_full, 12'500u);
}

TEST(Path, DelaysEachPacketByTheOneWayDelay) {
    Rig rig({.delay = 25ms});
    rig.offer(100);
    rig.advance(24'999us);
    EXPECT_TRUE(rig.arrivals.empty());
    rig.advance(1us);
    ASSERT_EQ(rig.arrivals.size(), 1u);
    EXPECT_EQ(rig.arrivals[0].at, TestClock::kStart + 25ms);
}

TEST(Path, LosesTheSeededShare) {
    struct Case {
        const char* name;
        PathSpec spec;
        double mean_run_min, mean_run_max;
    };
    const Case cases[] = {
        {"random", {.loss = 0.01}, 1.0, 1.1},
        {"in bursts", {.burst_loss = 0.01, .burst_run = 3}, 2.5, 3.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.spec);
        std::uint64_t runs = 0;
        std::uint64_t lost_before = 0;
        bool in_run = false;
        for (int i = 0; i < 100'000; ++i) {
            rig.offer(100);
            const bool lost = rig.path.counts().lost > lost_before;
            lost_before = rig.path.counts().lost;
            if (lost && !in_run) ++runs;
            in_run = lost;
        }
        const double share = double(rig.path.counts().lost) / 100'000;
        EXPECT_NEAR(share, 0.01, 0.002);
        ASSERT_GT(runs, 0u);
        const double mean_run = double(rig.path.counts().lost) / double(runs);
        EXPECT_GE(mean_run, c.mean_run_min);
        EXPECT_LE(mean_run, c.mean_run_max);
    }
}

// The least time a datagram echoed at once takes to come back over real QUIC on loopback, through paths of
// this one-way delay.
Clock::duration least_round_trip(std::chrono::microseconds delay) {
    asio::io_context io;
    auto identity = tls::server_config(std::nullopt, false);
    LoopEndpoint server(io, identity->config);
    LoopEndpoint client(io, std::nullopt);
    server.set_path({.delay = delay});
    client.set_path({.delay = delay});
    auto config = tls::game_client_config(std::nullopt);
    std::vector<Clock::duration> round_trips;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto c = co_await client.endpoint().connect(*config, server.address());
        auto s = co_await accept_open(server.endpoint());
        if (!c || !s) co_return;
        // Named first: g++ 12 destroys a temporary twice when it shares an expression with a co_await.
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [s = *s]() mutable -> asio::awaitable<void> {
                for (;;) {
                    auto d = co_await s.read_datagram();
                    if (!d) co_return;
                    (void)s.send_datagram(*d);
                }
            },
            asio::detached);
        for (int i = 0; i < 50; ++i) {
            const Bytes ping(100, std::byte{1});
            const auto sent = std::chrono::steady_clock::now();
            (void)c->send_datagram(ping);
            if (!(co_await c->read_datagram())) break;
            round_trips.push_back(std::chrono::steady_clock::now() - sent);
        }
        c->close(0, "bye");
        co_await sleep_for(50ms);
    }());
    EXPECT_EQ(round_trips.size(), 50u);
    return round_trips.empty() ? Clock::duration::max() : *std::min_element(round_trips.begin(), round_trips.end());
}

// What the machine itself takes (sanitizers, waking up for each delayed packet) is there with the shorter delay
// too, and cancels out. A busy host can still spoil one measurement; a delay missed or taken twice spoils all.
TEST(Path, TheDelayShowsInTheRoundTrip) {
    Clock::duration added{};
    for (int attempt = 0; attempt < 3; ++attempt) {
        added = least_round_trip(25ms) - least_round_trip(5ms);
        if (added >= 39ms && added <= 41ms) break;
    }
    EXPECT_GE(added, 39ms);
    EXPECT_LE(added, 41ms);
}

}  // namespace
}  // namespace norv_net::test_support
