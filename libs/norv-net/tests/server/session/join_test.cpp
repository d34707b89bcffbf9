// Games join a real server over QUIC on loopback. The QUIC layer runs on real time; the join's deadlines and
// the away hold run on the test clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <functional>

#include "base/hex.hpp"
#include "loopback.hpp"
#include "proto/client_msg.hpp"
#include "quic_loop.hpp"
#include "security/identity.hpp"
#include "server/access.hpp"
#include "server/hook.hpp"
#include "server/join_server.hpp"
#include "server/records/bans.hpp"
#include "server/server.hpp"
#include "test_clock.hpp"
#include "test_game.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using norv_net::test_support::LoopEndpoint;
using norv_net::test_support::sleep_for;
using test_support::Lines;
using test_support::TestClock;
using test_support::TestGame;
using Kind = quic::CloseInfo::Kind;
using Proof = TestGame::Proof;

using test_support::as;
using test_support::JoinServer;
using test_support::limits;

TEST(Join, TwoGamesJoinAndHearOfEachOther) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame a = co_await s.game();
        auto welcomed = co_await a.join(a.hello("Ann"));
        EXPECT_TRUE(a.challenge().has_value());
        if (!(a.challenge().has_value())) co_return;
        EXPECT_EQ(a.challenge()->nonce.size(), 64u);
        EXPECT_FALSE(a.challenge()->fluxer_required.has_value());
        const auto* welcome = as<proto::ServerMsg::Welcome>(welcomed);
        EXPECT_NE(welcome, nullptr);
        if (welcome == nullptr) co_return;
        EXPECT_EQ(welcome->id, 1u);
        EXPECT_TRUE(welcome->players.empty());
        EXPECT_EQ(welcome->vehicle_looks, true);

        TestGame b = co_await s.game();
        auto second = co_await b.join(b.hello("Bob"));
        const auto* bobs = as<proto::ServerMsg::Welcome>(second);
        EXPECT_NE(bobs, nullptr);
        if (bobs == nullptr) co_return;
        EXPECT_EQ(bobs->id, 2u);
        EXPECT_EQ(bobs->players.size(), 1u);
        if (bobs->players.size() != 1u) co_return;
        EXPECT_EQ(bobs->players[0], (proto::PlayerInfo{1, "Ann", a.key(), std::nullopt}));

        auto heard = co_await a.next();
        const auto* joined = as<proto::ServerMsg::Joined>(heard);
        EXPECT_NE(joined, nullptr);
        if (joined == nullptr) co_return;
        EXPECT_EQ(joined->player, (proto::PlayerInfo{2, "Bob", b.key(), std::nullopt}));
        EXPECT_TRUE(co_await s.until([&] { return s.hook->joined().size() == 2; }));
        co_await s.settle();
        EXPECT_EQ(s.hook->joined(), (std::vector<std::uint32_t>{1, 2}));
        EXPECT_TRUE(s.logged(": #2 Bob (" + b.key().substr(0, 8) + ") in; 2 players build=192"));
    }));
}

TEST(Join, ValuesTakenFromTheChallengeAndTheKeyInOneForm) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame game = co_await s.game();
        proto::ClientMsg::Hello hello = game.hello("Ann");
        hello.street = true;
        for (char& c : hello.key)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        auto welcomed = co_await game.join(hello);
        const auto* welcome = as<proto::ServerMsg::Welcome>(welcomed);
        EXPECT_NE(welcome, nullptr);
        if (!welcome) co_return;
        Bytes nonce = *unhex(game.challenge()->nonce);
        auto le64 = [&](std::size_t at) {
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < 8; ++i)
                v |= std::uint64_t(std::to_integer<std::uint8_t>(nonce[at + i])) << (8 * i);
            return v;
        };
        EXPECT_EQ(welcome->street_session, std::max<std::uint64_t>(le64(0), 1));
        with_lock(s.handle, [&](ServerState& st) {
            const Player& p = st.players.at(1);
            EXPECT_EQ(p.connection_id, le64(8));
            EXPECT_EQ(p.info().key, game.key());  // lower case, as every key is kept
            EXPECT_EQ(p.hello_key, game.key());
            EXPECT_TRUE(p.street);
        });
    }));
}

