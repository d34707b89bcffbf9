#pragma once

// Loopback sockets, a line collector and a way to run one coroutine to its end.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log_sink.hpp"

inline asio::ip::udp::socket loopback_socket(asio::io_context& io) {
    return asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// Runs `main` and every task it started until `main` ends; the others are left
// where they are (the io_context is stopped, not drained).
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> main) {
    std::optional<T> out;
    std::exception_ptr failed;
    auto keep = [&out, main = std::move(main)]() mutable -> asio::awaitable<void> {
        out.emplace(co_await std::move(main));
    };
    asio::co_spawn(io, keep(), [&](std::exception_ptr e) {
        failed = e;
        io.stop();
    });
    io.restart();
    io.run();
    if (failed) std::rethrow_exception(failed);
    return std::move(*out);
}

class Lines {
public:
    norv_net::LogSink sink() {
        return [this](std::string line) {
            std::lock_guard guard(lock_);
            lines_.push_back(std::move(line));
        };
    }
    std::vector<std::string> all() const {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};
