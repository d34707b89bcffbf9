/*
 * Turns a join code into a connection to the host in stages, and a failing stage ends the
 * coroutine with its own error. It learns our public address while connecting to the introducer,
 * sends code and address through ask, and checks the answer against the code. It then knocks
 * toward the host, listens through host_knock for a knock in return, and connects to the address
 * this settles. An empty success is kept apart from an error: no code was given, or the host
 * stayed silent.
 */
#include "meet/want.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "base/text.hpp"
#include "meet/address.hpp"
#include "meet/deadline.hpp"
#include "meet/knock.hpp"
#include "meet/read_say.hpp"
#include "proto/frame.hpp"
#include "proto/read_say.hpp"
#include "quic/message_stream.hpp"
#include "reach/join_code.hpp"
#include "security/tls.hpp"
#include "sync/wake.hpp"

namespace norv_net::meet {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kKnockWait = 1500ms;
constexpr auto kHostWait = 8s;
constexpr std::size_t kSaidChars = 400;

const LogSink kQuiet = [](std::string) {};

// The host's knock from its IP (any port; an IPv4 source never matches an IPv6 host), or nothing once the wait
// is over or the socket is gone.
asio::awaitable<std::optional<UdpAddress>> host_knock(socket::Subscription& heard, const UdpAddress& host) {
    // The deadline is fixed before the loop, so unrelated traffic on the socket cannot stretch the
    // wait.
    const auto until = std::chrono::steady_clock::now() + kKnockWait;
    for (;;) {
        auto next = co_await heard.next(until);
        if (auto* event = std::get_if<socket::Heard>(&next)) {
            const auto* knocked = std::get_if<socket::Heard::Knock>(&event->what);
            // The returned address keeps the port the knock really came from, which may differ
            // from the one the introducer gave.
            if (knocked && knocked->from.address() == host.address()) co_return knocked->from;
            continue;
        }
        if (std::holds_alternative<socket::Subscription::Lagged>(next)) continue;
        co_return std::nullopt;
    }
}

// The answer to "want" within the deadline.
asio::awaitable<NetResult<std::optional<proto::Say>>> ask(quic::Connection& connection, const std::string& code,
                                                          const UdpAddress& at, Clock::time_point deadline,
                                                          const Clock& clock) {
    // This coroutine reaches its captures through the closure object, so the closure is a named
    // local that outlives the await below.
    auto steps = [&]() -> asio::awaitable<NetResult<std::optional<proto::Say>>> {
        auto stream = co_await connection.open_bi();
        if (!stream) co_return Err{NetError::io(std::move(stream).error().text)};
        quic::Halves halves = quic::split(std::move(*stream));
        // Built outside the co_await: g++ 12 frees a temporary made inside one twice.
        const proto::Say want{proto::Say::Want{code, at}};
        if (auto wrote = co_await proto::write_message(*halves.send, want, kQuiet); !wrote) {
            co_return Err{std::move(wrote).error()};
        }
        co_return co_await proto::read_message<proto::Say>(*halves.recv, proto::FrameLimit::message,
                                                           proto::read_say);
    };
    // An empty result means the deadline came first; a failure inside steps arrives as a value and
    // keeps its own text.
    auto raced = co_await before(steps(), clock, deadline);
    if (!raced) co_return Err{NetError::io(std::string(kNoAnswer))};
    co_return std::move(*raced);
}

}  // namespace

asio::awaitable<NetResult<std::optional<quic::Connection>>> want(const std::optional<std::string>& join_code,
                                                                 WantParts parts) {
    using Outcome = NetResult<std::optional<quic::Connection>>;
    if (!join_code) co_return Outcome(std::optional<quic::Connection>());
    const Clock& clock = *parts.clock;

    // Built outside the co_await: g++ 12 mishandles temporaries made from temporaries inside one.
    auto learning = socket::learn_public_address(parts.socket, parts.config.stun_servers);
    auto connecting = connect_introducer(parts.config, parts.fetch_list);
    // Both run side by side, and a failure returned as a value by one does not cut the other
    // short.
    auto both = std::move(learning) && std::move(connecting);
    auto [learned, link] = co_await std::move(both);
    // A socket failure is reported ahead of a missing address, and a missing address ahead of the
    // link's other failures.
    if (!link && link.error().kind == NetError::Kind::Socket) co_return Err{std::move(link).error()};
    if (learned.empty()) co_return Err{NetError::io("our own internet address could not be learnt")};
    if (!link) co_return Err{std::move(link).error()};

    auto answer = co_await ask(*link->connection, *join_code, learned.front(), clock.now() + kSayWait, clock);
    if (!answer) co_return Err{std::move(answer).error()};
    // Null covers an empty answer as well as an answer of another kind; the branch below tells
    // them apart.
    const auto* found = *answer ? std::get_if<proto::Say::Found>(&(**answer).value) : nullptr;
    if (!found) {
        if (*answer && std::holds_alternative<proto::Say::Unknown>((**answer).value))
            co_return Err{NetError::io("that server isn't running, or isn't open to others")};
        std::string said = *answer ? "Some(" + proto::debug_say(**answer) + ")" : "None";
        co_return Err{NetError::protocol("the introducer said " + text::clean_text(said, kSaidChars))};
    }
    const std::string fingerprint = found->fingerprint;
    const UdpAddress host = found->at;
    link->connection->close(0, "thanks");
    // The fingerprint must fit the join code, so the introducer cannot swap in another server, and
    // outside test mode the address must be a global one.
    if (!code_matches(*join_code, fingerprint) || !(parts.config.test_mode || is_global(host)))
        co_return Err{NetError::protocol("the introducer named another server")};

    // Subscribing comes before the knock is spawned, so a knock from the host that arrives early
    // is not missed.
    auto heard = socket::subscribe(*parts.socket);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, knock(parts.socket, host), asio::detached);
    auto knocked = co_await host_knock(heard, host);
    // If the introducer gave port 4000 but the knock came from port 4100, the connection goes to
    // 4100; without a knock it still tries 4000.
    UdpAddress to = knocked ? *knocked : host;

    auto config = tls::client_config(fingerprint, tls::alpn_list());
    if (!config) co_return Err{std::move(config).error()};
    // Running out of time gives an empty success, while a refused or broken connection gives an
    // error.
    auto raced =
        co_await before(parts.endpoint->connect(*config, to), steady_clock(), steady_clock().now() + kHostWait);
    if (!raced) co_return Outcome(std::optional<quic::Connection>());
    auto connected = std::move(*raced);
    if (!connected) co_return Err{NetError::io(std::move(connected).error().text)};
    co_return Outcome(std::optional<quic::Connection>(std::move(*connected)));
}

}  // namespace norv_net::meet
