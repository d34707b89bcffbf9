#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic/endpoint.hpp"
#include "quic_loop.hpp"
#include "test_clock.hpp"
#include "security/tls.hpp"

namespace norv_net {
namespace {

using namespace std::chrono_literals;
using test_support::LoopEndpoint;
using test_support::sleep_for;
using Kind = quic::CloseInfo::Kind;

tls::ServerIdentity server_identity(bool introduces = false) {
    auto made = tls::server_config(std::nullopt, introduces);
    EXPECT_TRUE(made.ok());
    return std::move(*made);
}

struct Pair {
    quic::Connection client;
    quic::Connection server;
};

asio::awaitable<std::optional<Pair>> connect_pair(LoopEndpoint& client, LoopEndpoint& server,
                                                  const tls::ClientConfig& config) {
    auto connected = co_await client.endpoint().connect(config, server.address());
    EXPECT_TRUE(connected.ok()) << connected.error().to_string();
    if (!connected) co_return std::nullopt;
    auto accepted = co_await test_support::accept_open(server.endpoint());
    EXPECT_TRUE(accepted.ok());
    if (!accepted) co_return std::nullopt;
    co_return Pair{*connected, *accepted};
}

// Starts a connection from `from` to `to` on `io`, which the test runs when it lets that side run; counts it in
// `connected` once its handshake is done.
void start_connect(asio::io_context& io, LoopEndpoint& from, const tls::ClientConfig& config, UdpAddress to,
                   std::size_t& connected) {
    asio::co_spawn(
        io,
        [&from, &config, to, &connected]() -> asio::awaitable<void> {
            if (auto c = co_await from.endpoint().connect(config, to)) ++connected;
        },
        asio::detached);
}

Bytes pattern(std::size_t size, unsigned seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = std::byte((i * 7 + seed) & 0xff);
    return out;
}

TEST(QuicEndpoint, StreamsCarryBytesBothWays) {
    asio::io_context io;
    auto identity = server_identity();
    LoopEndpoint server(io, identity.config);
    LoopEndpoint client(io, std::nullopt);
    auto config = tls::game_client_config(tls::fingerprint(identity.certificate));

    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, *config);
        if (!pair) co_return;
        auto executor = co_await asio::this_coro::executor;
        // Larger than the flow-control windows: the writer must wait for the reader, not fail.
        const Bytes request = pattern(3 << 20, 1);
        const Bytes answer = pattern((1 << 20) + 4, 2);

        auto opened = co_await pair->client.open_bi();
        EXPECT_TRUE(opened.ok());
        quic::Stream out = std::move(*opened);
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                {
                    auto done = co_await out.write_all(request);
                    EXPECT_TRUE(done.ok()) << done.error().to_string();
                }
                EXPECT_TRUE(out.finish().ok());
            },
            asio::detached);

        auto incoming = co_await pair->server.accept_stream();
        EXPECT_TRUE(incoming.ok());
        quic::Stream in = std::move(*incoming);
        EXPECT_TRUE(in.can_read() && in.can_write());
        Bytes got(request.size() + 10);
        auto n = co_await in.read_exact(got);
        EXPECT_TRUE(n.ok());
        EXPECT_EQ(n.ok() ? *n : 0, request.size());
        got.resize(request.size());
        EXPECT_EQ(got, request);
        {
            auto done = co_await out.acknowledged();
            EXPECT_TRUE(done.ok()) << done.error().to_string();
        }

        {
            auto done = co_await in.write_all(answer);
            EXPECT_TRUE(done.ok()) << done.error().to_string();
        }
        EXPECT_TRUE(in.finish().ok());
        Bytes back(answer.size());
        auto m = co_await out.read_exact(back);
        EXPECT_TRUE(m.ok() && *m == answer.size());
        EXPECT_EQ(back, answer);
        Bytes after(4);
        auto end = co_await out.read_exact(after);
        EXPECT_TRUE(end.ok() && *end == 0);

        // A unidirectional stream reads on one side only.
        auto uni = co_await pair->server.open_uni();
        EXPECT_TRUE(uni.ok());
        {
            auto done = co_await uni->write_all(bytes_of("hello"));
            EXPECT_TRUE(done.ok()) << done.error().to_string();
        }
        EXPECT_TRUE(uni->finish().ok());
        auto got_uni = co_await pair->client.accept_stream();
        EXPECT_TRUE(got_uni.ok());
        EXPECT_FALSE(got_uni->can_write());
        Bytes five(5);
        auto k = co_await got_uni->read_exact(five);
        EXPECT_TRUE(k.ok() && *k == 5);
        EXPECT_EQ(text_of(five), "hello");
        {
            auto done = co_await uni->acknowledged();
            EXPECT_TRUE(done.ok()) << done.error().to_string();
        }

        auto ck = pair->client.export_keying_material("EXPORTER-test", {}, 32);
        auto sk = pair->server.export_keying_material("EXPORTER-test", {}, 32);
        EXPECT_TRUE(ck.ok() && sk.ok());
        EXPECT_EQ(*ck, *sk);
    }());
}

