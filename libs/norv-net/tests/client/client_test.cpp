// The client joins the real server over QUIC on 127.0.0.1, as a player's game does, and reports how it ended.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/handle.hpp"
#include "game_server.hpp"
#include "security/identity.hpp"
#include "server/records/names.hpp"

namespace norv_net::client {
namespace {

using namespace std::chrono_literals;
using test_support::GameServer;
using E = ClientEvent;
using Kind = quic::CloseInfo::Kind;

// A client and every event it reported so far.
struct Player {
    explicit Player(ClientHandle h) : handle(std::move(h)) {}

    ClientHandle handle;
    std::vector<ClientEvent> seen;

    // Waits until an event of that kind came, and gives it.
    template <class T>
    std::optional<T> wait_for() {
        std::optional<T> found;
        GameServer::until([&] {
            // The handle's events are moved into seen, so those of other kinds are kept for later
            // waits and for checks on the whole history.
            for (ClientEvent& e : handle.events())
                seen.push_back(std::move(e));
            // The search covers everything seen so far, so an event that an earlier wait took in
            // counts at once. With several of that kind, the last one wins.
            for (const ClientEvent& e : seen)
                if (const auto* t = std::get_if<T>(&e.value)) found = *t;
            return found.has_value();
        });
        // Empty if the wait ended without such an event, so callers assert on the result before
        // they read it.
        return found;
    }
};

Player join(const GameServer& server, std::string name) {
    // Each call makes a new identity, so no two players of a test share a key.
    auto started = start(server.address(), std::move(name), *identity::generate());
    // A throw, because the fatal gtest assertions work only in functions that return void.
    if (!started) throw std::runtime_error(started.error());
    return Player(std::move(*started));
}

TEST(Client, TwoJoinSeeEachOtherMoveTalkToTheServerAndEndByKickAndBye) {
    GameServer server;
    Player ann = join(server, "Ann");
    auto ann_in = ann.wait_for<E::Connected>();
    ASSERT_TRUE(ann_in);
    EXPECT_EQ(ann_in->me, 1u);
    EXPECT_EQ(ann_in->others, 0u);
    EXPECT_EQ(ann.handle.world().status, "connected to " + server.address() + " as #1");

    Player bob = join(server, "Bob");
    auto bob_in = bob.wait_for<E::Connected>();
    ASSERT_TRUE(bob_in);
    EXPECT_EQ(bob_in->me, 2u);
    EXPECT_EQ(bob_in->others, 1u);
    // Ann joined first, so Bob must know her from his own welcome, while Ann learns of Bob through
    // a Joined event.
    ClientWorld seen_by_bob = bob.handle.world();
    ASSERT_TRUE(seen_by_bob.players.contains(1));
    EXPECT_EQ(seen_by_bob.players.at(1).name, "Ann");
    EXPECT_EQ(seen_by_bob.me, 2u);
    auto bob_came = ann.wait_for<E::Joined>();
    ASSERT_TRUE(bob_came);
    EXPECT_EQ(bob_came->player.id, 2u);
    EXPECT_EQ(bob_came->player.name, "Bob");
    EXPECT_TRUE(ann.handle.world().players.contains(2));

    // Their states reach each other. Each new one replaces a waiting one in the outbox; a few cross at 30 a second.
    proto::StateFields walking;
    walking.vital = 200;
    // The second coordinate grows with seq: at seq 10 it is 2.0 + 0.5 * 10 = 7.0, the value
    // checked below. These numbers are exact in binary, so comparing floats for equality is sound.
    for (std::uint32_t seq = 1; seq <= 10; ++seq) {
        walking.seq = seq;
        walking.pos = {1.5f, 2.0f + 0.5f * float(seq), 3.0f};
        ann.handle.send_state(walking);
        bob.handle.send_state(walking);
        std::this_thread::sleep_for(30ms);
    }
    // Waits for the last seq instead of counting states, since earlier ones may never arrive.
    EXPECT_TRUE(GameServer::until([&] {
        auto states = bob.handle.world().player_states;
        return states.contains(1) && states.at(1).state.seq == 10;
    }));
    EXPECT_EQ(bob.handle.world().player_states.at(1).state.pos, (std::array<float, 3>{1.5f, 7.0f, 3.0f}));
    EXPECT_TRUE(GameServer::until([&] { return ann.handle.world().player_states.contains(2); }));

    // What a game's scripts send reaches the resources.
    ann.handle.event("race:ready", {proto::JsonValue(std::uint64_t{3}), proto::JsonValue(std::string("go"))});
    ann.handle.command("/vote yes");
    using Heard = test_support::HeardHook::Heard;
    // The event was sent before the command, so once the command is heard the events are read
    // without a wait of their own.
    EXPECT_TRUE(GameServer::until([&] { return !server.heard().commands().empty(); }));
    EXPECT_EQ(server.heard().events(),
              (std::vector<Heard>{
                  {1, "race:ready", {proto::JsonValue(std::uint64_t{3}), proto::JsonValue(std::string("go"))}}}));
    EXPECT_EQ(server.heard().commands(), (std::vector<Heard>{{1, "/vote yes", {}}}));

    // The reason reaches the client behind the prefix "kicked: ". The ending also clears the
    // client's own id and its list of players, and no event may follow the Disconnected.
    ASSERT_TRUE(server.kick(1, "rude words"));
    auto ann_out = ann.wait_for<E::Disconnected>();
    ASSERT_TRUE(ann_out);
    EXPECT_EQ(ann_out->reason, "kicked: rude words");
    ClientWorld after = ann.handle.world();
    EXPECT_EQ(after.status, "not connected: kicked: rude words");
    EXPECT_FALSE(after.me);
    EXPECT_TRUE(after.players.empty());
    EXPECT_TRUE(std::holds_alternative<E::Disconnected>(ann.seen.back().value));
    auto ann_left = bob.wait_for<E::Left>();
    ASSERT_TRUE(ann_left);
    EXPECT_EQ(ann_left->id, 1u);

    bob.handle.close();
    EXPECT_TRUE(GameServer::until([&] { return server.players() == 0; }));
    // Leaving the player count and recording the ending are waited for separately, because one
    // does not show that the other has happened.
    EXPECT_TRUE(GameServer::until([&] { return server.endings().size() == 2; }));
    EXPECT_TRUE(server.logged("#1 Ann out: "));
    EXPECT_TRUE(server.logged("#2 Bob out: said bye"));
    auto endings = server.endings();
    ASSERT_EQ(endings.size(), 2u);
    // Ann's ending comes first, as she was out before Bob closed. The last field is by_peer, false
    // here because the server itself closed her connection.
    EXPECT_EQ(endings[0], (quic::CloseInfo{Kind::Application, 3, "kicked: rude words", false}));
}

// start_on runs a client on an executor the caller supplies, so one thread carries all eight here.
TEST(Client, ManyClientsShareTheirCallersThread) {
    GameServer server;
    asio::io_context io;
    // Without this guard, run() could find nothing to do before the first client starts and
    // return, leaving the clients with no thread to run on.
    auto work = asio::make_work_guard(io);
    std::thread carrier([&] { io.run(); });
    std::vector<Player> players;
    for (int i = 0; i < 8; ++i) {
        auto started = start_on(io.get_executor(), server.address(), "Bot " + std::to_string(i),
                                *identity::generate(), program_hello_options());
        ASSERT_TRUE(started) << started.error();
        players.emplace_back(std::move(*started));
    }
    for (Player& p : players)
        EXPECT_TRUE(p.wait_for<E::Connected>());
    // Checked only after every client had its Connected wait, and before the first one closes.
    EXPECT_EQ(server.players(), 8u);
    for (Player& p : players)
        p.handle.close();
    EXPECT_TRUE(GameServer::until([&] { return server.players() == 0; }));
    EXPECT_TRUE(GameServer::until([&] { return server.endings().size() == 8; }));
    // A client that closes by itself ends with code 0 and "bye", unlike the code 3 of a kick.
    for (const auto& ended : server.endings()) {
        EXPECT_EQ(ended.code, 0u);
        EXPECT_EQ(ended.reason, "bye");
    }
    auto lines = server.lines();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.ends_with("out: said bye"); }), 8);
    // Dropping the guard lets run() return once its remaining work is done. The join would
    // otherwise wait forever.
    work.reset();
    carrier.join();
}