TEST(Join, AServerThatRequiresFluxerNamesThePlayerAfterItsAccount) {
    JoinServer s;
    IdentityKey issuer = *identity::generate();
    with_lock(s.handle, [&](ServerState& st) {
        st.fluxer = std::make_shared<FluxerConfig>(FluxerConfig{true, {identity::public_hex(issuer)}});
    });
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame game = co_await s.game();
        const std::uint64_t now = s.clock.unix_seconds();
        std::string data = R"({"v":1,"account":{"id":"1234","username":"ann","global_name":"Annie"},"key":")" +
                           game.key() + R"(","issuer":")" + identity::public_hex(issuer) + R"(","issued":)" +
                           std::to_string(now - 10) + R"(,"expires":)" + std::to_string(now + 600) + "}";
        proto::Pass pass{data, identity::sign_hex(issuer, bytes_of(data))};
        auto welcomed = co_await game.join(game.hello(""), Proof::Bound, pass);
        EXPECT_EQ(game.challenge()->fluxer_required, true);
        EXPECT_NE(as<proto::ServerMsg::Welcome>(welcomed), nullptr);
        EXPECT_TRUE(s.logged(": #1 Annie (" + game.key().substr(0, 8) + ") in; 1 players"));
        EXPECT_TRUE(s.logged("Fluxer account accepted: 1234"));

        TestGame without = co_await s.game();
        auto refused = co_await without.join(without.hello("Bob"));
        EXPECT_NE(as<proto::ServerMsg::Refused>(refused), nullptr);
    }));
}

TEST(Join, RefusalsAreSentAndCloseWithCodeOne) {
    struct Case {
        const char* name;
        std::string reason;
        std::function<void(proto::ClientMsg::Hello&)> hello = {};
        Proof proof = Proof::Bound;
        std::function<void(ServerState&, const std::string& key)> setup = {};
        JoinLimits join_limits = limits();
        int others = 0;  // players who join first
    };
    const Case cases[] = {
        {"protocol 10", "your tavo is older than this server's (protocol 10, the server 11): update tavo",
         [](auto& h) { h.version = 10; }},
        {"protocol 12", "this server runs an older tavo (protocol 11, yours 12): it needs updating",
         [](auto& h) { h.version = 12; }},
        {"a name of blanks", "no name", [](auto& h) { h.name = " \t\x01 \x7f "; }},
        {"a filtered name", "Character name required: that name is not allowed. Choose another.",
         [](auto& h) { h.name = "Big Dick"; }},
        {"a full server", "the server is full", {}, Proof::Bound, {}, limits(1), 1},
        {"an old build refused",
         "Your Tavo (build 150) is older than build 192. Leave the server to let it update, or type `update now` in "
         "F9, then restart the game.",
         [](auto& h) { h.build = 150; }, Proof::Bound, {}, limits(16, OldBuilds::Refuse)},
        {"a bad signature", "the signature does not match the key", {}, Proof::BadSignature},
        {"a guest where Fluxer is required", "Update tavo to join with your identity and permissions.", {},
         Proof::KeyOnly,
         [](ServerState& st, const std::string&) { st.fluxer = std::make_shared<FluxerConfig>(FluxerConfig{true, {}}); }},
        {"banned", "Banned: cheating", {}, Proof::Bound,
         [](ServerState& st, const std::string& key) { EXPECT_TRUE(record_list::add(st.bans, key, "Ann", "console", "cheating", 0)); }},
        {"not invited", "This server is for invited players only.", {}, Proof::Bound,
         [](ServerState& st, const std::string&) { st.invitations.state.invitations_on = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JoinServer s(c.join_limits);
        EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
            std::vector<TestGame> others;
            for (int i = 0; i < c.others; ++i) {
                others.push_back(co_await s.game());
                auto in = co_await others.back().join(others.back().hello("Other" + std::to_string(i)));
                EXPECT_NE(as<proto::ServerMsg::Welcome>(in), nullptr);
            }
            TestGame game = co_await s.game();
            if (c.setup) with_lock(s.handle, [&](ServerState& st) { c.setup(st, game.key()); });
            proto::ClientMsg::Hello hello = game.hello("Ann");
            if (c.hello) c.hello(hello);
            auto answer = co_await game.join(hello, c.proof);
            const auto* refused = as<proto::ServerMsg::Refused>(answer);
            EXPECT_NE(refused, nullptr);
            if (refused) {
                EXPECT_EQ(refused->reason, c.reason);
            }
            quic::CloseInfo closed = co_await game.connection().closed();
            EXPECT_EQ(closed, (quic::CloseInfo{Kind::Application, 1, c.reason, true}));
        }));
    }
}