TEST(QuicEndpoint, MessageStreamsGoBeforeBundles) {
    asio::io_context io;
    auto identity = server_identity();
    LoopEndpoint server(io, identity.config);
    LoopEndpoint client(io, std::nullopt);
    auto config = tls::game_client_config(std::nullopt);

    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, *config);
        if (!pair) co_return;
        auto bundle = co_await pair->server.open_uni(quic::Priority::Bundle);
        auto message = co_await pair->server.open_uni(quic::Priority::Message);
        EXPECT_TRUE(bundle.ok() && message.ok());
        if (!bundle || !message) co_return;
        // Both wait before anything is sent, the bundle first.
        const Bytes big = pattern(800 << 10, 3);
        {
            auto done = co_await bundle->write_all(big);
            EXPECT_TRUE(done.ok()) << done.error().to_string();
        }
        {
            auto done = co_await message->write_all(bytes_of("state"));
            EXPECT_TRUE(done.ok()) << done.error().to_string();
        }
        EXPECT_TRUE(message->finish().ok());
        std::uint64_t before = server.sent_packets();
        {
            auto done = co_await message->acknowledged();
            EXPECT_TRUE(done.ok()) << done.error().to_string();
        }
        std::uint64_t until_message = server.sent_packets() - before;
        EXPECT_TRUE(bundle->finish().ok());
        {
            auto done = co_await bundle->acknowledged();
            EXPECT_TRUE(done.ok()) << done.error().to_string();
        }
        EXPECT_LT(until_message * 3, server.sent_packets() - before);
    }());
}

TEST(QuicEndpoint, ProtocolIdsChooseOrRefuse) {
    struct Case {
        const char* name;
        bool introduces;
        std::vector<std::string> offered;
        std::optional<std::string> chosen;  // none: refused in the handshake
    };
    const std::vector<std::string> game = tls::alpn_list();
    const Case cases[] = {
        {"a game", false, game, "tavo/9"},
        {"a game on an introducing server", true, game, "tavo/9"},
        {"an older game", false, {"tavo/3", "tavo/10"}, "tavo/10"},
        {"introducer only, server does not introduce", false, {"tavo-meet/1"}, std::nullopt},
        {"introducer only, server introduces", true, {"tavo-meet/1"}, "tavo-meet/1"},
        {"a newer game alone", false, {"tavo/11"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto identity = server_identity(c.introduces);
        LoopEndpoint server(io, identity.config);
        LoopEndpoint client(io, std::nullopt);
        auto config = tls::client_config(std::nullopt, c.offered);
        ASSERT_TRUE(config.ok());
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto connected = co_await client.endpoint().connect(*config, server.address());
            if (c.chosen) {
                EXPECT_TRUE(connected.ok()) << connected.error().to_string();
                if (connected) {
                    EXPECT_EQ(connected->alpn(), *c.chosen);
                }
            } else {
                EXPECT_FALSE(connected.ok());
                if (!connected) {
                    EXPECT_EQ(connected.error().kind, NetError::Kind::Tls);
                }
                EXPECT_EQ(server.endpoint().connection_count(), 1u);  // closing, then gone
            }
        }());
    }
}

TEST(QuicEndpoint, FingerprintPinning) {
    auto identity = server_identity();
    std::string fp = tls::fingerprint(identity.certificate);
    std::string upper = fp;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string other = tls::fingerprint(server_identity().certificate);
    struct Case {
        const char* name;
        std::optional<std::string> expected;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"the right one", fp, std::nullopt},
        {"none expected", std::nullopt, std::nullopt},
        {"another server's", other, "tls: the server's certificate is " + fp + ", not the listed " + other},
        {"upper case", upper, "tls: the server's certificate is " + fp + ", not the listed " + upper},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        LoopEndpoint server(io, identity.config);
        LoopEndpoint client(io, std::nullopt);
        auto config = tls::game_client_config(c.expected);
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto connected = co_await client.endpoint().connect(*config, server.address());
            EXPECT_EQ(connected.ok(), !c.refusal);
            if (!connected && c.refusal) {
                EXPECT_EQ(connected.error().to_string(), *c.refusal);
            }
        }());
    }
}

