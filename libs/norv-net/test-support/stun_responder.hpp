#pragma once

// A STUN server of the tests' own on 127.0.0.1, on a thread of its own: it answers every binding request with the
// address it came from, or with that address's IP and a port it is told, as a router in front of the sender
// would, and counts the requests. Other processes can ask it too.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <asio/io_context.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "loopback.hpp"
#include "stun_wire.hpp"

namespace norv_net::test_support {

class StunResponder {
public:
    // answer: off, requests are counted and left unanswered.
    explicit StunResponder(std::optional<std::uint16_t> port = std::nullopt, bool answer = true)
        : socket_(loopback_socket(io_)), port_(port ? *port : 0), answer_(answer) {
        thread_ = std::thread([this] { serve(); });
    }
    ~StunResponder() {
        done_ = true;
        thread_.join();
    }
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    std::string address_text() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
    int requests() const { return requests_; }
    // The port answered from now on; 0: the sender's own.
    void answer_port(std::uint16_t port) { port_ = port; }

private:
    void serve() {
        std::array<std::byte, 512> in{};
        while (!done_) {
            pollfd ready{socket_.native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            ssize_t got = ::recvfrom(socket_.native_handle(), in.data(), in.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
            if (got != 20 || in[0] != std::byte{0} || in[1] != std::byte{1}) continue;
            ++requests_;
            if (!answer_) continue;
            asio::ip::udp::endpoint sender;
            std::memcpy(sender.data(), &from, length);
            sender.resize(length);
            asio::ip::udp::endpoint seen(sender.address(), port_ != 0 ? port_.load() : sender.port());
            socket::Transaction transaction{};
            std::copy_n(in.begin() + 8, transaction.size(), transaction.begin());
            auto answer = stun_wire::success(transaction, {stun_wire::xor_mapped(seen)});
            ::sendto(socket_.native_handle(), answer.data(), answer.size(), 0, sender.data(), sender.size());
        }
    }

    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::atomic<std::uint16_t> port_;
    const bool answer_;
    std::atomic<int> requests_ = 0;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

}  // namespace norv_net::test_support
