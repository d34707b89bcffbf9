/*
 * Builds a running game server from the run loop's inputs and takes it apart again. Starting goes
 * port by port through attempt, which reads the records, makes the TLS identity and binds the
 * socket before it builds the server state and spawns the receive loop, the object registry and
 * the accept loop. The registry and the accept loop report their end through shared flags and the
 * `ended` wake, and the accept loop's end also stops the registry. After the stop,
 * close_game_server waits a bounded time for what is left.
 */
#include "run/game_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "log.hpp"
#include "net/udp_transport.hpp"
#include "quic/socket_link.hpp"
#include "security/tls.hpp"
#include "server/object_registry.hpp"
#include "server/players.hpp"
#include "server/records/bans.hpp"
#include "server/records/record_list.hpp"
#include "server/records/whitelist.hpp"
#include "server/server.hpp"

namespace tavo::main {

namespace server = norv_net::server;
using norv_net::Err;
using norv_net::NetError;
using norv_net::NetResult;
using norv_net::UdpAddress;

// The tasks hold their own shares of the socket, so dropping this one would not close it: the
// explicit close does. The error code overload keeps a failed close from throwing out of the
// destructor.
RunningServer::~RunningServer() {
    std::error_code ignored;
    if (socket) socket->quic->io.close(ignored);
}

namespace {

// Whether another program holds the port: a plain socket can't be bound to it.
bool port_taken(const UdpAddress& address) {
    int fd = ::socket(address.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Only EADDRINUSE counts as taken; a bind refused for another reason would fail on the next
    // port too. The result is worked out before the close, which may change errno.
    bool taken = ::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

void transport_line(std::string line) {
    line += '\n';
    print(stderr, line);
}

// Only the variable's presence counts, so an empty value turns this on as well. A server that
// introduces does not look at it.
bool outside_introducer(const RunLoopInputs& inputs) { return !inputs.introduce && std::getenv("TAVO_INTRODUCER"); }

server::OldBuilds old_builds(OldBuilds setting) {
    return setting == OldBuilds::refuse ? server::OldBuilds::Refuse : server::OldBuilds::Warn;
}

// One attempt on one address; every step that can fail comes before the server state is made.
NetResult<std::shared_ptr<RunningServer>> attempt(const RunLoopInputs& inputs, const UdpAddress& address,
                                                  const asio::any_io_executor& executor,
                                                  const std::shared_ptr<const server::AdminSet>& admins,
                                                  const std::shared_ptr<norv_net::sync::Wake>& ended) {
    // Bans and invitations are both read from the path derived from the settings path. Trouble
    // reading them is logged and does not end the attempt.
    const auto ban_list_path = server::bans::path_for(inputs.settings_path);
    server::Whitelist invitations = server::whitelist::load(ban_list_path);
    if (auto warning = server::whitelist::warning(invitations.state)) log_line(*warning);
    server::RecordsFile bans = server::record_list::load(ban_list_path);
    if (bans.unreadable) log_line(std::string(server::bans::kUnreadable));

    auto identity = norv_net::tls::server_config(inputs.certificate_path, inputs.introduce);
    if (!identity) return Err{std::move(identity).error()};
    std::string fingerprint = norv_net::tls::fingerprint(identity->certificate);

    auto bound = norv_net::socket::bind_udp(executor, address);
    if (!bound) return Err{std::move(bound).error()};
    auto shared = norv_net::socket::make(std::move(*bound), outside_introducer(inputs), transport_line);
    if (!shared) return Err{std::move(shared).error()};
    // Asked of the socket and not copied from `address`: with port 0 the system picks the number
    // at the bind.
    auto local = norv_net::udp_transport::local_address(*(*shared)->quic);
    if (!local) return Err{NetError::io(local.error().message())};
    auto endpoint = std::make_shared<norv_net::quic::Endpoint>(executor, norv_net::steady_clock(), *local,
                                                                norv_net::quic::send_through(*shared, executor),
                                                                identity->config);

    // Stays empty when no path is given. With a path, a registry that can't be loaded fails the
    // start, unlike the ban list above.
    std::optional<norv_net::names::CharacterNames> registry;
    if (inputs.registry_path) {
        auto loaded = norv_net::names::registry_load(*inputs.registry_path);
        if (!loaded) return Err{std::move(loaded).error()};
        registry = std::move(*loaded);
    }

    server::ServerStart start;
    start.world = inputs.world;
    start.world_base = norv_net::steady_clock().now();
    start.rules = inputs.join_rules;
    start.bans = std::move(bans);
    start.invitations = std::move(invitations);
    start.character_names = std::move(registry);
    start.fluxer =
        std::make_shared<server::FluxerConfig>(server::FluxerConfig{inputs.fluxer_required, inputs.fluxer_trust});
    start.held_items = inputs.held;

    auto running = std::make_shared<RunningServer>(server::ServerHandle(std::move(start), log_sink()));
    server::set_option_byte(running->handle, inputs.own_peds);
    running->fingerprint = std::move(fingerprint);
    running->certificate = identity->certificate;
    running->private_key = identity->private_key;
    if (inputs.introduce) running->introducer = std::make_shared<norv_net::meet::Introducer>();
    running->local = *local;
    running->socket = *shared;
    running->endpoint = endpoint;
    server::Server game_server(running->handle, admins,
                               server::JoinLimits{inputs.min_build, old_builds(inputs.old_builds), inputs.max_players},
                               std::make_shared<server::JoinGate>(), running->introducer);

    // The captures live in the lambda object, not in the coroutine's frame. co_spawn is therefore
    // given the lambda itself, which it keeps until the coroutine ends; calling it here would
    // leave the coroutine with dangling captures.
    auto receive = [shared = *shared, endpoint]() -> asio::awaitable<void> {
        co_await norv_net::quic::receive_into(shared, *endpoint);
    };
    asio::co_spawn(executor, receive, asio::detached);
    // The handler takes shares of the flag and the wake instead of `running`, so it neither keeps
    // the server alive nor needs it. An exception ends the registry just as a normal return does.
    // The flag is set before the notify, so that whoever wakes finds it true.
    auto registry_gone = [flag = running->registry_ended, ended](const std::exception_ptr&) {
        *flag = true;
        ended->notify();
    };
    asio::co_spawn(executor, server::run_object_registry(running->handle, log_sink()),
                   asio::bind_cancellation_slot(running->stop_registry->slot(), registry_gone));
    auto accept = [game_server, endpoint, stop = running->stop,
                   token = running->connection_token]() -> asio::awaitable<void> {
        co_await game_server.accept_loop(*endpoint, *stop, token);
    };
    // Holds the signal by shared_ptr, so stopping the registry still works if the server has been
    // dropped by then. This handler also runs when the loop is aborted or throws, so the registry
    // is stopped in those cases too.
    auto ended_here = [flag = running->accept_loop_ended, ended,
                       stop_registry = running->stop_registry](const std::exception_ptr&) {
        *flag = true;
        stop_registry->emit(asio::cancellation_type::all);
        ended->notify();
    };
    asio::co_spawn(executor, accept, asio::bind_cancellation_slot(running->abort_accept_loop.slot(), ended_here));
    return running;
}

}  // namespace

asio::awaitable<Started> start_game_server(const RunLoopInputs& inputs, UdpAddress requested,
                                           std::shared_ptr<const server::AdminSet> admins,
                                           std::shared_ptr<norv_net::sync::Wake> ended) {
    auto executor = co_await asio::this_coro::executor;
    // The sum is made in unsigned and capped at 65535, so it can't wrap. A request for 5000 may
    // try 5000 to 5009; one for 65530 stops at 65535, after six ports.
    const unsigned last_port = std::min(65535u, requested.port() + 9u);
    UdpAddress address = requested;
    for (;;) {
        auto started = attempt(inputs, address, executor, admins, ended);
        if (started) {
            // Games it has not knocked toward are dropped without a word: the host is told once why.
            if (outside_introducer(inputs))
                log_line("TAVO_INTRODUCER is set: only games this server has knocked toward can reach it");
            // A test switch on a public service is said, never silent.
            if (inputs.introduce) {
                if (auto notice = norv_net::meet::test_mode_notice()) log_line(*notice);
            }
            co_return Started{std::move(*started), {}};
        }
        // The attempt's error is not looked at: what decides is whether the port is held now. The
        // probe stands last because it opens a socket, which the cheaper tests often spare. Port 0
        // has no next port to try, and with a public address the port must stay the one requested.
        bool retry = !inputs.public_address && address.port() != 0 && address.port() < last_port && port_taken(address);
        if (!retry) {
            // The error is the last attempt's, while the port named is the one first asked for.
            co_return Started{nullptr, "could not start: " + started.error().to_string() + " (is UDP port " +
                                           std::to_string(requested.port()) + " in use?)"};
        }
        // Can't wrap to 0, since a retry needs a port below `last_port`.
        address.port(static_cast<std::uint16_t>(address.port() + 1));
    }
}

std::size_t GameServerStop::players() { return running_.handle.player_count(); }

void GameServerStop::stop_accepting() { running_.stop->fire(); }

bool GameServerStop::accept_loop_ended() { return *running_.accept_loop_ended; }

// Posted because a cancellation signal is not thread-safe and must be emitted where the accept
// loop runs. The handler keeps a plain reference, so the running server must live until it has
// run.
void GameServerStop::abort_accept_loop() {
    asio::post(network_, [&running = running_] { running.abort_accept_loop.emit(asio::cancellation_type::all); });
}

// The running server's own share counts too, so the number comes down to 1, not 0, when the accept
// loop and the connection tasks have let go. It is a snapshot that other threads may change at
// once.
std::size_t GameServerStop::connection_tokens() {
    return static_cast<std::size_t>(running_.connection_token.use_count());
}

asio::awaitable<void> close_game_server(std::shared_ptr<RunningServer> running,
                                        std::shared_ptr<norv_net::sync::Wake> wake) {
    // The registry stops when the accept loop ends (stopped here too, should the
    // loop not have ended), and ends before the runtime that runs it goes. So
    // do the endpoint and the sessions: closing the socket ends the receive
    // loop, and with it and the accept loop goes the endpoint, which ends every
    // connection and lets its own threads run until their sessions have ended;
    // the sessions on `home` end once it runs again.
    const norv_net::Clock& clock = norv_net::steady_clock();
    running->stop_registry->emit(asio::cancellation_type::all);
    auto deadline = clock.now() + std::chrono::seconds(1);
    // The accept loop's end notifies the same wake, so waking proves nothing and the flag is read
    // again. The deadline is fixed before the loop, so early wake-ups don't lengthen the wait.
    while (!*running->registry_ended) {
        if (!co_await norv_net::sync::wait_until(*wake, clock, deadline)) break;
    }
    // Weak pointers are taken before the reset, to watch both without keeping them alive. The
    // reset closes the socket only if this was the last share of the server, so the caller must
    // not keep another.
    std::weak_ptr<const norv_net::quic::Endpoint> endpoint = running->endpoint;
    std::weak_ptr<const void> sessions = running->connection_token;
    running.reset();
    deadline = clock.now() + std::chrono::seconds(1);
    // Nothing notifies when a shared_ptr's last owner goes, so this polls. Each sleep also gives
    // the executor back to the tasks that have to finish.
    while ((!endpoint.expired() || !sessions.expired()) && clock.now() < deadline)
        co_await norv_net::sync::sleep_for(clock, std::chrono::milliseconds(5));
}

}  // namespace tavo::main