TEST(QuicCloseInfo, TextsLeaveOutAnEmptyReasonOfThePeer) {
    using Info = quic::CloseInfo;
    struct Case {
        Info info;
        const char* text;
    } cases[] = {
        // A game that refuses the server's certificate ends the handshake with no reason.
        {Info{Kind::Transport, 0x128, "", true}, "the peer ended the connection"},
        {Info{Kind::Transport, 0x128, "bad\ncert", true}, "the peer ended the connection: bad\\ncert"},
        {Info{Kind::Transport, 0, "no route", false}, "connection lost: no route"},
        {Info{Kind::Application, 0, "bye", true}, "closed by the peer (code 0): bye"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.info.to_string(), c.text);
    }
}

TEST(QuicEndpoint, CloseCodesAndReasonsReachThePeer) {
    struct Case {
        std::uint64_t code;
        std::string reason;
        bool by_server;
        // What the peer reads, and its error text, when not the reason itself.
        std::string seen = {}, shown = {};
    };
    const std::string a1200(1200, 'a'), a1023(1023, 'a'), cut = std::string(200, 'a') + "\u2026";
    const Case cases[] = {
        {0, "bye", true},
        {0, "replaced", false},
        {1, "the server is full", true},
        {2, "the same player connected again", true},
        {3, "kicked: spamming", true},
        // Too long for the close packet: cut to fit, never inside a character, so the close still goes out.
        {1, a1200, true, std::string(1024, 'a'), cut},
        {1, a1023 + "\u00e9tt", true, a1023, cut},
        // The peer's text reaches an error escaped.
        {1, "a\nb\x1b[2J", true, "", "a\\nb\\u{1b}[2J"},
    };
    asio::io_context io;
    auto identity = server_identity();
    LoopEndpoint server(io, identity.config);
    LoopEndpoint client(io, std::nullopt);
    auto config = tls::game_client_config(std::nullopt);
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.reason);
            auto pair = co_await connect_pair(client, server, *config);
            if (!pair) co_return;
            quic::Connection& closer = c.by_server ? pair->server : pair->client;
            quic::Connection& peer = c.by_server ? pair->client : pair->server;
            std::optional<NetError> waiting_error;
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    auto stream = co_await peer.accept_stream();
                    if (!stream) waiting_error = stream.error();
                },
                asio::detached);
            co_await sleep_for(1ms);
            closer.close(c.code, c.reason);
            const std::string& reason = c.seen.empty() ? c.reason : c.seen;
            quic::CloseInfo seen = co_await peer.closed();
            EXPECT_EQ(seen, (quic::CloseInfo{Kind::Application, c.code, reason, true}));
            EXPECT_EQ(*closer.close_info(), (quic::CloseInfo{Kind::Application, c.code, reason, false}));
            auto after = co_await peer.open_bi();
            EXPECT_FALSE(after.ok());
            if (!after) {
                EXPECT_EQ(after.error(), NetError::io("closed by the peer (code " + std::to_string(c.code) +
                                                      "): " + (c.shown.empty() ? reason : c.shown)));
            }
            EXPECT_FALSE(peer.send_datagram(bytes_of("x")).ok());
            EXPECT_EQ(waiting_error, after.ok() ? std::nullopt : std::optional(after.error()));
        }

        // Stopping the server closes every connection with code 4.
        auto a = co_await connect_pair(client, server, *config);
        auto b = co_await connect_pair(client, server, *config);
        if (!a || !b) co_return;
        server.endpoint().close(4, "the server stopped");
        const quic::CloseInfo stopped{Kind::Application, 4, "the server stopped", true};
        quic::CloseInfo seen_a = co_await a->client.closed();
        quic::CloseInfo seen_b = co_await b->client.closed();
        EXPECT_EQ(seen_a, stopped);
        EXPECT_EQ(seen_b, stopped);
        auto refused = co_await server.endpoint().accept();
        EXPECT_FALSE(refused.ok());
    }());
}

