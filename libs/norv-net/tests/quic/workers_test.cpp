// The endpoint's workers on threads of their own: a server endpoint on a strand of an io_context that four
// threads run, its connections spread over four workers, and clients on a thread of their own.

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "quic/endpoint.hpp"
#include "quic/internal.hpp"
#include "quic_loop.hpp"
#include "net/socket.hpp"
#include "security/tls.hpp"

namespace norv_net {
namespace {

using test_support::LoopEndpoint;

constexpr std::size_t kWorkers = 4;
constexpr std::size_t kGames = 24;

// Echoes the connection's first stream and every datagram, on the connection's own executor.
asio::awaitable<void> echo(quic::Connection c) {
    if (!co_await c.handshake()) co_return;
    auto stream = co_await c.accept_stream();
    if (!stream) co_return;
    Bytes line(16);
    if (auto got = co_await stream->read_exact(line); !got) co_return;
    if (!co_await stream->write_all(line)) co_return;
    for (;;) {
        auto d = co_await c.read_datagram();
        if (!d) co_return;
        (void)c.send_datagram(*d);
    }
}

asio::awaitable<void> echo_datagrams(quic::Connection c) {
    for (;;) {
        auto d = co_await c.read_datagram();
        if (!d) co_return;
        (void)c.send_datagram(*d);
    }
}

// Whether `datagram` comes back within a few seconds.
asio::awaitable<bool> comes_back(quic::Connection& c, const Bytes& datagram) {
    using namespace asio::experimental::awaitable_operators;
    if (!c.send_datagram(datagram)) co_return false;
    auto got = co_await (c.read_datagram() || test_support::sleep_for(std::chrono::seconds(5)));
    co_return got.index() == 0 && std::get<0>(got).ok() && *std::get<0>(got) == datagram;
}

asio::awaitable<void> wait_for_end(quic::Connection c, std::atomic<std::size_t>& count) {
    ++count;
    (void)co_await c.closed();
    --count;
}

// The server endpoint with `workers` workers on a strand of an io_context that as many threads run, once started.
struct ServerThreads {
    explicit ServerThreads(std::size_t workers = kWorkers)
        : workers(workers), io(int(workers)), server(std::in_place, home, identity.config, workers) {}

    const std::size_t workers;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
    std::vector<std::thread> threads;
    const asio::any_io_executor home = asio::make_strand(io);
    const tls::ServerIdentity identity = *tls::server_config(std::nullopt, false);
    const tls::ClientConfig config = *tls::game_client_config(tls::fingerprint(identity.certificate));
    std::optional<LoopEndpoint> server;

