// The client's side of the join against a scripted server: what its hello and proof say, what it keeps of the
// welcome, and how it ends when the server says something else.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/handle.hpp"
#include "game_server.hpp"
#include "base/hex.hpp"
#include "security/identity.hpp"
#include "security/join_proof.hpp"
#include "proto/frame.hpp"
#include "proto/read_client_msg.hpp"
#include "quic_loop.hpp"
#include "test_clock.hpp"

namespace norv_net::client {
namespace {

using namespace std::chrono_literals;
using test_support::GameServer;
using M = proto::ServerMsg;
using E = ClientEvent;

// The server's end of the client's connection and message stream.
struct Peer {
    quic::Connection connection;
    std::unique_ptr<quic::RecvHalf> recv;
    std::unique_ptr<quic::SendHalf> send;

    // Gives nothing both when the read fails and when the stream ends, so a script needs only one
    // check before it stops.
    asio::awaitable<std::optional<proto::ClientMsg>> next() {
        auto got =
            co_await proto::read_message<proto::ClientMsg>(*recv, proto::FrameLimit::message, proto::read_client_msg);
        if (!got || !*got) co_return std::nullopt;
        co_return std::move(**got);
    }
    // msg is held by reference while the write is suspended, so it must live until the co_await is
    // done. The result of the write is dropped; a script notices a lost client at its next read.
    asio::awaitable<void> say(const M& msg) {
        (void)co_await proto::write_message(*send, msg, [](std::string) {});
    }
};

// One connection served by a script on a thread of its own; the connection stays open until the server goes.
class ScriptedServer {
public:
    using Script = std::function<asio::awaitable<void>(Peer&)>;

    // The coroutine is queued before the thread starts, so run() has work from the beginning and
    // does not return at once.
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return without waiting for sleeps, so a script in its 10-second sleep
    // does not hold up the test. The join must come before the members go, because the thread
    // still uses them.
    ~ScriptedServer() {
        io_.stop();
        thread_.join();
    }

    std::string address() const {
        std::ostringstream out;
        out << endpoint_.address();
        return out.str();
    }

private:
    // Takes one connection and one stream. A failure on the way just ends the coroutine, and the
    // test sees it as an event that did not come.
    asio::awaitable<void> serve() {
        auto accepted = co_await test_support::accept_open(endpoint_.endpoint());
        if (!accepted) co_return;
        auto stream = co_await accepted->accept_stream();
        if (!stream) co_return;
        quic::Halves halves = quic::split(std::move(*stream));
        // Kept in a member and not in this coroutine, so the connection stays open after the
        // script has returned.
        peer_.emplace(Peer{*accepted, std::move(halves.recv), std::move(halves.send)});
        co_await script_(*peer_);
    }

