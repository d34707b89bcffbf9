// Loopback figures of the QUIC layer: datagram delivery beside raw UDP sends, handshakes, and the congestion
// controllers under random loss and on emulated paths with delay, a bottleneck and loss.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <future>
#include <thread>
#include <cstdlib>

#include "path.hpp"
#include "quic_loop.hpp"
#include "quic/endpoint.hpp"
#include "security/tls.hpp"
#include "server/outbox.hpp"
#include "server/relay/forward.hpp"

namespace norv_net {
namespace {

using namespace std::chrono_literals;
using test_support::LoopEndpoint;
using test_support::sleep_for;
using Clock = std::chrono::steady_clock;

// Both ends of one connection as handles. Coroutines capture copies of them, and the benchmarks
// rely on a copy acting on the same connection as the one it was made from.
struct Pair {
    quic::Connection client;
    quic::Connection server;
};

// The client's connect finishes before the server's accept is awaited, so both endpoints have to
// make progress on the caller's io_context meanwhile. Either failure gives nullopt. The arguments
// are held by reference across the waits, so they must outlive the coroutine; callers see to that
// by awaiting it inside run_until_done.
asio::awaitable<std::optional<Pair>> connect_pair(LoopEndpoint& client, LoopEndpoint& server,
                                                  const tls::ClientConfig& config) {
    auto c = co_await client.endpoint().connect(config, server.address());
    if (!c) co_return std::nullopt;
    auto s = co_await test_support::accept_open(server.endpoint());
    if (!s) co_return std::nullopt;
    co_return Pair{*c, *s};
}

using Kind = congestion::Factory::Kind;

// This chooses the controller for the server's sending side. A client takes its controller from
// its own config, which BM_BulkUnderLoss and Joined set separately.
tls::ServerIdentity identity_with(Kind kind) {
    auto made = tls::server_config(std::nullopt, false);
    made->config.transport.congestion.kind = kind;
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
    auto identity = identity_with(Kind::Bbr);
    // Both endpoints are constructed after the variable is set, so the setting is in place for the
    // client as well as for the server.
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
    // One reader serves all iterations, so delivered is a running total and is not reset between
    // them. It ends when read_datagram yields nothing more.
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
            // The goal is relative to the running total: if the first iteration ends with 19,990
            // delivered, the second aims at 39,990 and does not wait for the ten that were lost.
            const std::uint64_t target = delivered + kBatch;
            for (std::size_t sent = 0; sent < kBatch;) {
                while (sent < kBatch && pair->server.datagram_send_space() >= kDatagram) {
                    (void)pair->server.send_datagram(datagram);
                    ++sent;
                }
                // Client, server and this loop share one thread. With the send buffer full,
                // nothing could drain it until the loop gives way here, so without the post it
                // would spin forever.
                co_await asio::post(executor, asio::use_awaitable);
            }
            // Loopback may still drop a datagram: stop when nothing more comes.
            for (std::uint64_t seen = 0; delivered < target && seen != delivered;) {
                // The wait goes on as long as a pause of 20 ms brings something new. With 15,000
                // in at first and 19,990 after one pause, a second pause without change ends it
                // ten short of the target.
                seen = delivered;
                co_await sleep_for(20ms);
            }
        }());
    }
    // The rate counts arrivals, not sends, so datagrams lost on the way lower it.
    state.counters["datagrams/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
    state.counters["packets/call"] = double(server.sent_packets()) / double(std::max<std::uint64_t>(1, server.send_calls()));
    ::unsetenv("TAVO_PLAIN_UDP");
}
BENCHMARK(BM_DatagramsServerToClient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPU time a thread has used so far, in seconds.
auto cpu_clock_of(std::thread& thread) {
    // The clock id lets this thread read the CPU time of another one. The returned function keeps
    // the id and not the reference, but it may be called only while that thread is still running,
    // so before the join.
    clockid_t clock{};
    pthread_getcpuclockid(thread.native_handle(), &clock);
    return [clock] {
        timespec ts{};
        clock_gettime(clock, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    };
}

// The server thread's CPU time per delivered datagram, and how its sends were batched.
void count_server_sends(benchmark::State& state, const LoopEndpoint& server, std::uint64_t delivered, double cpu) {
    // The CPU time comes in seconds: 0.02 s for 20,000 delivered datagrams gives 1,000 ns each.
    // The lower bound of 1 here and below avoids a division by zero when nothing was delivered or
    // sent.
    state.counters["server_ns/datagram"] = cpu * 1e9 / double(std::max<std::uint64_t>(1, delivered));
    // A value above 1 means that several datagrams shared a packet: 20,000 delivered in 5,000
    // packets gives 4. Lost datagrams are missing from the upper figure, so they lower the result.
    state.counters["datagrams/packet"] = double(delivered) / double(std::max<std::uint64_t>(1, server.sent_packets()));
    state.counters["packets/call"] =
        double(server.sent_packets()) / double(std::max<std::uint64_t>(1, server.send_calls()));
}

// Runs the client until `delivered` reaches the target. Loopback may drop a datagram: it stops when nothing more
// came for 50 ms.
void await_delivered(asio::io_context& client_io, const std::uint64_t& delivered, std::uint64_t target) {
    test_support::run_until_done(client_io, [&]() -> asio::awaitable<void> {
        // The counter holds how many 1 ms pauses in a row brought nothing, and one arrival sets it
        // back to 0. The total is raised by reader coroutines on this same client_io, so a plain
        // reference is enough and no lock is needed; the reader must already be spawned there.
        for (int still = 0; delivered < target && still < 50;) {
            std::uint64_t seen = delivered;
            co_await sleep_for(1ms);
            still = delivered == seen ? still + 1 : 0;
        }
    }());
}

// The server's side alone: the server endpoint on a thread of its own sends datagrams to a client on this
// thread, and the figure is the server thread's CPU time per delivered datagram. Arg 0 is the plain path, arg 1
// the tuned one.
void BM_ServerSendCost(benchmark::State& state) {
    const bool tuned = state.range(0) != 0;
    state.SetLabel(tuned ? "tuned" : "plain");
    ::setenv("TAVO_PLAIN_UDP", tuned ? "0" : "1", 1);
    asio::io_context server_io;
    asio::io_context client_io;
    auto identity = identity_with(Kind::Bbr);
    // The endpoint is held in an optional so that it can be destroyed on the server thread, where
    // its work runs, while this function is still going.
    std::optional<LoopEndpoint> server(std::in_place, server_io, identity.config);
    LoopEndpoint client(client_io, std::nullopt);
    ::unsetenv("TAVO_PLAIN_UDP");
    auto config = tls::game_client_config(std::nullopt);
    // The promise hands the accepted connection from the server thread to this one. It is set with
    // nullopt when the accept fails, since the get() further down would otherwise wait forever.
    std::promise<std::optional<quic::Connection>> accepted;
    asio::co_spawn(
        server_io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await test_support::accept_open(server->endpoint());
            accepted.set_value(s ? std::optional(*s) : std::nullopt);
        },
        asio::detached);
    // Without the guard, run() would return as soon as the server had no work pending, and its
    // thread would end before the iterations start.
    auto keep = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });
    auto thread_cpu = cpu_clock_of(server_thread);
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
        // The reader makes progress only while this thread runs client_io, which is inside
        // await_delivered. That keeps the client's receiving work out of the server thread's CPU
        // time.
        asio::co_spawn(
            client_io,
            [&]() -> asio::awaitable<void> {
                while (co_await game->read_datagram())
                    ++delivered;
            },
            asio::detached);
        for (auto _ : state) {
            // The CPU time is taken from before the sends are handed over until the last arrival,
            // so it also holds what the server thread does for the connection besides sending,
            // such as reading the client's packets.
            double before = thread_cpu();
            // The sends are spawned onto server_io, so the connection is used on the server thread
            // and their cost lands on its clock. The handle is copied into the coroutine and not
            // shared with this thread.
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
            await_delivered(client_io, delivered, target);
            cpu += thread_cpu() - before;
        }
        state.counters["datagrams/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
        count_server_sends(state, *server, delivered, cpu);
    }
    // The order matters: the endpoint goes first, on its own thread, and the stop is posted behind
    // it so that it can't overtake the reset. Stopping makes run() return even if work is left,
    // and the join keeps the locals alive until the thread is done with them.
    asio::post(server_io, [&] { server.reset(); });
    keep.reset();
    asio::post(server_io, [&] { server_io.stop(); });
    server_thread.join();
}
BENCHMARK(BM_ServerSendCost)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The keyframe path on the server's side: every source's keyframe pushed into the outbox of every other
// connection, as a zone's keyframes are, and sent at the outboxes' own pace. The figure is the server thread's
// CPU time per delivered datagram, pushes, flushes and sends together.
void BM_KeyframeSendCost(benchmark::State& state) {
    // This is the number of connections. Each of them is both a source of keyframes and a receiver
    // of the others'.
    const auto games = std::size_t(state.range(0));
    constexpr std::size_t kKeyframe = 100;
    constexpr std::size_t kRounds = 40;
    asio::io_context server_io;
    asio::io_context client_io;
    auto identity = identity_with(Kind::Bbr);
    std::optional<LoopEndpoint> server(std::in_place, server_io, identity.config);
    LoopEndpoint client(client_io, std::nullopt);
    auto config = tls::game_client_config(std::nullopt);
    // The boxes own the outboxes and the zone holds plain pointers to them. Those point at the
    // outboxes themselves, so they stay valid when the vector grows. Both vectors are filled in
    // accept order, so index i means the same connection in each.
    std::vector<std::shared_ptr<outbox::Outbox>> boxes;
    std::vector<server::relay::Receiver> zone;
    std::promise<bool> accepted;
    asio::co_spawn(
        server_io,
        [&]() -> asio::awaitable<void> {
            // A failed accept ends the loop early, and the size check then reports false. The
            // promise is set after the last push_back, and from then on the two vectors are used
            // on the server thread alone.
            for (std::size_t i = 0; i < games; ++i) {
                auto s = co_await test_support::accept_open(server->endpoint());
                if (!s) break;
                boxes.push_back(outbox::Outbox::make(*s, 5ms));
                zone.push_back({boxes.back().get()});
            }
            accepted.set_value(boxes.size() == games);
        },
        asio::detached);
    auto keep = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });
    auto thread_cpu = cpu_clock_of(server_thread);
    std::vector<quic::Connection> games_here;
    std::uint64_t delivered = 0;
    test_support::run_until_done(client_io, [&]() -> asio::awaitable<void> {
        // Connections are made one after another. A failure leaves games_here short, which the
        // size check below turns into a skipped benchmark.
        for (std::size_t i = 0; i < games; ++i) {
            auto c = co_await client.endpoint().connect(*config, server->address());
            if (!c) co_return;
            games_here.push_back(*c);
        }
    }());
    for (auto& game : games_here) {
        // Each reader holds its own copy of its connection, since the loop variable is gone by the
        // time it runs. The readers share one counter without a lock because they all run on this
        // thread.
        asio::co_spawn(
            client_io,
            [&delivered, game]() mutable -> asio::awaitable<void> {
                while (co_await game.read_datagram())
                    ++delivered;
            },
            asio::detached);
    }
    // The size is tested first so that the future isn't touched when a connection is missing: the
    // server may then still be waiting for it in accept_open, with the promise never set.
    if (games_here.size() != games || !accepted.get_future().get()) {
        state.SkipWithError("no connections");
    } else {
        const proto::StateFields fields;
        // The id runs on across iterations, so a keyframe of the next iteration can't replace one
        // still queued from the last.
        std::uint32_t next_id = 0;
        double cpu = 0;
        std::uint64_t pushed = 0;
        for (auto _ : state) {
            double before = thread_cpu();
            asio::co_spawn(
                server_io,
                [&]() -> asio::awaitable<void> {
                    // One keyframe of every source a round; each has an id of its own, so that none replaces
                    // another and every push is delivered.
                    for (std::size_t round = 0; round < kRounds; ++round) {
                        for (std::size_t source = 0; source < games; ++source) {
                            // One payload is made for each source and round, and the outboxes
                            // share it. That is the relay's pattern, so its making is counted once
                            // and not once for each receiver.
                            auto payload = outbox::make_payload(Bytes(kKeyframe, std::byte{1}));
                            const outbox::OutKey key = outbox::state_key(0, next_id++, fields);
                            // The last argument is the index of the source's own entry in the
                            // zone, which is left out. This is why the totals below count games -
                            // 1 receivers.
                            server::relay::push_each(zone, key, payload, nullptr, source);
                        }
                        // The pause is twice the outboxes' 5 ms, which leaves them time to send
                        // one round before the next is pushed. The 40 rounds thus take about 400
                        // ms.
                        co_await sleep_for(10ms);
                    }
                },
                asio::detached);
            // With 64 connections this is 40 * 64 * 63 = 161,280 datagrams an iteration, and with
            // 128 it is 40 * 128 * 127 = 650,240.
            pushed += kRounds * games * (games - 1);
            const std::uint64_t target = delivered + kRounds * games * (games - 1);
            // Waiting starts while the rounds are still being pushed. Their 10 ms gaps are well
            // below the 50 ms of silence that ends the wait, so a gap between rounds isn't taken
            // for the end.
            await_delivered(client_io, delivered, target);
            cpu += thread_cpu() - before;
        }
        // This is the share of pushed datagrams that arrived, 1 when none was lost. A low share
        // means that the cost per delivered datagram also carries the work for the lost ones.
        state.counters["delivered"] = double(delivered) / double(std::max<std::uint64_t>(1, pushed));
        count_server_sends(state, *server, delivered, cpu);
    }
    // The raw pointers go before the outboxes they point to, and the outboxes before the endpoint
    // whose connections they send on. It happens on the server thread because the outboxes' own
    // work runs there.
    asio::post(server_io, [&] {
        zone.clear();
        boxes.clear();
        server.reset();
    });
    keep.reset();
    asio::post(server_io, [&] { server_io.stop(); });
    server_thread.join();
}
BENCHMARK(BM_KeyframeSendCost)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same size sent raw through a shared socket like the endpoint's, to a socket that drains it.
void BM_RawUdpSends(benchmark::State& state) {
    asio::io_context io;
    LoopEndpoint sender(io, std::nullopt);
    // Port 0 lets the system choose a free port, and local_endpoint() below reads back which one
    // it chose.
    asio::ip::udp::socket receiver(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The drain below must never wait: on a non-blocking socket a receive that finds nothing
    // returns an error instead of hanging the benchmark.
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
        // Each receive takes one datagram off the socket, and the buffer is larger than the 200
        // bytes sent. Errors go into ec, so they don't throw out of the loop.
        std::byte sink[2048];
        std::error_code ec;
        while (receiver.available(ec) > 0)
            receiver.receive(asio::buffer(sink), 0, ec);
        state.ResumeTiming();
    }
    // The rate counts sends, whether or not they arrived. This benchmark isn't registered with
    // UseRealTime, so it is taken over CPU time, while the QUIC delivery rate above is taken over
    // wall time.
    state.counters["datagrams/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawUdpSends);

// Both ends run on this one thread, so the rate is per core for a client and a server together.
void BM_Handshakes(benchmark::State& state) {
    asio::io_context io;
    auto identity = identity_with(Kind::Bbr);
    LoopEndpoint server(io, identity.config);
    LoopEndpoint client(io, std::nullopt);
    // The client is given the fingerprint of the server's certificate here, where the other
    // benchmarks pass nullopt.
    auto config = tls::game_client_config(tls::fingerprint(identity.certificate));
    std::uint64_t done = 0;
    for (auto _ : state) {
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto pair = co_await connect_pair(client, server, *config);
            // A failed handshake still takes up time but isn't counted, so the rate is that of
            // completed ones.
            if (!pair) co_return;
            ++done;
            // Closing each connection keeps open ones from piling up in the two endpoints, which
            // live through all iterations.
            pair->client.close(0, "bye");
        }());
    }
    state.counters["handshakes/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshakes)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bulk stream from server to client with 1 % of the packets lost each way, and small timestamped datagrams
// echoed beside it: the stream's throughput and the round trip the datagrams see.
void BM_BulkUnderLoss(benchmark::State& state) {
    const Kind congestion = Kind(state.range(0));
    state.SetLabel(congestion == Kind::Program ? "program" : congestion == Kind::Cubic ? "cubic" : "bbr");
    constexpr double kLoss = 0.01;
    constexpr auto kRun = 3s;
    double throughput = 0, rtt_median = 0, rtt_p95 = 0;
    for (auto _ : state) {
        // Each iteration gets a fresh loop, endpoints and connection, so no controller state
        // carries over from the one before. The figures outside the loop keep the values of the
        // last iteration.
        asio::io_context io;
        auto identity = identity_with(congestion);
        LoopEndpoint server(io, identity.config, kLoss);
        LoopEndpoint client(io, std::nullopt, kLoss);
        auto config = tls::game_client_config(std::nullopt);
        // The server's controller was set through its identity. The client needs the same setting,
        // so that both directions run under the controller being measured.
        config->transport.congestion.kind = congestion;
        std::vector<double> rtts;
        std::uint64_t received = 0;
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto pair = co_await connect_pair(client, server, *config);
            if (!pair) co_return;
            auto executor = co_await asio::this_coro::executor;
            // One deadline is shared by the writer, the stamps and the main read loop, so the
            // stream and the datagrams load the connection over the same span.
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
                    // The stream is reset and not finished: what is still unsent at the deadline
                    // is given up instead of being delivered after the measurement.
                    stream->reset(0);
                },
                asio::detached);
            asio::co_spawn(
                executor,
                [&, pair]() mutable -> asio::awaitable<void> {
                    // The echo sends each datagram back unchanged, stamp included. It has no
                    // deadline of its own and ends when the close at the end makes the read fail.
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
                        // Both ends live in one process and read the same steady clock, so the
                        // time can travel in the datagram and needs no synchronising. A stamp each
                        // 10 ms over 3 s makes about 300 samples, less those lost on either way.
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
                        // The stamp is copied out because a byte buffer needn't be aligned for it.
                        // Ticks are taken as nanoseconds, so a difference of 25,000,000 becomes 25
                        // ms. Round trips that lost a datagram leave no sample, so loss doesn't
                        // show in these figures.
                        Clock::rep sent_at;
                        std::memcpy(&sent_at, d->data(), sizeof sent_at);
                        rtts.push_back(double(Clock::now().time_since_epoch().count() - sent_at) / 1e6);
                    }
                },
                asio::detached);
            auto stream = co_await pair->client.accept_stream();
            if (!stream) co_return;
            Bytes buffer(64 << 10);
            // The clock starts once the stream has been accepted, so the handshake and the opening
            // of the stream don't lower the throughput.
            auto start = Clock::now();
            while (Clock::now() < end) {
                auto n = co_await stream->read_exact(buffer);
                if (!n) break;
                received += *n;
            }
            // The time really elapsed is used instead of kRun, since the deadline is checked
            // between reads and the last read may end after it.
            throughput = double(received) / std::chrono::duration<double>(Clock::now() - start).count();
            // The close makes the pending datagram reads fail, which ends their loops. The pause
            // lets those coroutines finish while the locals they refer to still exist.
            pair->client.close(0, "bye");
            co_await sleep_for(50ms);
        }());
        std::sort(rtts.begin(), rtts.end());
        if (!rtts.empty()) {
            // With 300 samples these are the sorted entries 150 and 285. The index for 95 % is
            // always below the size, so a single sample works too.
            rtt_median = rtts[rtts.size() / 2];
            rtt_p95 = rtts[rtts.size() * 95 / 100];
        }
    }
    state.counters["MB/s"] = throughput / 1e6;
    state.counters["rtt_median_ms"] = rtt_median;
    state.counters["rtt_p95_ms"] = rtt_p95;
}
BENCHMARK(BM_BulkUnderLoss)
    ->Arg(int(Kind::Program))
    ->Arg(int(Kind::Cubic))
    ->Arg(int(Kind::Bbr))
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const char* kind_name(Kind kind) { return kind == Kind::Program ? "program" : kind == Kind::Cubic ? "cubic" : "bbr"; }

