#include "server/session/meet.hpp"

#include <sstream>

#include "meet/introducer.hpp"
#include "security/tls.hpp"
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
    if (connection.alpn() == tls::kMeetAlpn && server.introducer()) {
        // A host stays for as long as it is registered: it holds no place among the pending joins.
        permit.release();
        (void)co_await meet::serve_introducer(*server.introducer(), std::move(connection));
        co_return;
    }
    // The pushes of one burst leave together: they share packets, flushes and send calls.
    server::OutboxMaker outbox = [connection] { return outbox::Outbox::make(connection, std::chrono::milliseconds(5)); };
    auto session = server.run_session(server::over_quic(connection), std::move(outbox), std::move(permit));
    auto ended = co_await std::move(session);
    if (!ended) log(peer + ": " + ended.error().to_string());
}

}  // namespace norv_net::meet