TEST(QuicEndpoint, HandsOverConnectionsBeforeTheirHandshake) {
    asio::io_context io;
    auto identity = server_identity();
    LoopEndpoint server(io, identity.config);
    LoopEndpoint client(io, std::nullopt);
    auto game = tls::game_client_config(std::nullopt);
    auto stranger = tls::client_config(std::nullopt, {"tavo/11"});
    ASSERT_TRUE(game.ok() && stranger.ok());
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Taken before the client finished: its handshake is still to come.
        std::optional<NetResult<quic::Connection>> connected;
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> { connected = co_await client.endpoint().connect(*game, server.address()); },
            asio::detached);
        auto early = co_await server.endpoint().accept();
        EXPECT_TRUE(early.ok());
        if (!early) co_return;
        EXPECT_FALSE(connected.has_value());
        EXPECT_EQ(early->alpn(), "");
        EXPECT_EQ(early->remote(), client.address());
        auto done = co_await early->handshake();
        EXPECT_TRUE(done.ok());
        EXPECT_EQ(early->alpn(), "tavo/9");
        while (!connected)
            co_await sleep_for(1ms);
        EXPECT_TRUE(connected->ok());

        // A handshake that fails is handed over too, with the failure to read.
        asio::co_spawn(
            executor, [&]() -> asio::awaitable<void> { (void)co_await client.endpoint().connect(*stranger, server.address()); },
            asio::detached);
        auto failing = co_await server.endpoint().accept();
        EXPECT_TRUE(failing.ok());
        if (!failing) co_return;
        auto failed = co_await failing->handshake();
        EXPECT_FALSE(failed.ok());
        if (!failed) {
            EXPECT_EQ(failed.error().kind, NetError::Kind::Tls);
        }

        // A copy keeps the connection; the last one closes it with code 0 and no reason.
        std::optional<quic::Connection> held(std::move(*early));
        quic::Connection copy = *held;
        held.reset();
        co_await sleep_for(20ms);
        EXPECT_FALSE((*connected)->close_info());
        { quic::Connection last = std::move(copy); }
        quic::CloseInfo seen = co_await (*connected)->closed();
        EXPECT_EQ(seen, (quic::CloseInfo{Kind::Application, 0, "", true}));

        // Closing the endpoint: idle() ends once the last connection is gone.
        server.endpoint().close(4, "the server stopped");
        co_await server.endpoint().idle();
        EXPECT_EQ(server.endpoint().connection_count(), 0u);
    }());
}

TEST(QuicEndpoint, DatagramBuffersDropTheOldest) {
    asio::io_context io;
    auto identity = server_identity();
    LoopEndpoint server(io, identity.config);
    LoopEndpoint client(io, std::nullopt);
    auto config = tls::game_client_config(std::nullopt);
    auto numbered = [](std::uint32_t n, std::size_t size) {
        Bytes d(size);
        std::memcpy(d.data(), &n, sizeof n);
        return d;
    };
    auto number_of = [](const Bytes& d) {
        std::uint32_t n;
        std::memcpy(&n, d.data(), sizeof n);
        return n;
    };

    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, *config);
        if (!pair) co_return;
        EXPECT_GE(pair->client.max_datagram_size(), 1100u);
        EXPECT_FALSE(pair->client.send_datagram(Bytes(pair->client.max_datagram_size() + 1)).ok());
        // Several at once: the one too large is dropped, the others go in order.
        std::vector<std::shared_ptr<const Bytes>> several{
            std::make_shared<const Bytes>(numbered(1, 100)),
            std::make_shared<const Bytes>(numbered(2, pair->client.max_datagram_size() + 1)),
            std::make_shared<const Bytes>(numbered(3, 100))};
        pair->client.send_datagrams(several);
        for (std::uint32_t n : {1u, 3u}) {
            auto d = co_await pair->server.read_datagram();
            EXPECT_TRUE(d.ok());
            if (d) {
                EXPECT_EQ(number_of(*d), n);
            }
        }

        // A burst of 100 datagrams of 1000 bytes at once: the 32 KiB send buffer keeps the newest 32.
        for (std::uint32_t n = 0; n < 100; ++n)
            EXPECT_TRUE(pair->client.send_datagram(numbered(n, 1000)).ok());
        EXPECT_EQ(pair->client.datagram_send_space(), 32768u - 32000u);
        for (std::uint32_t n = 68; n < 100; ++n) {
            auto d = co_await pair->server.read_datagram();
            EXPECT_TRUE(d.ok());
            if (d) {
                EXPECT_EQ(number_of(*d), n);
            }
        }

        // A reader that does not read keeps at most 1 MiB: the newest.
        constexpr std::uint32_t kSent = 1200;
        for (std::uint32_t n = 0; n < kSent; ++n) {
            EXPECT_TRUE(pair->server.send_datagram(numbered(n, 1000)).ok());
            while (pair->server.datagram_send_space() < 8000)
                co_await sleep_for(1ms);
        }
        while (pair->server.datagram_send_space() < 32768)
            co_await sleep_for(1ms);
        co_await sleep_for(100ms);
        std::vector<std::uint32_t> got;
        for (;;) {
            using namespace asio::experimental::awaitable_operators;
            auto next = co_await (pair->client.read_datagram() || sleep_for(100ms));
            if (next.index() == 1) break;
            auto& d = std::get<0>(next);
            EXPECT_TRUE(d.ok());
            if (!d) co_return;
            got.push_back(number_of(*d));
        }
        // 1048 datagrams of 1000 bytes fit in 1 MiB; a 1049th does not.
        EXPECT_LE(got.size(), 1048u);
        EXPECT_GT(got.size(), 1000u);
        EXPECT_GT(got.front(), 0u);
        EXPECT_EQ(got.back(), kSent - 1);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    }());
}

