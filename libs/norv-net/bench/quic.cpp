// Loopback figures of the QUIC layer: datagram delivery beside raw UDP sends, handshakes, and the congestion
// controllers under random loss.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <future>
#include <thread>
#include <cstdlib>

#include "quic_loop.hpp"
#include "quic/endpoint.hpp"
#include "security/tls.hpp"

namespace norv_net {
namespace {

using namespace std::chrono_literals;
using test_support::LoopEndpoint;
using test_support::sleep_for;
using Clock = std::chrono::steady_clock;

struct Pair {
    quic::Connection client;
    quic::Connection server;
};

asio::awaitable<std::optional<Pair>> connect_pair(LoopEndpoint& client, LoopEndpoint& server,
                                                  const tls::ClientConfig& config) {
    auto c = co_await client.endpoint().connect(config, server.address());
    if (!c) co_return std::nullopt;
    auto s = co_await test_support::accept_open(server.endpoint());
    if (!s) co_return std::nullopt;
    co_return Pair{*c, *s};
}

tls::ServerIdentity identity_with(tls::Congestion congestion) {
    auto made = tls::server_config(std::nullopt, false);
    made->config.transport.congestion = congestion;
    return std::move(*made);
}

constexpr std::size_t kDatagram = 200;

// Arg 0 sends through the plain path of the shared socket (one system call a packet), arg 1 through the tuned
// one, where the packets of one flush leave in one segmentation-offload call.
void BM_DatagramsServerToClient(benchmark::State& state) {
    const bool tuned = state.range(0) != 0;
    state.SetLabel(tuned ? "tuned" : "plain");
    ::setenv("TAVO_PLAIN_UDP", tuned ? "0" : "1", 1);
    asio::io_context io;
    auto identity = identity_with(tls::Congestion::Bbr);
    LoopEndpoint server(io, identity.config);
    LoopEndpoint client(io, std::nullopt);
    auto config = tls::game_client_config(std::nullopt);
    std::optional<Pair> pair;
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> { pair = co_await connect_pair(client, server, *config); }());
    if (!pair) {
        state.SkipWithError("no connection");
        return;
    }
    const Bytes datagram(kDatagram, std::byte{1});
    constexpr std::size_t kBatch = 20000;
    std::uint64_t delivered = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (co_await pair->client.read_datagram())
                ++delivered;
        },
        asio::detached);
    for (auto _ : state) {
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            const std::uint64_t target = delivered + kBatch;
            for (std::size_t sent = 0; sent < kBatch;) {
                while (sent < kBatch && pair->server.datagram_send_space() >= kDatagram) {
                    (void)pair->server.send_datagram(datagram);
                    ++sent;
                }
                co_await asio::post(executor, asio::use_awaitable);
            }
            // Loopback may still drop a datagram: stop when nothing more comes.
            for (std::uint64_t seen = 0; delivered < target && seen != delivered;) {
                seen = delivered;
                co_await sleep_for(20ms);
            }
        }());
    }
    state.counters["datagrams/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
    state.counters["packets/call"] = double(server.sent_packets()) / double(std::max<std::uint64_t>(1, server.send_calls()));
    ::unsetenv("TAVO_PLAIN_UDP");
}
BENCHMARK(BM_DatagramsServerToClient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The server's side alone: the server endpoint on a thread of its own sends datagrams to a client on this
// thread, and the figure is the server thread's CPU time per delivered datagram. Arg 0 is the plain path, arg 1
// the tuned one.
void BM_ServerSendCost(benchmark::State& state) {
    const bool tuned = state.range(0) != 0;
    state.SetLabel(tuned ? "tuned" : "plain");
    ::setenv("TAVO_PLAIN_UDP", tuned ? "0" : "1", 1);
    asio::io_context server_io;
    asio::io_context client_io;
    auto identity = identity_with(tls::Congestion::Bbr);
    std::optional<LoopEndpoint> server(std::in_place, server_io, identity.config);
    LoopEndpoint client(client_io, std::nullopt);
    ::unsetenv("TAVO_PLAIN_UDP");
    auto config = tls::game_client_config(std::nullopt);
    std::promise<std::optional<quic::Connection>> accepted;
    asio::co_spawn(
        server_io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await test_support::accept_open(server->endpoint());
            accepted.set_value(s ? std::optional(*s) : std::nullopt);
        },
        asio::detached);
    auto keep = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });
    clockid_t server_clock{};
    pthread_getcpuclockid(server_thread.native_handle(), &server_clock);
    auto thread_cpu = [&] {
        timespec ts{};
        clock_gettime(server_clock, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    };
    std::optional<quic::Connection> game;
    test_support::run_until_done(client_io, [&]() -> asio::awaitable<void> {
        auto c = co_await client.endpoint().connect(*config, server->address());
        if (c) game = *c;
    }());
    auto on_server = accepted.get_future().get();
    if (!game || !on_server) {
        state.SkipWithError("no connection");
    } else {
        const Bytes datagram(kDatagram, std::byte{1});
        constexpr std::size_t kBatch = 20000;
        std::uint64_t delivered = 0;
        double cpu = 0;
        asio::co_spawn(
            client_io,
            [&]() -> asio::awaitable<void> {
                while (co_await game->read_datagram())
                    ++delivered;
            },
            asio::detached);
        for (auto _ : state) {
            double before = thread_cpu();
            asio::co_spawn(
                server_io,
                [&, c = *on_server]() mutable -> asio::awaitable<void> {
                    // Without spinning while the send buffer is full, which the server's time would count.
                    for (std::size_t sent = 0; sent < kBatch;) {
                        while (sent < kBatch && c.datagram_send_space() >= kDatagram) {
                            (void)c.send_datagram(datagram);
                            ++sent;
                        }
                        co_await sleep_for(250us);
                    }
                },
                asio::detached);
            const std::uint64_t target = delivered + kBatch;
            // Loopback may drop a datagram: stop when nothing more came for 50 ms.
            test_support::run_until_done(client_io, [&]() -> asio::awaitable<void> {
                for (int still = 0; delivered < target && still < 50;) {
                    std::uint64_t seen = delivered;
                    co_await sleep_for(1ms);
                    still = delivered == seen ? still + 1 : 0;
                }
            }());
            cpu += thread_cpu() - before;
        }
        state.counters["datagrams/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
        state.counters["server_ns/datagram"] = cpu * 1e9 / double(std::max<std::uint64_t>(1, delivered));
        state.counters["datagrams/packet"] = double(delivered) / double(std::max<std::uint64_t>(1, server->sent_packets()));
        state.counters["packets/call"] =
            double(server->sent_packets()) / double(std::max<std::uint64_t>(1, server->send_calls()));
    }
    asio::post(server_io, [&] { server.reset(); });
    keep.reset();
    asio::post(server_io, [&] { server_io.stop(); });
    server_thread.join();
}
BENCHMARK(BM_ServerSendCost)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same size sent raw through a shared socket like the endpoint's, to a socket that drains it.
void BM_RawUdpSends(benchmark::State& state) {
    asio::io_context io;
    LoopEndpoint sender(io, std::nullopt);
    asio::ip::udp::socket receiver(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    receiver.non_blocking(true);
    const Bytes datagram(kDatagram, std::byte{1});
    auto to = receiver.local_endpoint();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            socket::send_raw(sender.shared(), datagram, to);
        sent += 1000;
        // Keep the receiver's buffer from filling, outside what is measured.
        state.PauseTiming();
        std::byte sink[2048];
        std::error_code ec;
        while (receiver.available(ec) > 0)
            receiver.receive(asio::buffer(sink), 0, ec);
        state.ResumeTiming();
    }
    state.counters["datagrams/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawUdpSends);

// Both ends run on this one thread, so the rate is per core for a client and a server together.
void BM_Handshakes(benchmark::State& state) {
    asio::io_context io;
    auto identity = identity_with(tls::Congestion::Bbr);
    LoopEndpoint server(io, identity.config);
    LoopEndpoint client(io, std::nullopt);
    auto config = tls::game_client_config(tls::fingerprint(identity.certificate));
    std::uint64_t done = 0;
    for (auto _ : state) {
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto pair = co_await connect_pair(client, server, *config);
            if (!pair) co_return;
            ++done;
            pair->client.close(0, "bye");
        }());
    }
    state.counters["handshakes/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshakes)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bulk stream from server to client with 1 % of the packets lost each way, and small timestamped datagrams
// echoed beside it: the stream's throughput and the round trip the datagrams see.
void BM_BulkUnderLoss(benchmark::State& state) {
    auto congestion = state.range(0) == 0 ? tls::Congestion::Cubic : tls::Congestion::Bbr;
    state.SetLabel(congestion == tls::Congestion::Cubic ? "cubic" : "bbr");
    constexpr double kLoss = 0.01;
    constexpr auto kRun = 3s;
    double throughput = 0, rtt_median = 0, rtt_p95 = 0;
    for (auto _ : state) {
        asio::io_context io;
        auto identity = identity_with(congestion);
        LoopEndpoint server(io, identity.config, kLoss);
        LoopEndpoint client(io, std::nullopt, kLoss);
        auto config = tls::game_client_config(std::nullopt);
        config->transport.congestion = congestion;
        std::vector<double> rtts;
        std::uint64_t received = 0;
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto pair = co_await connect_pair(client, server, *config);
            if (!pair) co_return;
            auto executor = co_await asio::this_coro::executor;
            const auto end = Clock::now() + kRun;
            asio::co_spawn(
                executor,
                [&, pair]() mutable -> asio::awaitable<void> {
                    auto stream = co_await pair->server.open_uni(quic::Priority::Bundle);
                    if (!stream) co_return;
                    const Bytes chunk(64 << 10, std::byte{2});
                    while (Clock::now() < end) {
                        if (!(co_await stream->write_all(chunk))) co_return;
                    }
                    stream->reset(0);
                },
                asio::detached);
            asio::co_spawn(
                executor,
                [&, pair]() mutable -> asio::awaitable<void> {
                    for (;;) {
                        auto d = co_await pair->server.read_datagram();
                        if (!d) co_return;
                        (void)pair->server.send_datagram(*d);
                    }
                },
                asio::detached);
            asio::co_spawn(
                executor,
                [&, pair]() mutable -> asio::awaitable<void> {
                    while (Clock::now() < end) {
                        auto sent_at = Clock::now().time_since_epoch().count();
                        Bytes stamp(sizeof sent_at);
                        std::memcpy(stamp.data(), &sent_at, sizeof sent_at);
                        (void)pair->client.send_datagram(stamp);
                        co_await sleep_for(10ms);
                    }
                },
                asio::detached);
            asio::co_spawn(
                executor,
                [&, pair]() mutable -> asio::awaitable<void> {
                    for (;;) {
                        auto d = co_await pair->client.read_datagram();
                        if (!d) co_return;
                        Clock::rep sent_at;
                        std::memcpy(&sent_at, d->data(), sizeof sent_at);
                        rtts.push_back(double(Clock::now().time_since_epoch().count() - sent_at) / 1e6);
                    }
                },
                asio::detached);
            auto stream = co_await pair->client.accept_stream();
            if (!stream) co_return;
            Bytes buffer(64 << 10);
            auto start = Clock::now();
            while (Clock::now() < end) {
                auto n = co_await stream->read_exact(buffer);
                if (!n) break;
                received += *n;
            }
            throughput = double(received) / std::chrono::duration<double>(Clock::now() - start).count();
            pair->client.close(0, "bye");
            co_await sleep_for(50ms);
        }());
        std::sort(rtts.begin(), rtts.end());
        if (!rtts.empty()) {
            rtt_median = rtts[rtts.size() / 2];
            rtt_p95 = rtts[rtts.size() * 95 / 100];
        }
    }
    state.counters["MB/s"] = throughput / 1e6;
    state.counters["rtt_median_ms"] = rtt_median;
    state.counters["rtt_p95_ms"] = rtt_p95;
}
BENCHMARK(BM_BulkUnderLoss)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace norv_net