TEST(Client, ABurstOfDeathsAndRespawnsEndsAliveForTheOthers) {
    GameServer server;
    Player ann = join(server, "Ann");
    ASSERT_TRUE(ann.wait_for<E::Connected>());
    Player bob = join(server, "Bob");
    ASSERT_TRUE(bob.wait_for<E::Connected>());
    Player cid = join(server, "Cid");
    ASSERT_TRUE(cid.wait_for<E::Connected>());
    // Five reports leave without a pause, two deaths in a row among them. Unlike walking states,
    // none may replace another: losing or swapping the last two would leave Ann dead for the
    // others.
    ann.handle.died(2, 0);
    ann.handle.died(std::nullopt, 0);
    ann.handle.respawned();
    ann.handle.died(3, 0);
    ann.handle.respawned();
    for (Player* other : {&bob, &cid}) {
        std::vector<std::string> heard;
        GameServer::until([&] {
            for (ClientEvent& e : other->handle.events())
                other->seen.push_back(std::move(e));
            // The list is built again from all of seen on each try. Without the clear, a second
            // pass would count the same events twice.
            heard.clear();
            for (const ClientEvent& e : other->seen) {
                if (const auto* died = std::get_if<E::Died>(&e.value); died && died->id == 1) heard.push_back("died");
                if (const auto* back = std::get_if<E::Respawned>(&e.value); back && back->id == 1)
                    heard.push_back("respawned");
            }
            // A sixth report, if present, keeps this from holding, and the comparison below then
            // fails on the longer list.
            return heard.size() == 5;
        });
        EXPECT_EQ(heard, (std::vector<std::string>{"died", "died", "respawned", "died", "respawned"}));
    }
}

