#pragma once

// Loopback QUIC for tests and benchmarks: each endpoint on its own shared UDP socket, all on one io_context.

#include <asio.hpp>
#include <atomic>
#include <mutex>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

#include "loopback.hpp"
#include "path.hpp"
#include "quic/endpoint.hpp"
#include "quic/socket_link.hpp"
#include "net/socket.hpp"
#include "security/tls.hpp"

namespace norv_net::test_support {

using asio::awaitable;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// An endpoint on a shared socket of its own, bound to 127.0.0.1 unless told otherwise.
class LoopEndpoint {
public:
    // drop: the share of sent packets that are lost on the way, drawn from a fixed seed.
    // host: another loopback address, for peers that must look as if they came from elsewhere.
    LoopEndpoint(asio::io_context& io, std::optional<tls::ServerConfig> server, double drop = 0.0,
                 const Clock& clock = steady_clock(), const char* host = "127.0.0.1")
        : LoopEndpoint(io.get_executor(), std::move(server), quic::worker_count(), drop, clock, host) {}
    // On `executor`, which may be a strand of an io_context that several threads run: drop the endpoint there,
    // or once no thread runs it.
    LoopEndpoint(asio::any_io_executor executor, std::optional<tls::ServerConfig> server, std::size_t workers,
                 double drop = 0.0, const Clock& clock = steady_clock(), const char* host = "127.0.0.1")
        : executor_(executor),
          clock_(clock),
          shared_(open_shared(executor, host)),
          send_(quic::send_through(shared_, executor)),
          endpoint_(
              executor, clock, *udp_transport::local_address(*shared_->quic),
              [this](const UdpAddress& to, ByteView packets, std::size_t segment) { send(to, packets, segment); },
              std::move(server), workers),
          drop_(drop) {
        asio::co_spawn(executor, quic::receive_into(shared_, endpoint_), asio::detached);
    }
    ~LoopEndpoint() {
        std::error_code ec;
        shared_->quic->io.close(ec);
    }

    quic::Endpoint& endpoint() { return endpoint_; }
    UdpAddress address() const { return *udp_transport::local_address(*shared_->quic); }
    socket::Shared& shared() { return *shared_; }
    const std::shared_ptr<socket::Shared>& shared_socket() const { return shared_; }
    std::uint64_t sent_packets() const { return sent_; }
    // The send calls that carried them.
    std::uint64_t send_calls() const { return calls_; }
    // Shown each packet as it leaves, lost on the way or not. Set it before the endpoint sends.
    void watch_sent(std::function<void(ByteView packet)> watch) { watch_ = std::move(watch); }
    // Sends through an emulated path of this spec instead of straight to the socket. Set it before the endpoint
    // sends; drop the endpoint on its executor, or once no thread runs it.
    void set_path(PathSpec spec) { path_ = std::make_unique<Path>(executor_, clock_, spec, send_); }
    const Path* path() const { return path_.get(); }

private:
    static std::shared_ptr<socket::Shared> open_shared(const asio::any_io_executor& executor, const char* host) {
        asio::ip::udp::socket s(executor, asio::ip::udp::endpoint(asio::ip::make_address(host), 0));
        auto made = socket::make(std::move(s), false, [](std::string) {});
        if (!made) throw std::runtime_error(made.error().to_string());
        return *made;
    }

    // Called from every worker of the endpoint: only the drops, which draw from one generator, take turns.
    void send(const UdpAddress& to, ByteView packets, std::size_t segment) {
        sent_ += (packets.size() + segment - 1) / segment;
        ++calls_;
        if (watch_) {
            for (std::size_t at = 0; at < packets.size(); at += segment)
                watch_(packets.subspan(at, std::min(segment, packets.size() - at)));
        }
        if (path_) {
            path_->send(to, packets, segment);
            return;
        }
        if (drop_ == 0) {
            send_(to, packets, segment);
            return;
        }
        std::lock_guard guard(drop_lock_);
        for (std::size_t at = 0; at < packets.size(); at += segment) {
            ByteView packet = packets.subspan(at, std::min(segment, packets.size() - at));
            if (std::uniform_real_distribution<double>(0, 1)(random_) >= drop_) send_(to, packet, packet.size());
        }
    }

    asio::any_io_executor executor_;
    const Clock& clock_;
    std::shared_ptr<socket::Shared> shared_;
    quic::SendPacket send_;
    std::unique_ptr<Path> path_;  // before the endpoint, which sends through it
    std::function<void(ByteView)> watch_;  // before the endpoint, which calls it
    quic::Endpoint endpoint_;
    double drop_;
    std::mutex drop_lock_;
    std::mt19937_64 random_{7};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> calls_{0};
};

// The endpoint's next connection once its handshake is done.
inline awaitable<NetResult<quic::Connection>> accept_open(quic::Endpoint& endpoint) {
    auto accepted = co_await endpoint.accept();
    if (!accepted) co_return accepted;
    if (auto done = co_await accepted->handshake(); !done) co_return Err{std::move(done).error()};
    co_return accepted;
}

// The two ends of one connection, its handshake done.
struct Connected {
    quic::Connection client;
    quic::Connection server;
};

// A server with a fresh identity and a client that trusts only its
// certificate, as a game trusts the server it was sent to: each on an endpoint
// of its own on `io`.
class LoopPair {
public:
    explicit LoopPair(asio::io_context& io)
        : identity_(made(tls::server_config(std::nullopt, false))),
          config_(made(tls::game_client_config(tls::fingerprint(identity_.certificate)))),
          server_(io, identity_.config),
          client_(io, std::nullopt) {}

    // One more connection from the client to the server.
    awaitable<NetResult<Connected>> connect() {
        auto c = co_await client_.endpoint().connect(config_, server_.address());
        auto s = co_await accept_open(server_.endpoint());
        if (!c) co_return Err{std::move(c).error()};
        if (!s) co_return Err{std::move(s).error()};
        co_return Connected{*c, *s};
    }

private:
    template <class T>
    static T made(NetResult<T> r) {
        if (!r) throw std::runtime_error(r.error().to_string());
        return std::move(*r);
    }

    tls::ServerIdentity identity_;
    tls::ClientConfig config_;
    LoopEndpoint server_;
    LoopEndpoint client_;
};

// Connects a client to a fresh server on loopback and runs body(client, server) on
// the two connections; false when a side failed to connect.
template <class F>
bool run_connected(asio::io_context& io, F body) {
    LoopPair loop(io);
    bool connected = false;
    run_until_done(io, [&]() -> awaitable<void> {
        auto pair = co_await loop.connect();
        if (!pair) co_return;
        connected = true;
        co_await body(pair->client, pair->server);
    }());
    return connected;
}

inline awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(kNoThrow);
}

}  // namespace norv_net::test_support
