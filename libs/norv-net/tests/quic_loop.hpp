#pragma once

// Loopback QUIC for tests: each endpoint on its own UDP socket on 127.0.0.1, all on one io_context.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "quic/endpoint.hpp"
#include "tls.hpp"

namespace norv_net::testing {

using asio::awaitable;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

class LoopEndpoint {
public:
    // drop: the share of sent packets that are lost on the way, drawn from a fixed seed.
    LoopEndpoint(asio::io_context& io, std::optional<tls::ServerConfig> server, double drop = 0.0)
        : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          endpoint_(
              io.get_executor(), socket_.local_endpoint(),
              [this](const quic::Address& to, ByteView packet) { send(to, packet); }, std::move(server)),
          drop_(drop) {
        socket_.non_blocking(true);
        asio::co_spawn(io, receive_loop(), asio::detached);
    }
    ~LoopEndpoint() {
        std::error_code ec;
        socket_.close(ec);
    }

    quic::Endpoint& endpoint() { return endpoint_; }
    quic::Address address() const { return socket_.local_endpoint(); }
    std::uint64_t sent_packets() const { return sent_; }

private:
    void send(const quic::Address& to, ByteView packet) {
        ++sent_;
        if (drop_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < drop_) return;
        std::error_code ec;
        socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
    }

    awaitable<void> receive_loop() {
        std::vector<std::byte> buffer(65536);
        for (;;) {
            quic::Address from;
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, kNoThrow);
            if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
            if (ec) continue;
            endpoint_.receive(from, ByteView(buffer.data(), n));
        }
    }

    asio::ip::udp::socket socket_;
    quic::Endpoint endpoint_;
    double drop_;
    std::mt19937_64 random_{7};
    std::uint64_t sent_ = 0;
};

// Runs the coroutine on the io_context until it ends; gives false when it threw.
template <class F>
bool run(asio::io_context& io, F body) {
    bool ok = false;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        ok = !e;
        io.stop();
    });
    io.run();
    io.restart();
    return ok;
}

inline awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(kNoThrow);
}

}  // namespace norv_net::testing