TEST(Client, AnEndingInAnErrorClosesTheConnectionAtOnce) {
    GameServer server;
    Player ann = join(server, "Ann");
    ASSERT_TRUE(ann.wait_for<E::Connected>());
    // 2 << 20 is 2,097,152 bytes, twice the limit.
    ann.handle.command(std::string(2 << 20, 'x'));  // over the 1 MiB a message may have
    auto out = ann.wait_for<E::Disconnected>();
    ASSERT_TRUE(out);
    // The time starts when the client has reported its ending, so it measures only how long the
    // server takes to record its own.
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(GameServer::until([&] { return !server.endings().empty(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 1s) << "not left to the idle timeout";
    // Either end may close first: the client's bye, or the server's own once its
    // reader has seen the client's streams go.
    auto endings = server.endings();
    ASSERT_EQ(endings.size(), 1u);
    // Overwriting by_peer makes the comparison accept a close from either end, while kind, code
    // and reason must still match.
    endings[0].by_peer = true;
    EXPECT_EQ(endings[0], (quic::CloseInfo{Kind::Application, 0, "bye", true}));
    EXPECT_TRUE(GameServer::until([&] { return server.players() == 0; }));
}

TEST(Client, ARefusedJoinReportsTheServersReason) {
    server::Rules rules;
    rules.filter = true;
    // The word is folded before it goes into the set, so the set holds the folded form that "Rude
    // Boy" is matched through.
    rules.words.insert(names::fold_listed_word("rude"));
    // The server has a single place. The refused "Rude Boy" must not keep it, or Ann could not
    // join afterwards.
    GameServer server(1, steady_clock(), rules);

    // The lambda returns nothing, which the ASSERT macros need; a failed one leaves only the
    // lambda, not the whole test.
    auto refused = [&](const char* name, const std::string& reason) {
        SCOPED_TRACE(name);
        Player player = join(server, name);
        auto out = player.wait_for<E::Disconnected>();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->reason, "refused: " + reason);
        // Asking for Refused after Disconnected works in either order of arrival, as wait_for also
        // searches what it has already taken in.
        auto said = player.wait_for<E::Refused>();
        ASSERT_TRUE(said);
        EXPECT_EQ(said->reason, reason);
        EXPECT_EQ(player.handle.world().status, "not connected: refused: " + reason);
        for (const ClientEvent& e : player.seen)
            EXPECT_FALSE(std::holds_alternative<E::Connected>(e.value));
    };
    // Refused after the proof, by the admission.
    refused("Rude Boy", std::string(names::kNameNotAllowed));
    // Refused at the hello: the one place is taken.
    Player ann = join(server, "Ann");
    ASSERT_TRUE(ann.wait_for<E::Connected>());
    refused("Bob", std::string(server::kServerFull));
    EXPECT_TRUE(GameServer::until([&] { return server.endings().size() >= 2; }));
    // Ann is still connected, so only the two refusals may stand here, both with code 1 and closed
    // by the server.
    EXPECT_EQ(server.endings(),
              (std::vector<quic::CloseInfo>{{Kind::Application, 1, std::string(names::kNameNotAllowed), false},
                                            {Kind::Application, 1, std::string(server::kServerFull), false}}));
}

TEST(Client, OnlyTheServersCloseWithCode3AndTheKickPrefixIsAKick) {
    using Info = quic::CloseInfo;
    // The text is 8 + 300 = 308 characters long. Cut to 200, it keeps the prefix and 192 of the
    // letters.
    std::string long_reason = "kicked: " + std::string(300, 'x');
    struct Case {
        const char* what;
        std::optional<Info> closed;
        std::optional<std::string> kick;
    } cases[] = {
        {"a kick", Info{Kind::Application, 3, "kicked: rude words", true}, "kicked: rude words"},
        {"code 1", Info{Kind::Application, 1, "kicked: rude words", true}, std::nullopt},
        {"the prefix without its blank", Info{Kind::Application, 3, "kicked:", true}, std::nullopt},
        {"our own close", Info{Kind::Application, 3, "kicked: rude words", false}, std::nullopt},
        {"a transport close", Info{Kind::Transport, 3, "kicked: rude words", true}, std::nullopt},
        {"still open", std::nullopt, std::nullopt},
        {"long", Info{Kind::Application, 3, long_reason, true}, long_reason.substr(0, 200)},
        {"controls left out",
         Info{Kind::Application, 3,
              "kicked: a\nb\xe2\x80\xae"
              "c\xff",
              true},
         "kicked: abc\xef\xbf\xbd"},
    };
    // Each row that gives nothing differs from the first in one respect: the code, the prefix, the
    // side that closed, the kind of close, or there being no close at all. In the last row the
    // newline and the direction override vanish, while the broken byte becomes U+FFFD.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kick_reason(c.closed), c.kick);
    }
}

}  // namespace
}  // namespace norv_net::client