// A loop that reads datagrams without a task of their own: it waits on its own wake, which the connection
// notifies when a datagram comes to an empty queue and at its end, and takes all that waits at each turn.
TEST(QuicEndpoint, DatagramsWakeTheReadersOwnWakeUntilTheClose) {
    asio::io_context io;
    auto identity = server_identity();
    LoopEndpoint server(io, identity.config);
    LoopEndpoint client(io, std::nullopt);
    auto config = tls::game_client_config(std::nullopt);

    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, *config);
        if (!pair) co_return;
        EXPECT_FALSE(pair->server.try_read_datagram());
        auto wake = std::make_shared<sync::Wake>();
        pair->server.wake_on_datagram(wake);
        const Clock& clock = steady_clock();
        auto deadline = clock.now() + 10s;

        constexpr std::uint8_t kSent = 20;
        for (std::uint8_t n = 0; n < kSent; ++n)
            EXPECT_TRUE(pair->client.send_datagram(Bytes{std::byte{n}}).ok());
        std::vector<std::uint8_t> got;
        while (got.size() < kSent) {
            if (!co_await sync::wait_until(*wake, clock, deadline)) break;
            while (auto d = pair->server.try_read_datagram()) {
                EXPECT_TRUE(d->ok());
                if (!*d) co_return;
                got.push_back(std::to_integer<std::uint8_t>((**d)[0]));
            }
        }
        EXPECT_EQ(got.size(), kSent);
        for (std::size_t n = 0; n < got.size(); ++n)
            EXPECT_EQ(got[n], n);

        pair->client.close(7, "done");
        std::optional<NetResult<Bytes>> last;
        while (!last) {
            if (!co_await sync::wait_until(*wake, clock, deadline)) break;
            last = pair->server.try_read_datagram();
        }
        EXPECT_TRUE(last && !last->ok());
        if (last && !last->ok()) {
            EXPECT_EQ(last->error().to_string(), "closed by the peer (code 7): done");
        }
    }());
}


// A game sends 30 states a second and gets the others' more often. The ACKs of each side ride in the other's
// datagrams rather than going as packets of their own; with traffic one way only they still go, on their own.
TEST(QuicEndpoint, AcksRideInTheDatagramsGoingTheOtherWay) {
    asio::io_context io;
    auto identity = server_identity();
    LoopEndpoint server(io, identity.config);
    LoopEndpoint client(io, std::nullopt);
    auto config = tls::game_client_config(std::nullopt);

    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, *config);
        if (!pair) co_return;
        co_await sleep_for(100ms);  // the handshake's own packets done
        const std::uint64_t client0 = client.sent_packets(), server0 = server.sent_packets();
        constexpr int kStates = 30;
        for (int n = 0; n < kStates; ++n) {
            EXPECT_TRUE(pair->client.send_datagram(Bytes(60)).ok());
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(pair->server.send_datagram(Bytes(60)).ok());
                co_await sleep_for(11ms);
            }
        }
        co_await sleep_for(100ms);
        for (auto* side : {&pair->client, &pair->server}) {
            int got = 0;
            for (;;) {
                using namespace asio::experimental::awaitable_operators;
                auto next = co_await (side->read_datagram() || sleep_for(50ms));
                if (next.index() == 1) break;
                ++got;
            }
            EXPECT_EQ(got, side == &pair->client ? 3 * kStates : kStates);
        }
        // Each ACK alone would be about one packet more for each state the server got, and one for every second
        // packet the client got. A loaded machine can stretch a pause past the ACK delay now and then, so up to
        // two in three may go alone; ACKs that never ride go past that bound.
        constexpr int kClientAcksAlone = 3 * kStates / 2, kServerAcksAlone = kStates;
        EXPECT_LE(client.sent_packets() - client0, std::uint64_t(kStates + kClientAcksAlone * 2 / 3));
        EXPECT_LE(server.sent_packets() - server0, std::uint64_t(3 * kStates + kServerAcksAlone * 2 / 3));

        // One way only: the server's ACKs still come, and nothing the client sent stays in flight.
        const std::uint64_t server1 = server.sent_packets();
        for (int n = 0; n < kStates; ++n) {
            EXPECT_TRUE(pair->client.send_datagram(Bytes(60)).ok());
            co_await sleep_for(11ms);
        }
        co_await sleep_for(200ms);
        EXPECT_GT(server.sent_packets() - server1, 0u);
        EXPECT_EQ(pair->client.stats().bytes_in_flight, 0u);
    }());
}


