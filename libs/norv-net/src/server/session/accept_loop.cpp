// The accept loop: every connection the endpoint hands over gets its place in the join gate and a task.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "server/session/meet.hpp"
#include "server/server.hpp"

namespace norv_net::server {

JoinPermit Server::admit_address(const UdpAddress& remote) const {
    return gate_->admit(remote.address(), handle_.clock().now());
}

asio::awaitable<void> Server::accept_loop(quic::Endpoint& endpoint, OneShot& shutdown,
                                          std::shared_ptr<const void> token) const {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (shutdown.fired()) {
            endpoint.close(4, "the server stopped");
            co_await endpoint.idle();
            break;
        }
        auto stop = shutdown.wait();
        auto accept = endpoint.accept();
        auto race = std::move(stop) || std::move(accept);
        auto next = co_await std::move(race);
        if (shutdown.fired()) continue;
        auto& accepted = std::get<1>(next);
        if (!accepted) break;
        JoinPermit permit = admit_address(accepted->remote());
        auto where = accepted->executor();
        auto serve = meet::serve_connection(std::move(*accepted), std::move(permit), *this);
        // The task runs where its connection lives; its copy of the token goes when it ends.
        asio::co_spawn(where, std::move(serve), [token](const std::exception_ptr&) {});
    }
}

}  // namespace norv_net::server