TEST(Join, NoStreamForSixtySecondsEndsTheJoinSilently) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame game = co_await s.game();
        co_await s.advance(59s);
        EXPECT_FALSE(game.connection().close_info().has_value());
        co_await s.advance(1s);
        quic::CloseInfo closed = co_await game.connection().closed();
        EXPECT_EQ(closed, (quic::CloseInfo{Kind::Application, 0, "", true}));
        EXPECT_TRUE(s.logged(": protocol: did not join in time"));
        EXPECT_EQ(s.server.gate().pending(), 0u);
    }));
}

// Pushes the join of `game` out of the gate with 16 newer joins from the same (local) origin.
asio::awaitable<std::vector<TestGame>> sixteen_newer(JoinServer& s) {
    std::vector<TestGame> newer;
    for (int i = 0; i < 16; ++i)
        newer.push_back(co_await s.game());
    co_return newer;
}

TEST(Join, ADisplacedJoinEndsAtOnceAJoinedOneGoesOn) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame joined = co_await s.game();
        EXPECT_NE(as<proto::ServerMsg::Welcome>(co_await joined.join(joined.hello("Ann"))), nullptr);
        TestGame waiting = co_await s.game();
        // Half a frame length: the session waits in the hello.
        const std::byte part[2] = {std::byte{0x20}, std::byte{0}};
        EXPECT_TRUE((co_await waiting.send_bytes(part)).ok());
        co_await s.settle();
        EXPECT_EQ(s.server.gate().pending(), 1u);

        auto newer = co_await sixteen_newer(s);
        quic::CloseInfo closed = co_await waiting.connection().closed();
        EXPECT_EQ(closed, (quic::CloseInfo{Kind::Application, 0, "", true}));
        EXPECT_TRUE(s.logged(": protocol: did not join in time"));
        EXPECT_FALSE(joined.connection().close_info().has_value());
        EXPECT_EQ(s.players(), 1u);
        EXPECT_EQ(s.server.gate().pending(), 16u);
    }));
}

TEST(Join, SeventeenFromOneAddressPushOutTheOldest) {
    JoinServer s;
    LoopEndpoint elsewhere(s.io, std::nullopt, 0.0, steady_clock(), "127.0.0.2");
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        std::vector<TestGame> games;
        for (int i = 0; i < 17; ++i)
            games.push_back(co_await s.game(std::nullopt, &elsewhere));
        quic::CloseInfo closed = co_await games.front().connection().closed();
        EXPECT_EQ(closed, (quic::CloseInfo{Kind::Application, 0, "", true}));
        EXPECT_TRUE(s.logged("127.0.0.2:" + std::to_string(elsewhere.address().port()) +
                             ": protocol: did not join in time"));
        co_await s.settle();
        for (std::size_t i = 1; i < games.size(); ++i)
            EXPECT_FALSE(games[i].connection().close_info().has_value()) << i;
        // The latest still joins.
        EXPECT_NE(as<proto::ServerMsg::Welcome>(co_await games.back().join(games.back().hello("Late"))), nullptr);
    }));
}

