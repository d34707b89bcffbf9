// The accept loop: every connection the endpoint hands over gets its place in the join gate and a task.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "meet.hpp"
#include "server/server.hpp"

namespace norv_net::server {

JoinPermit Server::admit_address(const UdpAddress& remote) const {
    return gate_->admit(remote.address(), handle_.clock().now());
}

asio::awaitable<void> Server::accept_loop(quic::Endpoint& endpoint, OneShot& shutdown) const {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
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
        asio::co_spawn(executor, meet::serve_connection(std::move(*accepted), std::move(permit), *this),
                       asio::detached);
    }
}

}  // namespace norv_net::server
