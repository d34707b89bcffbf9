#pragma once

// A game server for benchmarks, with its accept loop on a thread and
// io_context of its own, so that its CPU time is that thread's, or, given its
// workers, that thread's and theirs.

#include <pthread.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstddef>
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
    // The endpoint's workers (TAVO_QUIC_WORKERS, or one per core) all on that
    // one thread, whose CPU time is then the server's.
    BenchServer() : BenchServer(false, quic::worker_count()) {}
    // The endpoint on a strand and each of `workers` past the first on a
    // thread of its own, as in the program.
    explicit BenchServer(std::size_t workers) : BenchServer(true, workers) {}
    // The sessions on the workers' threads end before what they point to goes.
    ~BenchServer() {
        asio::post(home_, [this] { shutdown_.fire(); });
        for (int i = 0; i < 300 && handle_.player_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        io_.stop();
        thread_.join();
    }

    UdpAddress address() const { return endpoint_.address(); }
    const server::ServerHandle& handle() const { return handle_; }
    // The packets its workers dropped for want of room in their queues.
    std::uint64_t worker_queue_drops() { return endpoint_.endpoint().worker_queue_drops(); }
    double cpu_seconds() { return thread_cpu_seconds(thread_.native_handle()); }

private:
    BenchServer(bool threads, std::size_t workers)
        : home_(threads ? asio::any_io_executor(asio::make_strand(io_)) : asio::any_io_executor(io_.get_executor())),
          identity_(*tls::server_config(std::nullopt, false)),
          endpoint_(home_, identity_.config, workers),
          handle_(server::ServerStart{}, [](std::string) {}),
          server_(handle_, std::make_shared<server::AdminSet>(),
                  server::JoinLimits{server::kOwnBuild, server::OldBuilds::Warn, 100000}) {
        asio::co_spawn(home_, server_.accept_loop(endpoint_.endpoint(), shutdown_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    asio::io_context io_;
    asio::any_io_executor home_;
    tls::ServerIdentity identity_;
    test_support::LoopEndpoint endpoint_;
    server::ServerHandle handle_;
    server::OneShot shutdown_;
    server::Server server_;
    std::thread thread_;
};

}  // namespace norv_net::test_support
