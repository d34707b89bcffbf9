#pragma once

// Loopback sockets, what reaches them, a line collector and a way to run one
// coroutine to its end.

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/log_sink.hpp"

namespace norv_net::test_support {

inline asio::ip::udp::socket loopback_socket(asio::io_context& io) {
    return asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// The one way tests run a coroutine to its end: runs `main` and every task it
// started until `main` ends, then gives what it returned or throws what it
// threw. The other tasks are left where they are (the io_context is stopped,
// not drained).
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> main) {
    using Kept = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Kept> out;
    std::exception_ptr failed;
    auto keep = [&out, main = std::move(main)]() mutable -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(main);
            out.emplace(true);
        } else {
            out.emplace(co_await std::move(main));
        }
    };
    asio::co_spawn(io, keep(), [&](std::exception_ptr e) {
        failed = e;
        io.stop();
    });
    io.restart();
    io.run();
    if (failed) std::rethrow_exception(failed);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Sizes of the datagrams that reach `socket`: first the `expected` ones
// (waiting up to 2 s each), then any extra that turn up within 50 ms.
inline std::vector<std::size_t> datagram_sizes(asio::ip::udp::socket& socket, std::size_t expected) {
    std::vector<std::size_t> sizes;
    std::array<char, 65536> buffer{};
    for (std::size_t i = 0;; ++i) {
        pollfd ready{socket.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, i < expected ? 2000 : 50) <= 0) break;
        ssize_t got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
        if (got < 0) break;
        sizes.push_back(static_cast<std::size_t>(got));
    }
    return sizes;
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

}  // namespace norv_net::test_support
