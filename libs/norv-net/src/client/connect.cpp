/*
 * Takes a client from nothing to a finished session on a game server and returns the text of how
 * it ended. connect() binds a UDP socket with a QUIC endpoint on it, tries the LAN first and then
 * the introducer or the given address, and hands the connection it gets to join(). join() trades
 * hello, challenge, proof and welcome, writes the welcome to the shared world and the event queue,
 * then stays in the session loop. Detached helper tasks report through blocks held by shared_ptr
 * with a Wake in them, so one that finishes late still has somewhere to write.
 */
#include "client/connect.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "client/resolve.hpp"
#include "nearby/probe.hpp"
#include "net/local_address.hpp"
#include "net/socket.hpp"
#include "proto/frame.hpp"
#include "proto/read_server_msg.hpp"
#include "quic/message_stream.hpp"
#include "quic/socket_link.hpp"
#include "meet/want.hpp"
#include "reach/join_code.hpp"
#include "security/join_proof.hpp"
#include "security/tls.hpp"
#include "sync/wake.hpp"

namespace norv_net::client {

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kProtocol = 11;
constexpr auto kDirectWait = 8s;
// Kept short because it is spent before the other ways are tried. For an address, a LAN server
// that answers the probe but not the handshake costs up to 0.3 s + 3 s, and the direct attempt
// then adds up to 8 s: about 11.3 s in all.
constexpr auto kLanWait = 3s;
// 0xC00000 is 12 MiB (12 * 1,048,576 = 12,582,912 bytes). The welcome is read with this limit of
// its own since it carries the lists of players, objects and resources in one message.
constexpr std::uint32_t kWelcomeLimit = 0xC00000;
constexpr std::string_view kNoAnswer = "the server didn't answer: it may be off, or a router isn't letting you through";
constexpr auto kRefusalWait = 1s;
constexpr std::uint64_t kKickCode = 3;
constexpr std::string_view kKickPrefix = "kicked: ";
constexpr std::size_t kKickChars = 200;

const LogSink kQuiet = [](std::string) {};

// The result is shown in the status line and is also what lan_shortcut() sends as the probe's
// request for a join by address, so a change of format here changes the probe too.
std::string address_text(const UdpAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

// What came instead of the message expected: "None" when the stream ended, else "Some(...)".
std::string got_text(const std::optional<proto::ServerMsg>& msg) {
    return msg ? "Some(" + proto::debug_server_msg(*msg) + ")" : "None";
}

// Takes exactly 64 hex digits of either case, which make 32 bytes. join() dereferences the result
// of unhex() without a test of its own, so this check has to come before it and must stay as
// strict.
bool is_nonce(std::string_view nonce) {
    if (nonce.size() != 64) return false;
    for (char c : nonce)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Street and things are set only when the options ask for them and otherwise stay at their
// defaults. The mod bits don't depend on the options: 8 + 16 = 24 offers both compact forms each
// time.
proto::ClientMsg hello_of(const ConnectRequest& request) {
    proto::ClientMsg::Hello hello;
    hello.name = request.name;
    hello.key = identity::public_hex(request.identity);
    hello.version = kProtocol;
    hello.build = request.options.build;
    hello.outfits = request.options.outfits;
    if (request.options.street) hello.street = true;
    hello.mod_v1 = kModBits;
    if (request.options.held) hello.things = true;
    return proto::ClientMsg{std::move(hello)};
}

// The end of a join the server refused. The server closes the connection with code 1 as soon as the refusal
// has reached the client; closing first would end it with code 0 instead, so the client gives it a moment.
asio::awaitable<NetResult<std::string>> refused(quic::Connection& connection, const ClientParts& parts,
                                                std::string reason) {
    // Reported before the wait below, so the caller hears of the refusal without the delay of up
    // to a second.
    parts.events->push(ClientEvent{ClientEvent::Refused{reason}});
    struct Closing {
        sync::Wake done;
    };
    // Shared with the task below, which may still be waiting for the close after this coroutine
    // has given up at the deadline.
    auto closing = std::make_shared<Closing>();
    asio::co_spawn(
        connection.executor(),
        [connection, closing]() -> asio::awaitable<void> {
            (void)co_await connection.closed();
            closing->done.notify();
        },
        asio::detached);
    auto deadline = steady_clock().now() + kRefusalWait;
    // close_info() decides, and the wake is only a reason to look again. If the server hasn't
    // closed after 1 s, the loop gives up and connect() closes the connection itself.
    while (!connection.close_info()) {
        bool in_time = co_await sync::wait_until(closing->done, steady_clock(), deadline);
        if (!in_time) break;
    }
    // A refusal is an ordinary ending: the caller gets it as a text, not as an Err.
    co_return "refused: " + reason;
}

// The connection, the streams and the endpoint under them, which go together when connect ends.
struct Link {
    std::shared_ptr<socket::Shared> shared;
    std::shared_ptr<quic::Endpoint> endpoint;

    Link() = default;
    Link(Link&&) noexcept = default;
    Link& operator=(Link&&) noexcept = default;
    // The receive task holds its own pointers to the socket and the endpoint, so dropping these
    // two would leave the socket open; it has to be closed explicitly. A moved-from Link has no
    // socket and closes nothing.
    ~Link() {
        std::error_code ignored;
        if (shared) shared->quic->io.close(ignored);
    }
};

// Binds port 0, so the system picks a free port. The socket takes the family of the address; with
// a join code there is no address yet, and it is IPv4.
NetResult<Link> open_link(const std::optional<UdpAddress>& address, bool router,
                          const asio::any_io_executor& executor) {
    UdpAddress any = address && address->address().is_v6() ? UdpAddress(asio::ip::address_v6::any(), 0)
                                                           : UdpAddress(asio::ip::address_v4::any(), 0);
    auto bound = socket::bind_udp(executor, any);
    if (!bound) return Err{NetError::socket(std::move(bound).error().text)};
    auto shared = socket::make(std::move(*bound), router, kQuiet);
    if (!shared) return Err{std::move(shared).error()};
    auto local = udp_transport::local_address(*(*shared)->quic);
    if (!local) return Err{NetError::socket(local.error().message())};
    Link link;
    link.shared = *shared;
    link.endpoint =
        std::make_shared<quic::Endpoint>(executor, steady_clock(), *local, quic::send_through(link.shared, executor));
    // The lambda owns what it receives into, so the task doesn't depend on the Link's lifetime.
    auto receive = [shared = link.shared, endpoint = link.endpoint]() -> asio::awaitable<void> {
        co_await quic::receive_into(shared, *endpoint);
    };
    asio::co_spawn(executor, receive, asio::detached);
    return link;
}

// Fills the world in two steps with events between them: first the world's settings and objects,
// last the player's own id and the player list. Connected is pushed at the very end, so a caller
// who sees it finds me and players already set.
void store_welcome(const ConnectRequest& request, const ClientParts& parts, const proto::ServerMsg::Welcome& w,
                   const UdpAddress& remote) {
    Instant now = parts.clock->now();
    parts.world->with([&](ClientWorld& world) {
        world.set_world(w.world, now);
        world.street_session = request.options.street ? w.street_session : std::nullopt;
        world.held_enabled = request.options.held && w.things == true;
        // Keeps only the bits this client understands: a welcome with 13 (8 + 4 + 1) leaves 8,
        // compact poses without compact states, and a welcome without the field leaves 0.
        world.mod_bits = w.mod_v1.value_or(0) & kModBits;
        world.vehicle_looks = w.vehicle_looks.value_or(false);
        world.objects.clear();
        // Caps what a server can make the client store: once kObjects are in, the rest of the list
        // is passed over.
        for (const proto::NetObject& object : w.objects)
            if (world.objects.size() < ClientWorld::kObjects) world.objects[object.id] = object;
        // Poses and marks belong to the session before; kept, they would be matched against ids of
        // the new one.
        world.poses.clear();
        world.object_poses.clear();
        world.player_marks.clear();
        world.object_marks.clear();
    });
    parts.events->push(ClientEvent{ClientEvent::World{w.world}});
    for (const proto::NetObject& object : w.objects)
        parts.events->push(ClientEvent{ClientEvent::Object{object}});
    parts.events->push(ClientEvent{ClientEvent::Resources{w.resources}});
    parts.world->with([&](ClientWorld& world) {
        world.status = "connected to " + address_text(remote) + " as #" + std::to_string(w.id);
        world.me = w.id;
        world.players.clear();
        for (const proto::PlayerInfo& player : w.players)
            world.add_player(player);
    });
    parts.events->push(ClientEvent{ClientEvent::Connected{w.id, w.players.size()}});
}

// The join on an open connection, then the session.
asio::awaitable<NetResult<std::string>> join(quic::Connection& connection, const ConnectRequest& request,
                                             const ClientParts& parts) {
    const UdpAddress remote = connection.remote();
    auto stream = co_await connection.open_bi();
    if (!stream) co_return Err{NetError::io(std::move(stream).error().text)};
    quic::Halves halves = quic::split(std::move(*stream));

    proto::ClientMsg hello = hello_of(request);
    if (auto wrote = co_await proto::write_message(*halves.send, hello, kQuiet); !wrote)
        co_return Err{std::move(wrote).error()};
    // Any of three things can come back: an error in reading, an empty optional when the stream
    // ended, or a message. A refusal is looked for first, both here and after the proof, since it
    // is a proper answer and not a protocol error.
    auto first = co_await proto::read_message<proto::ServerMsg>(*halves.recv, proto::FrameLimit::message,
                                                                proto::read_server_msg);
    if (!first) co_return Err{std::move(first).error()};
    if (*first) {
        if (const auto* no = std::get_if<proto::ServerMsg::Refused>(&(**first).value))
            co_return co_await refused(connection, parts, no->reason);
    }
    // Stays null for an ended stream as well as for a message of another kind, so the one test
    // below covers both.
    const auto* challenge = *first ? std::get_if<proto::ServerMsg::Challenge>(&(**first).value) : nullptr;
    if (!challenge) co_return Err{NetError::protocol("expected a challenge, got " + got_text(*first))};
    if (!is_nonce(challenge->nonce)) co_return Err{NetError::protocol("expected a 32-byte challenge")};
    Bytes nonce = *unhex(challenge->nonce);

    auto message = identity::connection_message(connection, nonce);
    if (!message) co_return Err{std::move(message).error()};
    // Two signatures with the same key: one over the nonce alone, one over a message made from
    // this connection and the nonce, which ties the proof to the connection it is sent on.
    proto::ClientMsg::Proof answer;
    answer.signature = identity::sign_hex(request.identity, nonce);
    answer.connection_signature = identity::sign_hex(request.identity, *message);
    proto::ClientMsg proof{std::move(answer)};
    if (auto wrote = co_await proto::write_message(*halves.send, proof, kQuiet); !wrote)
        co_return Err{std::move(wrote).error()};
    auto second = co_await proto::read_message<proto::ServerMsg>(*halves.recv, kWelcomeLimit, proto::read_server_msg);
    if (!second) co_return Err{std::move(second).error()};
    if (*second) {
        if (const auto* no = std::get_if<proto::ServerMsg::Refused>(&(**second).value))
            co_return co_await refused(connection, parts, no->reason);
    }
    const auto* welcome = *second ? std::get_if<proto::ServerMsg::Welcome>(&(**second).value) : nullptr;
    if (!welcome) co_return Err{NetError::protocol("expected a welcome, got " + got_text(*second))};

    // Must come before the session loop starts, as the loop's messages are changes to the world
    // the welcome describes.
    store_welcome(request, parts, *welcome, remote);
    Session session{connection,
                    std::move(halves.recv),
                    std::move(halves.send),
                    outbox::Outbox::make(connection, std::chrono::milliseconds(0)),
                    parts.inbox,
                    parts.world,
                    parts.events,
                    parts.clock,
                    {}};
    // The same mask as in store_welcome(), so the forms the session reads agree with the world's
    // mod_bits.
    session.forms = DatagramForms::of(welcome->mod_v1.value_or(0) & kModBits);
    // Runs beside the session loop on the connection's executor and reports into the same event
    // queue; nobody waits for it.
    asio::co_spawn(connection.executor(), bundle_streams(connection, parts.events), asio::detached);
    co_return co_await session_loop(std::move(session));
}

// A connection once its handshake is done, nothing when the wait passed first, or the transport's failure.
asio::awaitable<NetResult<std::optional<quic::Connection>>> attempt(quic::Endpoint& endpoint,
                                                                    const tls::ClientConfig& config,
                                                                    const UdpAddress& address,
                                                                    std::chrono::seconds wait) {
    using Outcome = NetResult<std::optional<quic::Connection>>;
    // Outlives the wait: when the deadline passes, the connect task is still running and stores
    // its late result here, where it is dropped with the block. There is no lock because both
    // coroutines run on the same executor, which has to be a strand or a single thread.
    struct Attempt {
        std::optional<NetResult<quic::Connection>> result;
        sync::Wake done;
    };
    auto attempt = std::make_shared<Attempt>();
    auto deadline = steady_clock().now() + wait;
    auto run = [attempt, &endpoint, config, address]() -> asio::awaitable<void> {
        auto connected = co_await endpoint.connect(config, address);
        attempt->result = std::move(connected);
        attempt->done.notify();
    };
    asio::co_spawn(co_await asio::this_coro::executor, run, asio::detached);
    // Looks at the result again after each wake, and before the first wait, so a connect that is
    // already done costs no wait.
    while (!attempt->result) {
        bool in_time = co_await sync::wait_until(attempt->done, steady_clock(), deadline);
        if (!in_time) break;
    }
    // An empty optional means the time ran out, which callers tell apart from the transport's own
    // failure, an Err.
    if (!attempt->result) co_return Outcome(std::optional<quic::Connection>());
    if (!*attempt->result) co_return Outcome(Err{NetError::io(std::move(*attempt->result).error().text)});
    co_return Outcome(std::optional<quic::Connection>(std::move(**attempt->result)));
}

// The LAN probe, on a thread of its own since it blocks for up to 300 ms.
asio::awaitable<std::vector<proto::Listed>> probe_aside(std::string request) {
    // Unlike the other helpers, this one is written from another thread, hence the mutex.
    struct Probe {
        std::mutex lock;
        std::optional<std::vector<proto::Listed>> heard;
        sync::Wake done;
    };
    auto job = std::make_shared<Probe>();
    try {
        std::thread([job, request = std::move(request)] {
            auto heard = nearby::probe(request);
            std::lock_guard hold(job->lock);
            job->heard = std::move(heard);
            job->done.notify();
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be started. The LAN is only a shortcut, so this counts as hearing nobody
        // and the join goes on.
        co_return std::vector<proto::Listed>{};
    }
    for (;;) {
        {
            // The inner block releases the mutex before the co_await. The coroutine may resume on
            // another thread, and a std::mutex has to be unlocked by the thread that locked it.
            std::lock_guard hold(job->lock);
            if (job->heard) co_return std::move(*job->heard);
        }
        co_await job->done.wait();
    }
}

// A server on this machine's networks that answers for the join code or the address, joined directly: with a
// join code only one whose certificate has that code. Nothing when there is none, or it can't be reached.
asio::awaitable<std::optional<quic::Connection>> lan_shortcut(quic::Endpoint& endpoint, const ConnectRequest& request,
                                                              const ClientParts& parts) {
    if (parts.meet.test_mode) co_return std::nullopt;
    // A local address is as near as it gets already; connect() goes straight to it.
    if (request.address && net::is_local_addr(request.address->address())) co_return std::nullopt;
    // Relies on the request having an address whenever it has no join code.
    const std::string wanted = request.join_code ? *request.join_code : address_text(*request.address);
    const std::vector<proto::Listed> heard = co_await probe_aside(wanted);
    // With a join code, entries whose fingerprint doesn't match are passed over; with an address,
    // the first reply is taken.
    auto chosen = std::find_if(heard.begin(), heard.end(), [&](const proto::Listed& entry) {
        return !request.join_code || meet::code_matches(*request.join_code, entry.fingerprint);
    });
    if (chosen == heard.end()) co_return std::nullopt;
    // The reply came from the server's LAN port; its game listens on the port the entry gives.
    auto from = socket_address(chosen->join);
    if (!from) co_return std::nullopt;
    // Pins the certificate to the fingerprint that matched the code, so the handshake itself
    // enforces what the probe's reply claimed. A join by address pins nothing.
    auto pinned = request.join_code ? std::optional<std::string>(chosen->fingerprint) : std::nullopt;
    auto config = tls::game_client_config(std::move(pinned));
    if (!config) co_return std::nullopt;
    auto connected = co_await attempt(endpoint, *config, UdpAddress(from->address(), chosen->port), kLanWait);
    // A timeout and a failure end alike: with nothing, so that connect() falls back to the next
    // way.
    if (!connected || !*connected) co_return std::nullopt;
    parts.events->push(ClientEvent{ClientEvent::OnLan{}});
    co_return std::move(**connected);
}

}  // namespace

// Filled by position: build, street, held, outfits. Reordering HelloOptions would silently change
// what is offered.
HelloOptions program_hello_options() { return HelloOptions{192, true, true, true}; }

asio::awaitable<NetResult<std::optional<quic::Connection>>> connect_direct(quic::Endpoint& endpoint,
                                                                           const tls::ClientConfig& config,
                                                                           const UdpAddress& address) {
    co_return co_await attempt(endpoint, config, address, kDirectWait);
}

// The prefix is tested on the raw reason and stays in the result, so "kicked: idle" comes back
// whole. Its 8 characters count towards the 200, which leaves 192 for the server's words.
std::optional<std::string> kick_reason(const std::optional<quic::CloseInfo>& closed) {
    if (!closed || closed->kind != quic::CloseInfo::Kind::Application || !closed->by_peer ||
        closed->code != kKickCode || !closed->reason.starts_with(kKickPrefix)) {
        return std::nullopt;
    }
    return text::clean_text(closed->reason, kKickChars);
}

// Expects exactly one of address and join code in the request. With a join code the address is
// never read, since the introducer's branch either finds a connection or returns.
asio::awaitable<NetResult<std::string>> connect(ConnectRequest request, ClientParts parts) {
    auto executor = co_await asio::this_coro::executor;
    auto link = open_link(request.address, parts.meet.test_mode, executor);
    if (!link) co_return Err{std::move(link).error()};
    auto config = tls::game_client_config(std::nullopt);
    if (!config) co_return Err{std::move(config).error()};

    std::optional<quic::Connection> found = co_await lan_shortcut(*link->endpoint, request, parts);
    if (!found && request.join_code) {
        // Uses the socket and endpoint already open, not new ones, so the connection it returns
        // lives on the Link below.
        auto led = co_await meet::want(request.join_code,
                                       meet::WantParts{link->shared, link->endpoint.get(), parts.meet, parts.fetch_list});
        if (!led) co_return Err{std::move(led).error()};
        if (!*led) co_return Err{NetError::io(std::string(kNoAnswer))};
        parts.events->push(ClientEvent{ClientEvent::Introduced{}});
        found = std::move(*led);
    }
    if (!found) {
        auto direct = co_await connect_direct(*link->endpoint, *config, *request.address);
        if (!direct) co_return Err{std::move(direct).error()};
        if (!*direct) co_return Err{NetError::io(std::string(kNoAnswer))};
        found = std::move(*direct);
    }
    quic::Connection connection = std::move(*found);

    auto ended = co_await join(connection, request, parts);
    // A kick wins over whatever join() returned, since the session may report the same close in
    // less telling words. The server has closed already, so no goodbye is sent.
    if (auto kick = kick_reason(connection.close_info())) co_return *kick;
    // An ending in an error is closed too: the reader and the bundle streams still hold the connection, and
    // the server would keep the player until the idle timeout.
    connection.close(0, "bye");
    // Lets the endpoint finish its sending before the Link's destructor closes the socket under
    // it.
    co_await link->endpoint->idle();
    co_return ended;
}

}  // namespace norv_net::client