// A hello whose frame body is exactly `size` bytes.
std::string hello_of_size(const TestGame& game, std::size_t size) {
    proto::ClientMsg::Hello hello = game.hello("");
    auto base = proto::encode_client_msg(proto::ClientMsg{hello}, 1 << 20);
    EXPECT_TRUE(base.ok());
    hello.name = std::string(size - base->size(), 'n');
    auto body = proto::encode_client_msg(proto::ClientMsg{hello}, 1 << 20);
    EXPECT_EQ(body->size(), size);
    return *body;
}

TEST(Join, HelloFramesUpTo4096Bytes) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame fits = co_await s.game();
        EXPECT_TRUE((co_await fits.send_body(hello_of_size(fits, 4096))).ok());
        EXPECT_NE(as<proto::ServerMsg::Challenge>(co_await fits.next()), nullptr);

        TestGame over = co_await s.game();
        EXPECT_TRUE((co_await over.send_body(hello_of_size(over, 4097))).ok());
        quic::CloseInfo closed = co_await over.connection().closed();
        EXPECT_EQ(closed, (quic::CloseInfo{Kind::Application, 0, "", true}));
        EXPECT_TRUE(s.logged("4097"));
    }));
}

TEST(Join, ALongNameIsCutTo32Characters) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame a = co_await s.game();
        const std::string forty = "  Abcdefghijklmnopqrstuvwxyz0123456789ABCD";
        EXPECT_NE(as<proto::ServerMsg::Welcome>(co_await a.join(a.hello(forty))), nullptr);
        TestGame b = co_await s.game();
        auto welcomed = co_await b.join(b.hello("Bob"));
        const auto* welcome = as<proto::ServerMsg::Welcome>(welcomed);
        EXPECT_NE(welcome, nullptr);
        if (welcome == nullptr) co_return;
        EXPECT_EQ(welcome->players.size(), 1u);
        if (welcome->players.size() != 1u) co_return;
        EXPECT_EQ(welcome->players[0].name, "Abcdefghijklmnopqrstuvwxyz012345");
    }));
}

TEST(Join, TheSameKeyAgainReplacesTheOldConnectionEvenWhenFull) {
    JoinServer s(limits(1));
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame first = co_await s.game();
        EXPECT_NE(as<proto::ServerMsg::Welcome>(co_await first.join(first.hello("Ann"))), nullptr);
        TestGame again = co_await s.game(first.identity());
        auto welcomed = co_await again.join(again.hello("Ann"));
        const auto* welcome = as<proto::ServerMsg::Welcome>(welcomed);
        EXPECT_NE(welcome, nullptr);
        if (welcome == nullptr) co_return;
        EXPECT_EQ(welcome->id, 1u);
        quic::CloseInfo closed = co_await first.connection().closed();
        EXPECT_EQ(closed, (quic::CloseInfo{Kind::Application, 2, "the same player connected again", true}));
        EXPECT_TRUE(s.logged(": Ann came back as #1; the old connection closed"));
        EXPECT_TRUE(co_await s.until([&] { return s.logged("#1 Ann old connection out: "); }));
        EXPECT_EQ(s.players(), 1u);
    }));
}