// The owner's figures follow every packet read, also one whose own ACK waits for a datagram of ours to ride in,
// so that no flush follows it: the server's datagram, acknowledged in the client's answer, is no longer in
// flight. Test time moves in steps of 1 ms through the handshake and until its packets are acknowledged; then only
// where the test moves it, so that the client's ACK comes due exactly as its answer goes, and the server's loss
// timer, later still, stays quiet.
TEST(QuicEndpoint, StatsOnTheOwnerFollowAPacketWhoseAckIsHeld) {
    asio::io_context io;
    test_support::TestClock clock;
    auto identity = server_identity();
    LoopEndpoint server(io, identity.config, 0.0, clock);
    LoopEndpoint client(io, std::nullopt, 0.0, clock);
    auto config = tls::game_client_config(std::nullopt);
    std::optional<Clock::time_point> ticks_until;
    bool ticking = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (!ticks_until || clock.now() < *ticks_until) {
                clock.advance(1ms);
                co_await sleep_for(1ms);
            }
            ticking = false;
        },
        asio::detached);

    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, *config);
        ticks_until = clock.now() + 300ms;
        if (!pair) co_return;
        while (ticking)
            co_await sleep_for(1ms);
        EXPECT_EQ(pair->server.stats().bytes_in_flight, 0u);
        EXPECT_TRUE(pair->server.send_datagram(Bytes(60)).ok());
        EXPECT_TRUE((co_await pair->client.read_datagram()).ok());
        const std::uint64_t server0 = server.sent_packets();
        EXPECT_TRUE(pair->client.send_datagram(Bytes(60)).ok());
        // The answer is written once the ACK is due, and takes it along.
        clock.advance(40ms);
        EXPECT_TRUE((co_await pair->server.read_datagram()).ok());
        EXPECT_EQ(server.sent_packets(), server0);
        EXPECT_EQ(pair->server.stats().bytes_in_flight, 0u);
    }());
}

TEST(QuicEndpoint, IdleConnectionsCloseOnlyWithoutKeepAlive) {
    asio::io_context io;
    test_support::TestClock clock;
    auto quiet = server_identity();
    quiet.config.transport.keep_alive = 0ms;
    auto chatty = server_identity();
    LoopEndpoint quiet_server(io, quiet.config, 0.0, clock);
    LoopEndpoint chatty_server(io, chatty.config, 0.0, clock);
    LoopEndpoint client(io, std::nullopt, 0.0, clock);
    auto quiet_config = tls::game_client_config(std::nullopt);
    quiet_config->transport.keep_alive = 0ms;
    auto chatty_config = tls::game_client_config(std::nullopt);

    // Time moves in steps of 20 ms, each given a moment of real time for the packets it makes to cross loopback.
    // A connection that never times out ends the test after a minute of test time instead of hanging it.
    bool done = false;
    auto limit = clock.now() + 60s;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (!done && clock.now() < limit) {
                clock.advance(20ms);
                co_await sleep_for(1ms);
            }
            if (!done) io.stop();
        },
        asio::detached);
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto idle = co_await connect_pair(client, quiet_server, *quiet_config);
        auto alive = co_await connect_pair(client, chatty_server, *chatty_config);
        if (!idle || !alive) co_return;
        auto start = clock.now();
        quic::CloseInfo seen = co_await idle->client.closed();
        auto waited = clock.now() - start;
        EXPECT_EQ(seen.kind, Kind::TimedOut);
        EXPECT_GE(waited, 14s);
        EXPECT_LE(waited, 17s);
        auto later = clock.now() + 2s;
        while (clock.now() < later)
            co_await sleep_for(1ms);
        EXPECT_EQ(idle->server.close_info()->kind, Kind::TimedOut);
        EXPECT_FALSE(alive->client.close_info());
        EXPECT_FALSE(alive->server.close_info());
        done = true;
    }());
    EXPECT_TRUE(done) << "the quiet connection did not time out within a minute";
    done = true;
}

}  // namespace
}  // namespace norv_net

