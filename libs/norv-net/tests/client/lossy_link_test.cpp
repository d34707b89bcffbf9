// A client whose last packets never reach the server: the server's record of the player still ends, by the
// connection's idle limit. The server runs on a test clock that is moved on in small steps, so the limit takes
// well under a second of real time.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "client/handle.hpp"
#include "game_server.hpp"
#include "security/identity.hpp"
#include "test_clock.hpp"

namespace norv_net::client {
namespace {

using namespace std::chrono_literals;
using test_support::GameServer;
using test_support::TestClock;

// A UDP relay on loopback between one client and the server that can stop passing the client's packets on.
class Relay {
public:
    explicit Relay(const std::string& server) : to_server_(asio::ip::make_address("127.0.0.1"), 0) {
        std::size_t colon = server.rfind(':');
        server_ = UdpAddress(asio::ip::make_address(server.substr(0, colon)), std::stoi(server.substr(colon + 1)));
        facing_client_ = open();
        facing_server_ = open();
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        ::close(facing_client_);
        ::close(facing_server_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_of(facing_client_)); }
    void drop_from_client() { dropping_ = true; }

private:
    static int open() {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        UdpAddress local(asio::ip::make_address("127.0.0.1"), 0);
        if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) throw std::runtime_error("bind");
        return fd;
    }
    static std::uint16_t port_of(int fd) {
        UdpAddress local;
        socklen_t length = static_cast<socklen_t>(local.capacity());
        ::getsockname(fd, local.data(), &length);
        return local.port();
    }

    void run() {
        std::array<char, 65536> buffer{};
        while (!stop_) {
            pollfd ready[2] = {{facing_client_, POLLIN, 0}, {facing_server_, POLLIN, 0}};
            if (::poll(ready, 2, 5) <= 0) continue;
            if (ready[0].revents & POLLIN) {
                UdpAddress from;
                socklen_t length = static_cast<socklen_t>(from.capacity());
                ssize_t got = ::recvfrom(facing_client_, buffer.data(), buffer.size(), 0, from.data(), &length);
                client_ = from;
                if (got > 0 && !dropping_)
                    ::sendto(facing_server_, buffer.data(), std::size_t(got), 0, server_.data(),
                             static_cast<socklen_t>(server_.size()));
            }
            if (ready[1].revents & POLLIN) {
                ssize_t got = ::recv(facing_server_, buffer.data(), buffer.size(), 0);
                if (got > 0 && client_)
                    ::sendto(facing_client_, buffer.data(), std::size_t(got), 0, client_->data(),
                             static_cast<socklen_t>(client_->size()));
            }
        }
    }

    UdpAddress to_server_;
    UdpAddress server_;
    std::optional<UdpAddress> client_;
    int facing_client_ = -1;
    int facing_server_ = -1;
    std::atomic<bool> dropping_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Moves the test clock on, about as fast as real time until told to hurry.
class Ticker {
public:
    explicit Ticker(TestClock& clock) : clock_(clock), thread_([this] { run(); }) {}
    ~Ticker() {
        stop_ = true;
        thread_.join();
    }
    void hurry() { step_ = 20; }

private:
    void run() {
        while (!stop_) {
            clock_.advance(std::chrono::milliseconds(step_.load()));
            std::this_thread::sleep_for(1ms);
        }
    }

    TestClock& clock_;
    std::atomic<int> step_{1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ClientOnALossyLink, AByeThatIsLostStillEndsTheServersRecordWithinItsIdleLimit) {
    TestClock clock;
    Ticker ticker(clock);
    GameServer server(64, clock);
    Relay relay(server.address());

    auto started = start(relay.address(), "Ann", *identity::generate());
    ASSERT_TRUE(started.ok()) << started.error();
    ClientHandle ann = std::move(*started);
    ASSERT_TRUE(GameServer::until([&] { return ann.world().me.has_value(); }));
    ASSERT_EQ(server.players(), 1u);

    relay.drop_from_client();
    auto lost_from = clock.now();
    ann.close();  // its bye, the end of its stream and its close are all lost
    ticker.hurry();
    ASSERT_TRUE(GameServer::until([&] { return server.players() == 0; }));
    auto waited = clock.now() - lost_from;
    EXPECT_GE(waited, 14s);
    EXPECT_LE(waited, 18s);
    EXPECT_TRUE(GameServer::until([&] { return server.logged("#1 Ann out: the connection timed out"); }));
    EXPECT_FALSE(server.logged("said bye"));
}

}  // namespace
}  // namespace norv_net::client