    // A script that is a coroutine lambda reads its captures from this stored object, so it must
    // outlive the run of the script.
    Script script_;
    asio::io_context io_;
    // Declared before endpoint_, whose initializer uses io_ and this identity's config. Members
    // are initialized in the order they are declared.
    tls::ServerIdentity identity_ = *tls::server_config(std::nullopt, false);
    test_support::LoopEndpoint endpoint_{io_, identity_.config};
    std::optional<Peer> peer_;
    std::thread thread_;
};

// The client's events until one of that kind came.
template <class T>
std::vector<ClientEvent> events_until(ClientHandle& client) {
    std::vector<ClientEvent> seen;
    GameServer::until([&] {
        for (ClientEvent& e : client.events())
            seen.push_back(std::move(e));
        // Only the last event taken in is looked at. If something else follows the wanted event in
        // the same batch, the wait goes on.
        return !seen.empty() && std::holds_alternative<T>(seen.back().value);
    });
    return seen;
}

ClientHandle start_for(const ScriptedServer& server) {
    auto started = start(server.address(), "Ann", *identity::generate());
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
}

// Gives a text for every outcome, so a failed comparison shows what happened instead of reading an
// event that is not there.
std::string disconnected(std::vector<ClientEvent> seen) {
    if (seen.empty()) return "no events";
    const auto* last = std::get_if<E::Disconnected>(&seen.back().value);
    return last ? last->reason : "not disconnected";
}

TEST(JoinHandshake, TheHelloAndProofAsAGameSendsThemAndTheWelcomeKept) {
    std::optional<proto::ClientMsg::Hello> hello;
    // Starts as Bad, so a script that stops early fails the check below. The server's thread
    // writes this and hello before it sends the welcome, and the test reads them only after
    // waiting for Connected.
    identity::ProofCheck proof = identity::ProofCheck::Bad;
    ScriptedServer server([&](Peer& peer) -> asio::awaitable<void> {
        auto first = co_await peer.next();
        if (!first) co_return;
        hello = std::get<proto::ClientMsg::Hello>(first->value);
        // These 32 bytes are what the text of 64 digits stands for. The proof is checked against
        // the bytes, so the client must have decoded the capitals correctly.
        Bytes nonce(32, std::byte{0xAB});
        std::string upper;  // the nonce in capitals, which a game takes as well
        for (int i = 0; i < 32; ++i)
            upper += "AB";
        M challenge{M::Challenge{upper, std::nullopt}};
        co_await peer.say(challenge);
        auto second = co_await peer.next();
        if (!second) co_return;
        const auto& answer = std::get<proto::ClientMsg::Proof>(second->value);
        // Built from the server's own end of the connection. The result Bound therefore needs a
        // signature made for this very connection, not only one over the nonce.
        auto message = identity::connection_message(peer.connection, nonce);
        if (message && answer.connection_signature)
            proof = identity::check_proof(hello->key, nonce, answer.signature, *answer.connection_signature, *message);
        M::Welcome welcome;
        welcome.id = 4;
        welcome.players = {proto::PlayerInfo{3, "Zed", std::string(64, 'c'), std::nullopt}};
        welcome.objects = {proto::NetObject{.id = 9, .owner = 3, .kind = proto::PedOrVehicle::Ped}};
        welcome.resources = {proto::ResourceRef{"chat", "h"}};
        welcome.street_session = 77;
        // The welcome offers 255, but the hello announced 24, and 24 is what the client's world
        // holds afterwards.
        welcome.mod_v1 = 255;
        welcome.things = true;
        M welcomed{welcome};
        co_await peer.say(welcomed);
        // The pause lets the test take in Connected as the last event before the second welcome
        // ends the connection. events_until would otherwise find Disconnected at the back and wait
        // on.
        co_await test_support::sleep_for(200ms);
        co_await peer.say(welcomed);  // out of turn
        co_await test_support::sleep_for(10s);
    });
    ClientHandle client = start_for(server);
    EXPECT_EQ(client.world().status, "connecting to " + server.address());
    auto seen = events_until<E::Connected>(client);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->name, "Ann");
    EXPECT_EQ(hello->key.size(), 64u);
    EXPECT_EQ(hello->version, 11u);
    EXPECT_EQ(hello->build, 192u);
    EXPECT_EQ(hello->outfits, true);
    EXPECT_EQ(hello->street, true);
    EXPECT_EQ(hello->mod_v1, 24u);
    EXPECT_EQ(hello->things, true);
    EXPECT_FALSE(hello->fluxer);
    EXPECT_EQ(proof, identity::ProofCheck::Bound);

    // The numbers are positions in the event variant, so they change when a kind is inserted
    // before them. The order matters too: what the welcome contains is reported before Connected.
    std::vector<std::size_t> kinds;
    for (const ClientEvent& e : seen)
        kinds.push_back(e.value.index());
    EXPECT_EQ(kinds, (std::vector<std::size_t>{15, 20, 9, 0}));  // World, Object, Resources, Connected
    ClientWorld w = client.world();
    EXPECT_EQ(w.me, 4u);
    EXPECT_EQ(w.status, "connected to " + server.address() + " as #4");
    EXPECT_TRUE(w.players.contains(3));
    EXPECT_TRUE(w.objects.contains(9));
    EXPECT_EQ(w.mod_bits, 24u);
    EXPECT_TRUE(w.held_enabled);
    EXPECT_EQ(w.street_session, 77u);

    // rfind with position 0 gives 0 only when the text starts with the prefix, so the rest of the
    // message stays unchecked.
    EXPECT_EQ(disconnected(events_until<E::Disconnected>(client)).rfind("out of turn: Welcome", 0), 0u);
    EXPECT_EQ(client.world().status.rfind("not connected: out of turn: ", 0), 0u);
}

TEST(JoinHandshake, AnythingButAChallengeOrAGoodNonceEndsTheJoin) {
    struct Case {
        const char* what;
        std::optional<M> answer;  // none: the server ends its stream
        std::string ending;
    } cases[] = {
        {"a notice", M{M::Notice{"hi"}}, "protocol: expected a challenge, got Some(Notice { text: \"hi\" })"},
        {"the end of the stream", std::nullopt, "protocol: expected a challenge, got None"},
        {"63 digits", M{M::Challenge{std::string(63, 'a'), std::nullopt}}, "protocol: expected a 32-byte challenge"},
        {"a g", M{M::Challenge{std::string(63, 'a') + "g", std::nullopt}}, "protocol: expected a 32-byte challenge"},
    };
    // The last two rows fail for different reasons: one nonce is a digit short, the other has the
    // right length but a character that is no hex digit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script refers to the row of this round. That holds because the server is destroyed,
        // and its thread joined, before the next round.
        ScriptedServer server([&](Peer& peer) -> asio::awaitable<void> {
            if (!co_await peer.next()) co_return;
            if (c.answer) {
                M answer = *c.answer;
                co_await peer.say(answer);
            } else
                (void)co_await peer.send->finish_and_wait();
            // The server says nothing more, so the ending must come from the client's own
            // judgement of the answer.
            co_await test_support::sleep_for(10s);
        });
        ClientHandle client = start_for(server);
        EXPECT_EQ(disconnected(events_until<E::Disconnected>(client)), c.ending);
    }
}