namespace norv_net {
namespace {

TEST(QuicEndpoint, AnswersPacketsItCannotPlace) {
    asio::io_context io;
    auto identity = tls::server_config(std::nullopt, false);
    ASSERT_TRUE(identity.ok());
    test_support::LoopEndpoint server(io, identity->config);
    asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

    auto exchange = [&](const Bytes& packet) -> std::optional<Bytes> {
        std::optional<Bytes> answer;
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            peer.send_to(asio::buffer(packet.data(), packet.size()), server.address());
            using namespace asio::experimental::awaitable_operators;
            Bytes buffer(2048);
            UdpAddress from;
            auto got = co_await (peer.async_receive_from(asio::buffer(buffer), from, test_support::kNoThrow) ||
                                 test_support::sleep_for(std::chrono::milliseconds(300)));
            if (got.index() == 0) {
                auto [ec, n] = std::get<0>(got);
                if (!ec) answer = Bytes(buffer.begin(), buffer.begin() + n);
            }
        }());
        return answer;
    };

    // A long header of a version nobody speaks, padded like an Initial.
    Bytes unknown_version(1200, std::byte{0});
    const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
    std::memcpy(unknown_version.data(), head, sizeof head);
    auto negotiation = exchange(unknown_version);
    ASSERT_TRUE(negotiation.has_value());
    ASSERT_GE(negotiation->size(), 7u);
    EXPECT_EQ(std::to_integer<unsigned>((*negotiation)[0]) & 0x80, 0x80u);
    EXPECT_EQ(std::to_integer<unsigned>((*negotiation)[1]) | std::to_integer<unsigned>((*negotiation)[2]) |
                  std::to_integer<unsigned>((*negotiation)[3]) | std::to_integer<unsigned>((*negotiation)[4]),
              0u);  // version 0

    // A short packet for a connection the server does not know: a stateless reset, smaller than what came.
    Bytes stray(60, std::byte{0x33});
    stray[0] = std::byte{0x41};
    auto reset = exchange(stray);
    ASSERT_TRUE(reset.has_value());
    EXPECT_LT(reset->size(), stray.size());
    EXPECT_EQ(std::to_integer<unsigned>((*reset)[0]) & 0xc0, 0x40u);

    // Too short to answer without helping an amplification.
    EXPECT_FALSE(exchange(Bytes(30, std::byte{0x41})).has_value());
}

// A socket that never runs dry must not hold the endpoint's thread: with many datagrams already waiting, a task
// posted beside the receive loop runs while most of them still wait.
TEST(QuicEndpoint, BusySocketLeavesItsThreadToOtherTasks) {
    asio::io_context io;
    LoopEndpoint server(io, std::nullopt);
    asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Short packets for no connection, too short for an answer: each costs the endpoint a look only.
    Bytes stray(30, std::byte{0x41});
    for (int n = 0; n < 1000; ++n)
        peer.send_to(asio::buffer(stray.data(), stray.size()), server.address());
    int next_waiting = -1;
    asio::post(io, [&] {
        // The size of the next datagram still waiting on the socket, 0 when none is left.
        ASSERT_EQ(::ioctl(server.shared().quic->io.native_handle(), FIONREAD, &next_waiting), 0);
        io.stop();
    });
    io.run();
    EXPECT_EQ(next_waiting, int(stray.size()));
}