TEST(Join, AnAwayPlayerIsHeldFifteenSecondsAGuestIsNot) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame held = co_await s.game();
        EXPECT_NE(as<proto::ServerMsg::Welcome>(co_await held.join(held.hello("Ann"))), nullptr);
        TestGame guest = co_await s.game();
        auto welcomed = co_await guest.join(guest.hello("Gus"), Proof::KeyOnly);
        EXPECT_NE(as<proto::ServerMsg::Welcome>(welcomed), nullptr);
        if (as<proto::ServerMsg::Welcome>(welcomed) == nullptr) co_return;
        EXPECT_EQ(as<proto::ServerMsg::Welcome>(welcomed)->id, 2u);
        auto notice = co_await guest.next();
        EXPECT_NE(as<proto::ServerMsg::Notice>(notice), nullptr);
        if (as<proto::ServerMsg::Notice>(notice) == nullptr) co_return;
        EXPECT_EQ(as<proto::ServerMsg::Notice>(notice)->text,
                  "Playing as a guest. Update tavo to join with your identity and permissions.");

        proto::ClientMsg away{proto::ClientMsg::Away{}};
        EXPECT_TRUE((co_await guest.send(away)).ok());
        EXPECT_TRUE(co_await s.until([&] { return s.logged("#2 Gus out: away for a moment"); }));
        EXPECT_EQ(s.players(), 1u);

        EXPECT_TRUE((co_await held.send(away)).ok());
        co_await s.settle();
        for (int i = 0; i < 149; ++i) {
            s.clock.advance(100ms);
            co_await sleep_for(1ms);
        }
        co_await s.settle();
        EXPECT_EQ(s.players(), 1u);
        EXPECT_FALSE(s.logged("#1 Ann out:"));
        for (int i = 0; i < 3; ++i)
            co_await s.advance(100ms);
        EXPECT_TRUE(co_await s.until([&] { return s.logged("#1 Ann out: away for a moment"); }));
        EXPECT_EQ(s.players(), 0u);
        quic::CloseInfo ended = co_await held.connection().closed();
        EXPECT_EQ(ended, (quic::CloseInfo{Kind::Application, 0, "bye", true}));
    }));
}

TEST(Join, AReconnectTakesOverAnAwayPlayer) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame held = co_await s.game();
        EXPECT_NE(as<proto::ServerMsg::Welcome>(co_await held.join(held.hello("Ann"))), nullptr);
        proto::ClientMsg away{proto::ClientMsg::Away{}};
        EXPECT_TRUE((co_await held.send(away)).ok());
        co_await s.advance(5s);
        EXPECT_FALSE(held.connection().close_info().has_value());

        TestGame back = co_await s.game(held.identity());
        auto welcomed = co_await back.join(back.hello("Ann"));
        EXPECT_NE(as<proto::ServerMsg::Welcome>(welcomed), nullptr);
        if (as<proto::ServerMsg::Welcome>(welcomed) == nullptr) co_return;
        EXPECT_EQ(as<proto::ServerMsg::Welcome>(welcomed)->id, 1u);
        co_await s.advance(100ms);
        EXPECT_TRUE(co_await s.until([&] { return s.logged("#1 Ann old connection out: away for a moment"); }));
        EXPECT_EQ(s.players(), 1u);
        EXPECT_FALSE(back.connection().close_info().has_value());
        quic::CloseInfo ended = co_await held.connection().closed();
        EXPECT_EQ(ended.code, 2u);  // the takeover closed it first
    }));
}

TEST(Join, ShutdownClosesEveryGameWithCodeFour) {
    JoinServer s;
    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        TestGame a = co_await s.game();
        EXPECT_NE(as<proto::ServerMsg::Welcome>(co_await a.join(a.hello("Ann"))), nullptr);
        TestGame b = co_await s.game();
        EXPECT_NE(as<proto::ServerMsg::Welcome>(co_await b.join(b.hello("Bob"))), nullptr);
        TestGame pending = co_await s.game();
        s.shutdown.fire();
        const quic::CloseInfo stopped{Kind::Application, 4, "the server stopped", true};
        for (TestGame* g : {&a, &b, &pending}) {
            quic::CloseInfo seen = co_await g->connection().closed();
            EXPECT_EQ(seen, stopped);
        }
        EXPECT_TRUE(co_await s.until([&] { return s.loop_ended; }));
        EXPECT_EQ(s.endpoint.endpoint().connection_count(), 0u);
    }));
}

}  // namespace
}  // namespace norv_net::server