// Answers the hello and the proof with a welcome, then passes every later message and datagram to the test.
struct Welcoming {
    // Guards both lists: the server's thread appends to them while the test's thread counts. It is
    // taken only after a read has finished, so it is not held while a coroutine is suspended.
    std::mutex lock;
    std::vector<proto::ClientMsg> messages;
    std::vector<Bytes> datagrams;

    asio::awaitable<void> operator()(Peer& peer) {
        if (!co_await peer.next()) co_return;
        M challenge{M::Challenge{std::string(64, 'a'), std::nullopt}};
        co_await peer.say(challenge);
        if (!co_await peer.next()) co_return;
        M welcome{M::Welcome{.id = 1}};
        co_await peer.say(welcome);
        // A second coroutine reads the datagrams, since the loop below waits on the message
        // stream. It has its own copy of the connection handle, and it needs this-> because the
        // local name hides the member.
        auto datagrams = [this, connection = peer.connection]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto got = co_await connection.read_datagram();
                if (!got) co_return;
                std::lock_guard guard(lock);
                this->datagrams.push_back(std::move(*got));
            }
        };
        asio::co_spawn(co_await asio::this_coro::executor, datagrams, asio::detached);
        for (;;) {
            auto msg = co_await peer.next();
            if (!msg) co_return;
            std::lock_guard guard(lock);
            messages.push_back(std::move(*msg));
        }
    }
    template <class T>
    std::size_t count() {
        std::lock_guard guard(lock);
        return std::size_t(std::count_if(messages.begin(), messages.end(),
                                         [](const proto::ClientMsg& m) { return std::holds_alternative<T>(m.value); }));
    }
    // The first byte of a datagram tells its kind. The check for empty ones keeps d[0] within
    // bounds.
    std::size_t datagrams_of(std::uint8_t kind) {
        std::lock_guard guard(lock);
        return std::size_t(std::count_if(datagrams.begin(), datagrams.end(), [kind](const Bytes& d) {
            return !d.empty() && std::to_integer<std::uint8_t>(d[0]) == kind;
        }));
    }
};

TEST(ClientHandle, RemovalsWaitFiveSecondsAndOverlongPosesStayHome) {
    // The client reads its time from this clock, so the test can pass five seconds without waiting
    // for them.
    test_support::TestClock clock;
    // Shared between the test and the script, because the coroutine goes on using the object after
    // the lambda that started it has returned.
    auto welcoming = std::make_shared<Welcoming>();
    ScriptedServer server([welcoming](Peer& peer) { return (*welcoming)(peer); });
    auto started = start_with(server.address(), "Ann", *identity::generate(), program_hello_options(), clock);
    ASSERT_TRUE(started.ok()) << started.error();
    ClientHandle& client = *started;
    ASSERT_TRUE(GameServer::until([&] { return client.world().me.has_value(); }));

    // Held items are off: the server's welcome did not offer them.
    client.thing_action(proto::ThingAction{proto::ThingAction::Stow{1, 1}});
    // The second removal of the same object falls within the five seconds and is not sent.
    client.remove(7);
    client.remove(7);
    // One byte more than the 1100 a pose may have, so only the next one goes out.
    client.send_object_pose(9, 1, Bytes(1101));
    client.send_object_pose(9, 2, Bytes(1100));
    client.command("/hello");  // arrives after the others, in order
    // The command comes last on the ordered stream. Once it is there, the counts below are final,
    // and a zero means not sent rather than not yet arrived.
    ASSERT_TRUE(GameServer::until([&] { return welcoming->count<proto::ClientMsg::Command>() == 1; }));
    EXPECT_EQ(welcoming->count<proto::ClientMsg::Remove>(), 1u);
    EXPECT_EQ(welcoming->count<proto::ClientMsg::Things>(), 0u);
    // Datagrams have no order relative to the stream, so the pose needs a wait of its own.
    ASSERT_TRUE(GameServer::until([&] { return welcoming->datagrams_of(6) == 1; }));

    // Exactly five seconds are enough for the same object to be removed again.
    clock.advance(5s);
    client.remove(7);
    EXPECT_TRUE(GameServer::until([&] { return welcoming->count<proto::ClientMsg::Remove>() == 2; }));
}

}  // namespace
}  // namespace norv_net::client