    // Accepts kGames connections on `home` and runs what `task` makes of each where the connection lives.
    void serve(std::function<asio::awaitable<void>(quic::Connection)> task) {
        auto accept = [this, task]() -> asio::awaitable<void> {
            for (std::size_t n = 0; n < kGames; ++n) {
                auto c = co_await server->endpoint().accept();
                if (!c) co_return;
                asio::co_spawn(c->executor(), task(*c), asio::detached);
            }
        };
        asio::co_spawn(home, accept, asio::detached);
    }
    void start() {
        for (std::size_t i = 0; i < workers; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    void stop() {
        keep.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
        threads.clear();
    }
    ~ServerThreads() { stop(); }
};

// The endpoint's own executor reads the socket for every worker. With two other workers or more, no game's
// connection lives there; with one, it takes its share, as that one would otherwise carry every game alone. Each
// worker that takes games has as many as the others: games that come one after the other go to the one with the
// fewest.
TEST(QuicWorkers, ConnectionsSpreadOverThreadsAndEndTogether) {
    struct Case {
        std::size_t workers;
        bool games_at_home;
    };
    for (const Case test : {Case{kWorkers, false}, Case{2, true}}) {
        SCOPED_TRACE(test.workers);
        ServerThreads server_threads(test.workers);
        const asio::any_io_executor home = server_threads.home;
        auto& server = server_threads.server;

        std::mutex seen_lock;
        std::vector<std::pair<asio::any_io_executor, std::size_t>> seen;  // the accepted connections' workers
        std::promise<void> idle;
        server_threads.serve([&](quic::Connection c) {
            std::lock_guard guard(seen_lock);
            auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == c.executor(); });
            if (it == seen.end()) it = seen.insert(seen.end(), {c.executor(), 0});
            ++it->second;
            return echo(std::move(c));
        });
        server_threads.start();

        asio::io_context client_io;
        LoopEndpoint client(client_io.get_executor(), std::nullopt, 1);
        std::atomic<std::size_t> echoed{0};
        std::atomic<std::size_t> closed_by_server{0};
        test_support::run_until_done(client_io, [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            std::vector<quic::Connection> games;
            for (std::size_t i = 0; i < kGames; ++i) {
                auto c = co_await client.endpoint().connect(server_threads.config, server->address());
                EXPECT_TRUE(c.ok());
                if (!c) co_return;
                games.push_back(*c);
            }
            for (std::size_t i = 0; i < kGames; ++i) {
                auto stream = co_await games[i].open_bi();
                if (!stream) co_return;
                Bytes line(16, std::byte(i));
                if (!co_await stream->write_all(line)) co_return;
                Bytes back(16);
                auto got = co_await stream->read_exact(back);
                if (got && back == line) ++echoed;
                const Bytes datagram(100, std::byte(i));
                (void)games[i].send_datagram(datagram);
                auto d = co_await games[i].read_datagram();
                EXPECT_TRUE(d.ok() && *d == datagram);
            }
            // The close comes from the endpoint's strand, while the workers run on the other threads.
            asio::post(home, [&] { server->endpoint().close(7, "all at once"); });
            for (auto& game : games) {
                quic::CloseInfo info = co_await game.closed();
                if (info.code == 7 && info.by_peer && info.reason == "all at once") ++closed_by_server;
            }
            asio::co_spawn(
                home,
                [&]() -> asio::awaitable<void> {
                    co_await server->endpoint().idle();
                    idle.set_value();
                },
                asio::detached);
            (void)executor;
        }());
        ASSERT_EQ(idle.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        server_threads.stop();
        server.reset();

        EXPECT_EQ(echoed, kGames);
        EXPECT_EQ(closed_by_server, kGames);
        const std::size_t taking = test.games_at_home ? test.workers : test.workers - 1;
        EXPECT_EQ(seen.size(), taking);
        for (const auto& [executor, games] : seen)
            EXPECT_EQ(games, kGames / taking);
        EXPECT_EQ(std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == home; }) != seen.end(),
                  test.games_at_home);
    }
}

// A connection the endpoint makes itself lives on the endpoint's executor, where no peer's does: the answers,
// whose ids name that executor, must still be read there.
TEST(QuicWorkers, AConnectionTheEndpointMakesLivesOnItsExecutor) {
    ServerThreads server_threads;
    server_threads.start();
    asio::io_context peer_io;
    LoopEndpoint peer(peer_io.get_executor(), server_threads.identity.config, 1);
    auto talk = [&]() -> asio::awaitable<bool> {
        auto c = co_await server_threads.server->endpoint().connect(server_threads.config, peer.address());
        if (!c || c->executor() != server_threads.home) co_return false;
        auto stream = co_await c->open_bi();
        if (!stream) co_return false;
        const Bytes line(16, std::byte{5});
        if (!co_await stream->write_all(line)) co_return false;
        Bytes back(16);
        if (auto got = co_await stream->read_exact(back); !got || back != line) co_return false;
        const Bytes datagram(100, std::byte{6});
        (void)c->send_datagram(datagram);
        auto d = co_await c->read_datagram();
        co_return d.ok() && *d == datagram;
    };
    const bool echoed = test_support::run_until_done(peer_io, [&]() -> asio::awaitable<bool> {
        asio::co_spawn(
            peer_io,
            [&]() -> asio::awaitable<void> {
                if (auto c = co_await peer.endpoint().accept()) co_await echo(*c);
            },
            asio::detached);
        co_return co_await asio::co_spawn(server_threads.home, talk, asio::use_awaitable);
    }());
    server_threads.stop();
    server_threads.server.reset();
    EXPECT_TRUE(echoed);
}

// Dropped without a close while a task on each worker still waits on its connection: the endpoint lets its
// threads run until those tasks have woken to their dead connections and ended, so none is left in an
// io_context that no thread runs any more. The tasks on its own executor end once that runs again.
TEST(QuicWorkers, DroppingTheEndpointEndsTheTasksOnItsThreadsBeforeItReturns) {
    ServerThreads server_threads;
    const asio::any_io_executor home = server_threads.home;
    auto& server = server_threads.server;

    // Tasks that wait on their connection until it ends, counted apart on the endpoint's executor.
    std::atomic<std::size_t> waiting_on_threads{0};
    std::atomic<std::size_t> waiting_at_home{0};
    server_threads.serve([&](quic::Connection c) {
        return wait_for_end(c, c.executor() == home ? waiting_at_home : waiting_on_threads);
    });
    server_threads.start();

    asio::io_context client_io;
    LoopEndpoint client(client_io.get_executor(), std::nullopt, 1);
    test_support::run_until_done(client_io, [&]() -> asio::awaitable<void> {
        std::vector<quic::Connection> games;
        for (std::size_t i = 0; i < kGames; ++i) {
            auto c = co_await client.endpoint().connect(server_threads.config, server->address());
            if (!c) co_return;
            games.push_back(*c);
        }
        for (int i = 0; i < 500 && waiting_on_threads + waiting_at_home < kGames; ++i)
            co_await test_support::sleep_for(std::chrono::milliseconds(10));
    }());
    ASSERT_EQ(waiting_on_threads + waiting_at_home, kGames);
    ASSERT_GT(waiting_on_threads, 0u);

    std::promise<std::size_t> left_on_threads;
    asio::post(home, [&] {
        server.reset();
        left_on_threads.set_value(waiting_on_threads);
    });
    auto left = left_on_threads.get_future();
    ASSERT_EQ(left.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(left.get(), 0u);
    for (int i = 0; i < 1000 && waiting_at_home > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(waiting_at_home, 0u);
}

// Holds the thread of an executor from when it runs the task posted here until released, or dropped.
class Stall {
public:
    explicit Stall(const asio::any_io_executor& executor) {
        asio::post(executor, [state = state_, released = state_->release.get_future()] {
            state->began = true;
            released.wait();
        });
    }
    ~Stall() { release(); }
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;

    bool began() const { return state_->began; }
    void release() {
        if (!std::exchange(released_, true)) state_->release.set_value();
    }

private:
    struct State {
        std::promise<void> release;
        std::atomic<bool> began{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool released_ = false;
};

// A peer that ignores congestion control keeps sending to a worker while it is stalled, here packets for ids of the
// worker's that it does not know: each that the worker is handed it answers with a reset once it runs again, so the
// answers count them. It is handed no more than its bound, the rest is dropped and counted, and the connection that
// lives on it carries datagrams as before. A worker that is behind has a smaller bound.
TEST(QuicWorkers, AStalledWorkerIsHandedNoMoreThanItsBound) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {{"small packets fill the count", 200}, {"full-size packets fill the bytes", 1200}};
    // The connection's own packets meanwhile, such as an acknowledgement, which take room too.
    constexpr std::size_t kOthers = 16;

    ServerThreads server_threads;
    const asio::any_io_executor home = server_threads.home;
    auto& server = server_threads.server;
    std::mutex accepted_lock;
    std::vector<asio::any_io_executor> accepted;  // the workers of the accepted connections, in order
    server_threads.serve([&](quic::Connection c) {
        std::lock_guard guard(accepted_lock);
        accepted.push_back(c.executor());
        return echo_datagrams(std::move(c));
    });
    server_threads.start();
    auto accepted_count = [&] {
        std::lock_guard guard(accepted_lock);
        return accepted.size();
    };

    asio::io_context client_io;
    LoopEndpoint client(client_io.get_executor(), std::nullopt, 1);
    std::optional<std::byte> id_start;  // the first byte of the id the client's last short-header packet carried
    std::uint16_t id_born = 0;  // and the second its connection began
    client.watch_sent([&](ByteView packet) {
        if ((std::to_integer<unsigned>(packet[0]) & 0x80) == 0 && packet.size() > 1) id_start = packet[1];
        if ((std::to_integer<unsigned>(packet[0]) & 0x80) == 0 && packet.size() > quic::detail::kCidLength)
            id_born = quic::detail::born_of(reinterpret_cast<const std::uint8_t*>(packet.data()) + 1);
    });
    asio::ip::udp::socket peer = test_support::loopback_socket(client_io);
    peer.set_option(asio::socket_base::receive_buffer_size(4 << 20));  // all the answers at once
    // Whether nothing waits on the server's socket: its reader has taken all that came.
    auto socket_read = [&] {
        int next_waiting = -1;
        return ::ioctl(server->shared().quic->io.native_handle(), FIONREAD, &next_waiting) == 0 && next_waiting == 0;
    };
    // A short-header packet of `size` for an id of the worker's that it does not know; `young`: one that a
    // connection begun with the client's carries.
    auto stray_of = [&](std::size_t size, bool young = false) {
        Bytes packet(size, std::byte{0x5a});
        packet[0] = std::byte{0x41};
        packet[1] = *id_start;
        if (young) quic::detail::mark_born(reinterpret_cast<std::uint8_t*>(packet.data()) + 1, id_born);
        return packet;
    };
    // In runs that the socket's buffer holds whole, so that they all reach the endpoint.
    auto send_read = [&](const Bytes& packet, std::size_t copies) -> asio::awaitable<void> {
        for (std::size_t n = 0; n < copies; ++n) {
            peer.send_to(asio::buffer(packet.data(), packet.size()), server->address());
            if (n % 128 == 127 || n + 1 == copies) {
                for (int i = 0; i < 5000 && !socket_read(); ++i)
                    co_await test_support::sleep_for(std::chrono::microseconds(200));
            }
        }
    };
    test_support::run_until_done(client_io, [&]() -> asio::awaitable<void> {
        // Connections until one lives on a worker with a thread of its own. The others are closed, so that the
        // ids the client sends with afterwards are that one's.
        std::vector<quic::Connection> games;
        std::optional<asio::any_io_executor> worker;
        while (!worker && games.size() < kGames) {
            auto c = co_await client.endpoint().connect(server_threads.config, server->address());
            EXPECT_TRUE(c.ok());
            if (!c) co_return;
            games.push_back(*c);
            for (int i = 0; i < 5000 && accepted_count() < games.size(); ++i)
                co_await test_support::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard guard(accepted_lock);
            if (accepted.size() == games.size() && accepted.back() != home) {
                worker = accepted.back();
            } else {
                games.back().close(0, "");
            }
        }
        EXPECT_TRUE(worker.has_value());
        if (!worker) co_return;
        quic::Connection& game = games.back();
        co_await test_support::sleep_for(std::chrono::milliseconds(100));  // the closing ones' last packets
        id_start.reset();
        EXPECT_TRUE(co_await comes_back(game, Bytes(100, std::byte{1})));
        EXPECT_TRUE(id_start.has_value());
        if (!id_start) co_return;

        for (const Case& test : cases) {
            SCOPED_TRACE(test.name);
            const Bytes stray = stray_of(test.size);
            const std::size_t bound = std::min(quic::kWorkerQueuePackets, quic::kWorkerQueueBytes / stray.size());
            const std::size_t copies = 2 * bound;

            Stall stall(*worker);
            for (int i = 0; i < 5000 && !stall.began(); ++i)
                co_await test_support::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(stall.began());
            const std::uint64_t drops_before = server->endpoint().worker_queue_drops();
            co_await send_read(stray, copies);
            const std::uint64_t dropped = server->endpoint().worker_queue_drops() - drops_before;
            stall.release();
            const std::size_t ran = test_support::datagram_sizes(peer, bound - kOthers).size();

            EXPECT_LE(ran, bound);
            EXPECT_LE(dropped, copies - bound + kOthers);
            // Each one was either run or counted; a busy machine may lose a few on the way.
            EXPECT_GE(dropped + ran, copies - copies / 16);
            EXPECT_TRUE(co_await comes_back(game, Bytes(test.size, std::byte{2})));
        }

        // Late parcels: each of `late` strays waits 5 x kWorkerQueueWait between two stalls, and runs alone after
        // the first is released, as the second, queued after it, keeps anything else from running. One late
        // parcel is what a descheduled thread runs as it wakes, and the worker keeps its count. Late parcels over
        // longer than the wait make it behind: while it has packets posted it is then handed only a few, far
        // below its count, and the rest is dropped and counted. Long-header packets, a handshake's, still get
        // through: here Initials of a version nobody speaks, each answered with the versions there are; and so do
        // the packets of a connection in its first seconds, which carry its join.
        struct Late {
            const char* name;
            std::size_t late;
            bool behind;
            bool young;
        };
        const Late lates[] = {{"one late parcel", 1, false, false},
                              {"late parcels over longer than the wait", 2, true, false},
                              {"a young connection's packets while behind", 2, true, true}};
        for (const Late& test : lates) {
            SCOPED_TRACE(test.name);
            co_await test_support::sleep_for(std::chrono::milliseconds(100));  // the last acknowledgements
            const Bytes stray = stray_of(200, test.young);
            const std::size_t copies = quic::kWorkerQueuePackets / 2;
            const bool shed = test.behind && !test.young;
            const std::size_t bound = shed ? quic::kWorkerQueueBehindPackets : copies;
            constexpr std::size_t kInitials = 64;
            Bytes initial(1200, std::byte{0});
            const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8};
            std::memcpy(initial.data(), head, sizeof head);
            initial[6] = *id_start;
            initial[14] = std::byte{8};

            auto stall = std::make_unique<Stall>(*worker);
            for (std::size_t n = 0; n <= test.late; ++n) {
                for (int i = 0; i < 5000 && !stall->began(); ++i)
                    co_await test_support::sleep_for(std::chrono::milliseconds(1));
                EXPECT_TRUE(stall->began());
                if (n == test.late) break;
                co_await send_read(stray, 1);
                co_await test_support::sleep_for(5 * quic::kWorkerQueueWait);
                auto next = std::make_unique<Stall>(*worker);
                stall->release();
                stall = std::move(next);
            }
            const std::uint64_t drops_before = server->endpoint().worker_queue_drops();
            co_await send_read(stray, copies);
            co_await send_read(initial, kInitials);
            const std::uint64_t dropped = server->endpoint().worker_queue_drops() - drops_before;
            stall->release();
            // With the answers to the late ones.
            const std::size_t ran = test_support::datagram_sizes(peer, test.late + bound - kOthers + kInitials).size();

            EXPECT_LE(ran, test.late + bound + kInitials);
            EXPECT_GE(ran, test.late + (shed ? 0 : copies - copies / 16) + kInitials - kInitials / 16);
            EXPECT_LE(dropped, copies - bound + kOthers);
            EXPECT_GE(dropped + ran, copies + kInitials - (copies + kInitials) / 16);
            // Nothing is posted by now, so the next packet gets through whatever the worker's last parcel said.
            EXPECT_TRUE(co_await comes_back(game, Bytes(100, std::byte{3})));
        }
        EXPECT_FALSE(game.close_info().has_value());
    }());
}

// The second a connection began rides in its ids for the receive loop alone: the ids of one connection, which
// an onlooker sees change as it migrates, share no bytes in that place.
TEST(QuicWorkers, AnIdsSecondIsReadBackButNotSeen) {
    constexpr std::uint16_t kBorn = 4242;
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 64; ++i) {
        std::array<std::uint8_t, quic::detail::kCidLength> id{};
        for (std::size_t k = 3; k < id.size(); ++k) id[k] = static_cast<std::uint8_t>(i * 31 + k);
        quic::detail::mark_born(id.data(), kBorn);
        EXPECT_EQ(quic::detail::born_of(id.data()), kBorn);
        seen.insert(static_cast<std::uint16_t>(id[1] << 8 | id[2]));
    }
    EXPECT_GT(seen.size(), 60u);
}

}  // namespace
}  // namespace norv_net
