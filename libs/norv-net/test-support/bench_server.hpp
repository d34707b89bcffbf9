#pragma once

// A game server for benchmarks, with its accept loop on a thread and
// io_context of its own, so that its CPU time is that thread's.

#include <pthread.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <thread>

#include "quic_loop.hpp"
#include "server/server.hpp"
#include "security/tls.hpp"

namespace norv_net::test_support {

inline double thread_cpu_seconds(pthread_t thread) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A server with its accept loop on a thread and io_context of its own.
class BenchServer {
public:
    BenchServer()
        : identity_(*tls::server_config(std::nullopt, false)),
          endpoint_(io_, identity_.config),
          handle_(server::ServerStart{}, [](std::string) {}),
          server_(handle_, std::make_shared<server::AdminSet>(),
                  server::JoinLimits{server::kOwnBuild, server::OldBuilds::Warn, 100000}) {
        asio::co_spawn(io_, server_.accept_loop(endpoint_.endpoint(), shutdown_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~BenchServer() {
        asio::post(io_, [this] { shutdown_.fire(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        io_.stop();
        thread_.join();
    }

    UdpAddress address() const { return endpoint_.address(); }
    const server::ServerHandle& handle() const { return handle_; }
    double cpu_seconds() { return thread_cpu_seconds(thread_.native_handle()); }

private:
    asio::io_context io_;
    tls::ServerIdentity identity_;
    test_support::LoopEndpoint endpoint_;
    server::ServerHandle handle_;
    server::OneShot shutdown_;
    server::Server server_;
    std::thread thread_;
};

}  // namespace norv_net::test_support
