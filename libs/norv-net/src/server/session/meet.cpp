#include "server/session/meet.hpp"

#include <sstream>

#include "server/session/join_wait.hpp"
#include "server/session/quic_connection.hpp"

namespace norv_net::meet {

namespace {

std::string address_text(const UdpAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

}  // namespace

asio::awaitable<void> serve_connection(quic::Connection connection, server::JoinPermit permit, server::Server server) {
    const LogSink& log = server.handle().log();
    const std::string peer = address_text(connection.remote());
    auto handshake = connection.handshake();
    auto done = co_await server::session::pending(permit, server.handle().clock(), std::move(handshake));
    if (!done) co_return;
    if (!*done) {
        log(peer + ": handshake failed: " + done->error().to_string());
        co_return;
    }
    // The pushes of one burst leave together: they share packets, flushes and send calls.
    server::OutboxMaker outbox = [connection] { return outbox::Outbox::make(connection, std::chrono::milliseconds(5)); };
    auto session = server.run_session(server::over_quic(connection), std::move(outbox), std::move(permit));
    auto ended = co_await std::move(session);
    if (!ended) log(peer + ": " + ended.error().to_string());
}

}  // namespace norv_net::meet