// The loss rows of BM_Path: none, 1 % and 3 % at random, 1 % in runs averaging 3 (Wi-Fi).
test_support::PathSpec path_spec(int loss_row, int rtt_ms) {
    // The delay is for one direction, so it is half the round trip in microseconds: 50 ms gives
    // 25,000 µs each way. At 10 Mbit/s a full queue of 64 KiB takes about 52 ms to drain, which is
    // the delay a controller can add by filling it.
    test_support::PathSpec spec{.delay = std::chrono::microseconds(rtt_ms * 500), .rate_bits = 10e6,
                                .queue_bytes = 64 * 1024};
    // Row 0 matches none of these and keeps the spec's defaults. The row numbers are also the
    // index into the labels of BM_Path, so the two must keep the same order.
    if (loss_row == 1) spec.loss = 0.01;
    if (loss_row == 2) spec.loss = 0.03;
    if (loss_row == 3) spec.burst_loss = 0.01;
    return spec;
}

// One client and one server joined over an emulated path. The order of the members matters: the
// loop comes first because the endpoints are built on it, and it is therefore destroyed last. The
// pair stays empty when connecting fails, so users check it before anything else.
struct Joined {
    asio::io_context io;
    tls::ServerIdentity identity;
    std::optional<tls::ClientConfig> config;
    LoopEndpoint server;
    LoopEndpoint client;
    std::optional<Pair> pair;