// Each new connection's first packet costs the server a key exchange and a signature. A burst of them that
// reached the socket before an established connection's datagram must not all be worked through first; they
// are all answered later all the same.
TEST(QuicEndpoint, NewConnectionsWaitBehindEstablishedTraffic) {
    constexpr std::size_t kNew = 40;
    constexpr std::size_t kWorkers = 2;  // each takes its own turns
    asio::io_context io;
    auto identity = server_identity();
    LoopEndpoint server(io.get_executor(), identity.config, kWorkers);
    LoopEndpoint client(io, std::nullopt);
    auto config = tls::game_client_config(std::nullopt);
    // The new connections' side runs only when the test lets it.
    asio::io_context others_io;
    LoopEndpoint others(others_io, std::nullopt);
    std::size_t connected = 0;

    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, *config);
        if (!pair) co_return;
        for (std::size_t n = 0; n < kNew; ++n)
            start_connect(others_io, others, *config, server.address(), connected);
        others_io.poll();  // their first packets wait on the server's socket
        EXPECT_TRUE(pair->client.send_datagram(Bytes(100, std::byte{7})).ok());
        auto got = co_await pair->server.read_datagram();
        EXPECT_TRUE(got.ok());
        // The established one, and the few new ones whose turn came first.
        EXPECT_LE(server.endpoint().connection_count(), 1 + 2 * kWorkers);

        for (int n = 0; n < 5000 && connected < kNew; ++n) {
            others_io.poll();
            co_await sleep_for(1ms);
        }
        EXPECT_EQ(connected, kNew);
    }());
}

// A peer whose first packet waits longer than its retransmission timer sends it again. Each copy that took a place
// in the queue would take a turn too, so that with many peers waiting, most turns went to copies and the waits,
// and with them the copies, grew.
TEST(QuicEndpoint, CopiesOfAWaitingFirstPacketTakeNoTurn) {
    constexpr std::size_t kCopies = 20;
    asio::io_context io;
    auto identity = server_identity();
    LoopEndpoint server(io.get_executor(), identity.config, 1);
    LoopEndpoint client(io, std::nullopt);
    auto config = tls::game_client_config(std::nullopt);
    // The new connections' side runs only when the test lets it.
    asio::io_context others_io;
    LoopEndpoint others(others_io, std::nullopt);
    std::optional<Bytes> first;  // the first new connection's first packet
    others.watch_sent([&](ByteView packet) {
        if (!first) first = Bytes(packet.begin(), packet.end());
    });
    asio::ip::udp::socket copier = test_support::loopback_socket(io);
    std::size_t connected = 0;
    auto connect = [&] {
        start_connect(others_io, others, *config, server.address(), connected);
        others_io.poll();  // its first packet waits on the server's socket
    };

    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, *config);
        if (!pair) co_return;
        connect();
        EXPECT_TRUE(first.has_value());
        if (!first) co_return;
        for (std::size_t n = 0; n < kCopies; ++n)
            copier.send_to(asio::buffer(first->data(), first->size()), server.address());
        connect();
        EXPECT_TRUE(pair->client.send_datagram(Bytes(100, std::byte{7})).ok());
        auto got = co_await pair->server.read_datagram();
        EXPECT_TRUE(got.ok());
        // The first turn, which ran before the datagram was read, took both new peers, not one and a copy.
        EXPECT_EQ(server.endpoint().connection_count(), 3u);

        for (int n = 0; n < 5000 && connected < 2; ++n) {
            others_io.poll();
            co_await sleep_for(1ms);
        }
        EXPECT_EQ(connected, 2u);
    }());
}

TEST(QuicEndpoint, StatsCountSentAndLostPackets) {
    // A fifth of the client's packets never arrive, whether each carries one datagram or several: the share
    // lost is of packets, not of the datagrams in them.
    for (int per_packet : {1, 8}) {
        SCOPED_TRACE(per_packet);
        asio::io_context io;
        auto identity = server_identity();
        LoopEndpoint server(io, identity.config);
        LoopEndpoint client(io, std::nullopt, 0.2);
        auto config = tls::game_client_config(std::nullopt);

        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto pair = co_await connect_pair(client, server, *config);
            if (!pair) co_return;
            for (int n = 0; n < 200; ++n) {
                // Sent before the flush they schedule, they share one packet.
                for (int k = 0; k < per_packet; ++k)
                    EXPECT_TRUE(pair->client.send_datagram(Bytes(100)).ok());
                // One burst a packet: on a busy machine two bursts can otherwise share one flush.
                while (pair->client.datagram_send_space() < 32768)
                    co_await sleep_for(1ms);
            }
            co_await sleep_for(300ms);  // long enough for the losses to be declared
            quic::PathStats stats = pair->client.stats();
            EXPECT_GE(stats.sent_packets, 200u);
            EXPECT_GT(stats.lost_packets, 0u);
            // About a fifth of all packets is drawn, acknowledgements among them.
            EXPECT_LT(double(stats.lost_packets) / double(stats.sent_packets), 0.35);
            EXPECT_GT(stats.min_rtt.count(), 0);
            EXPECT_GT(stats.latest_rtt.count(), 0);
        }());
    }
}

}  // namespace
}  // namespace norv_net