    Joined(Kind kind, const test_support::PathSpec& spec, std::uint64_t seed)
        : identity(identity_with(kind)),
          config(*tls::game_client_config(std::nullopt)),
          server(io, identity.config),
          client(io, std::nullopt) {
        config->transport.congestion.kind = kind;
        // Each direction has a path of its own, with the full rate and queue. The seeds differ, 1
        // and 1001 for example, so that the two directions don't lose packets in the same pattern.
        auto down = spec, up = spec;
        down.seed = seed;
        up.seed = seed + 1000;
        server.set_path(down);
        client.set_path(up);
        // The paths are set before connecting, so the handshake already crosses the emulated link
        // and the controllers meet its delay from the first packet on.
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            pair = co_await connect_pair(client, server, *config);
        }());
    }
};

// The vector is taken by value, so sorting leaves the caller's samples in their order. Ten values
// with a share of 0.5 give index 5 and with 0.99 index 9; the bound matters for a share of 1,
// which would give index 10.
double percentile(std::vector<double> v, double share) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(double(v.size()) * share))];
}

// What a player gets while joining, on one connection over an emulated home link (10 Mbit/s, a 64 KB queue):
// the 6 MiB client bundle on a stream beside 64 players' relayed states, 30 a second each, through the outbox.
// Arguments: controller (Kind), loss row (path_spec), round trip in ms. A bundle not done in 30 s is cut there.
void BM_Path(benchmark::State& state) {
    const Kind kind = Kind(state.range(0));
    const int loss_row = int(state.range(1));
    const int rtt_ms = int(state.range(2));
    static const char* const kLoss[] = {"lossless", "1%", "3%", "bursty-1%"};
    state.SetLabel(std::string(kind_name(kind)) + " " + kLoss[loss_row] + " " + std::to_string(rtt_ms) + "ms");
    // These are 6,291,456 bytes, so the link alone needs about 5 s for them. The 64 players'
    // states of 120 bytes, 30 a second each, take up roughly another 1.8 Mbit/s of the same 10.
    constexpr std::size_t kBundle = 6 << 20;
    constexpr int kPlayers = 64;
    constexpr auto kStateEvery = std::chrono::microseconds(1'000'000 / 30);
    constexpr auto kCut = 30s;
    double bundle_s = 0, p50 = 0, p99 = 0, undelivered = 0, cwnd_min = 0, cwnd_median = 0, cut = 0;
    // The seed starts at 1 in each call, so the different controllers begin with the same one for
    // a given loss row and round trip. Further iterations in one call would each get the next
    // seed.
    std::uint64_t seed = 1;
    for (auto _ : state) {
        Joined joined(kind, path_spec(loss_row, rtt_ms), seed++);
        if (!joined.pair) return state.SkipWithError("no connection");
        std::vector<double> delays_ms;
        std::vector<double> windows;
        std::uint64_t pushed = 0;
        test_support::run_until_done(joined.io, [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            quic::Connection server = joined.pair->server;
            quic::Connection client = joined.pair->client;
            auto box = outbox::Outbox::make(server, 5ms);
            // This flag stops the coroutines below. They all run on one loop in one thread, so a
            // plain bool is enough.
            bool done = false;
            const auto start = Clock::now();
            // The relayed states: each player's newest replaces its waiting one, as on the server.
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    // The schedule is absolute: next moves on by a fixed step, whatever the sleep
                    // really took. After a late wake-up the following sleep is shorter, or zero,
                    // so the average rate holds. One step is 33,333 / 64, about 520 µs, which
                    // spreads the players evenly instead of sending them in bursts.
                    for (auto next = Clock::now(); !done;) {
                        for (int p = 0; p < kPlayers && !done; ++p) {
                            Bytes bytes(120, std::byte{1});
                            const auto stamp = Clock::now().time_since_epoch().count();
                            // The stamp starts at offset 1 and leaves the first byte as it is; the
                            // reader below has to use the same offset. It is taken before the
                            // push, so the measured delay includes the wait in the outbox.
                            std::memcpy(bytes.data() + 1, &stamp, sizeof stamp);
                            // Just the player is set, so successive states of one player have
                            // equal keys. That is what lets a newer one take the place of one
                            // still waiting.
                            outbox::StateKey key;
                            key.player = std::uint32_t(p);
                            box->push(key, outbox::make_payload(std::move(bytes)));
                            ++pushed;
                            next += kStateEvery / kPlayers;
                            co_await test_support::sleep_for(std::max(next - Clock::now(), Clock::duration::zero()));
                        }
                    }
                },
                asio::detached);
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    while (!done) {
                        auto d = co_await client.read_datagram();
                        if (!d) co_return;
                        Clock::rep stamp;
                        std::memcpy(&stamp, d->data() + 1, sizeof stamp);
                        delays_ms.push_back(double(Clock::now().time_since_epoch().count() - stamp) / 1e6);
                    }
                },
                asio::detached);
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    while (!done) {
                        // The window is sampled at the server because that is the end that sends
                        // both the bundle and the states.
                        windows.push_back(double(server.stats().cwnd));
                        co_await test_support::sleep_for(10ms);
                    }
                },
                asio::detached);
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    // The bundle is written in one go and the stream isn't finished afterwards, so
                    // the receiver must know the size and count bytes up to kBundle.
                    auto stream = co_await server.open_uni(quic::Priority::Bundle);
                    if (!stream) co_return;
                    const Bytes bundle(kBundle, std::byte{2});
                    co_await stream->write_all(bundle);
                },
                asio::detached);
            // A stream that stalls ends at the cut too.
            asio::co_spawn(
                executor,
                [&, client]() mutable -> asio::awaitable<void> {
                    // The read loop below looks at the clock only between reads, so a read that
                    // never returns would hold it past the cut. Closing the connection makes that
                    // read fail. The check comes each 100 ms, so the cut can be late by about that
                    // much.
                    while (!done && Clock::now() - start < kCut)
                        co_await test_support::sleep_for(100ms);
                    if (!done) client.close(0, "cut");
                },
                asio::detached);
            auto stream = co_await client.accept_stream();
            std::size_t received = 0;
            if (stream) {
                Bytes buffer(64 << 10);
                while (received < kBundle && Clock::now() - start < kCut) {
                    auto n = co_await stream->read_some(buffer);
                    if (!n || *n == 0) break;
                    received += *n;
                }
            }
            // For a bundle that was cut this is the time until the cut, about 30 s, and not a
            // finishing time, so it has to be read together with the cut counter, which is then 1.
            bundle_s = std::chrono::duration<double>(Clock::now() - start).count();
            cut = received < kBundle;
            // The flag is set before the close, so the loops that wake up find it. The pause then
            // gives the coroutines pushing, reading and sampling time to leave while the locals
            // they use still exist.
            done = true;
            client.close(0, "bye");
            co_await test_support::sleep_for(100ms);
        }());
        p50 = percentile(delays_ms, 0.5);
        p99 = percentile(delays_ms, 0.99);
        // States replaced in the outbox before they were sent count here as well as those lost on
        // the path: 1,000 pushed and 950 received gives 0.05. The delays above cover just the ones
        // that arrived.
        undelivered = pushed ? 1 - double(delays_ms.size()) / double(pushed) : 0;
        cwnd_min = windows.empty() ? 0 : *std::min_element(windows.begin(), windows.end());
        cwnd_median = percentile(windows, 0.5);
    }
    state.counters["bundle_s"] = bundle_s;
    state.counters["delay_p50_ms"] = p50;
    state.counters["delay_p99_ms"] = p99;
    state.counters["undelivered"] = undelivered;
    state.counters["cwnd_min"] = cwnd_min;
    state.counters["cwnd_median"] = cwnd_median;
    state.counters["cut"] = cut;
}
// Three controllers, four loss rows and three round trips make 36 combinations, each run three
// times with one iteration. The least and greatest values are reported too, as three runs are few
// for an average.
BENCHMARK(BM_Path)
    ->ArgsProduct({{int(Kind::Program), int(Kind::Cubic), int(Kind::Bbr)}, {0, 1, 2, 3}, {20, 50, 150}})
    ->ArgNames({"controller", "loss", "rtt"})
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The path itself: one bulk stream through its 10 Mbit/s bottleneck (20 ms, no loss) in Mbit/s.
void BM_PathBulk(benchmark::State& state) {
    const Kind kind = Kind(state.range(0));
    state.SetLabel(kind_name(kind));
    double mbits = 0;
    for (auto _ : state) {
        // Row 0 has no loss, so what keeps the result below the link's 10 Mbit/s is the controller
        // and the overhead of the packets.
        Joined joined(kind, path_spec(0, 20), 1);
        if (!joined.pair) return state.SkipWithError("no connection");
        test_support::run_until_done(joined.io, [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            quic::Connection server = joined.pair->server;
            quic::Connection client = joined.pair->client;
            asio::co_spawn(
                executor,
                [server]() mutable -> asio::awaitable<void> {
                    auto stream = co_await server.open_uni(quic::Priority::Bundle);
                    if (!stream) co_return;
                    const Bytes chunk(64 << 10, std::byte{2});
                    // The writer has no deadline: it keeps the stream supplied until the close
                    // below makes write_all fail. It holds its own copy of the connection and
                    // refers to nothing in the outer coroutine.
                    for (;;)
                        if (!(co_await stream->write_all(chunk))) co_return;
                },
                asio::detached);
            auto stream = co_await client.accept_stream();
            if (!stream) co_return;
            Bytes buffer(64 << 10);
            // Past slow start, then 5 s counted.
            const auto warm = Clock::now() + 2s;
            while (Clock::now() < warm)
                if (!(co_await stream->read_some(buffer))) co_return;
            std::size_t received = 0;
            // Counting starts from zero after the two seconds, so the ramp-up doesn't lower the
            // figure. If the stream fails during those seconds, the coroutine has already returned
            // and the result stays 0.
            const auto start = Clock::now();
            while (Clock::now() - start < 5s) {
                auto n = co_await stream->read_some(buffer);
                if (!n) break;
                received += *n;
            }
            // Bytes become megabits over the time really elapsed: 6,000,000 bytes in 5 s give 9.6
            // Mbit/s.
            mbits = double(received) * 8 / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
            client.close(0, "bye");
            co_await test_support::sleep_for(100ms);
        }());
    }
    state.counters["Mbit/s"] = mbits;
}
BENCHMARK(BM_PathBulk)
    ->Arg(int(Kind::Program))
    ->Arg(int(Kind::Cubic))
    ->Arg(int(Kind::Bbr))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace norv_net
