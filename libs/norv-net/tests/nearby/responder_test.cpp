/*
 * Runs the responder coroutine over loopback UDP and checks which names a probe brings back and
 * how many replies one sender gets, then tests ReplyBudget by itself. Running hosts the responder
 * on a separate thread, while the test thread sends and polls with blocking calls. Budget time
 * comes from a TestClock that the tests advance by hand, so elapsed real time refills nothing. The
 * clock is declared before Running in each test that uses both, so it is still alive when the
 * thread is joined.
 */
#include "nearby/responder.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <thread>

#include "loopback.hpp"
#include "nearby/reply.hpp"
#include "reach/join_code.hpp"
#include "test_clock.hpp"

namespace norv_net::nearby {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Both fingerprints are 64 characters long: here 16 plus 48.
const std::string kFirst = "0123456789abcdef" + std::string(48, '1');
const std::string kSecond = std::string(64, '2');

server::NearbyReply reply_for(const std::string& fingerprint, const std::string& name) {
    proto::ListingInfo info;
    info.name = name;
    info.max_players = 8;
    info.fingerprint = fingerprint;
    return *reply(30120, info, std::string(64, 'k'));
}

// A responder on a loopback socket of its own, on a thread of its own.
class Running {
public:
    explicit Running(const Clock& clock) : socket_(test_support::loopback_socket(io_)) {
        // Read before the move below, after which socket_ can no longer be asked for its endpoint.
        to_ = socket_.local_endpoint();
        // The names are set before the thread starts, so even the first probe finds both entries.
        names_->set({reply_for(kFirst, "first"), reply_for(kSecond, "second")});
        asio::co_spawn(io_, responder(std::move(socket_), names_, clock), asio::detached);
        // The coroutine is spawned first: run() returns at once when the context has no work.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Running() {
        // The responder waits for datagrams without end, so join() would hang unless stop() made
        // run() return first.
        io_.stop();
        thread_.join();
    }

    // The names of the entries that answer one probe from `from`.
    std::vector<std::string> ask(udp::socket& from, std::string_view datagram, std::size_t expected) {
        from.send_to(asio::buffer(datagram.data(), datagram.size()), to_);
        return answers(from, expected);
    }
    static std::vector<std::string> answers(udp::socket& from, std::size_t expected) {
        std::vector<std::string> names;
        std::array<std::byte, 2048> buffer;
        // Expected replies get up to two seconds each, then 50 ms catch a surplus one. With two
        // expected the timeouts are 2000, 2000 and 50 ms. The loop ends on a quiet poll, not on
        // the count, so extra replies show up in the result.
        for (std::size_t i = 0;; ++i) {
            pollfd ready{from.native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, i < expected ? 2000 : 50) <= 0) break;
            std::size_t n = from.receive(asio::buffer(buffer));
            auto entry = read_reply(ByteView(buffer).first(n));
            // An unreadable reply still takes a place in the list and so fails the comparison.
            names.push_back(entry ? entry->name : "?");
        }
        return names;
    }
    const udp::endpoint& to() const { return to_; }

private:
    // Declared before socket_, which is constructed from it and must be destroyed before it.
    asio::io_context io_;
    udp::socket socket_;
    udp::endpoint to_;
    std::shared_ptr<server::NearbyNames> names_ = std::make_shared<server::NearbyNames>();
    std::thread thread_;
};

TEST(NearbyResponder, WhatAProbeIsAnsweredWith) {
    test_support::TestClock clock;
    Running running(clock);
    asio::io_context io;
    struct Case {
        std::string name;
        std::string datagram;
        std::vector<std::string> answers;
    };
    std::string code = meet::join_code(kFirst);
    // The cast keeps toupper defined for characters that are negative as char.
    for (char& c : code)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {"everyone", "tavo-near?1 *", {"first", "second"}},
        {"a join code in capitals with blanks around it", "tavo-near?1  " + code + " \t", {"first"}},
        {"a fingerprint", "tavo-near?1 " + kSecond, {"second"}},
        {"no blank after the prefix", "tavo-near?1*", {}},
        {"the prefix alone", "tavo-near?1", {}},
        {"nobody it knows", "tavo-near?1 someone", {}},
        {"not UTF-8", "tavo-near?1 *\xff", {}},
        {"a reply's prefix", "tavo-near!1 *", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every sender here is 127.0.0.1: a second per case, so that no case spends another's budget.
        clock.advance(1s);
        // A new socket per case keeps a late reply out of the next case's answers.
        udp::socket from = test_support::loopback_socket(io);
        EXPECT_EQ(running.ask(from, c.datagram, c.answers.size()), c.answers);
    }
    clock.advance(1s);
    udp::socket from = test_support::loopback_socket(io);
    // 13 characters and 600 blanks make 613 bytes. Blanks around a name are accepted above, so the
    // length is what leaves this unanswered, and the next probe shows that the responder is still
    // running.
    std::string big = "tavo-near?1 *" + std::string(600, ' ');
    EXPECT_TRUE(running.ask(from, big, 0).empty());
    EXPECT_EQ(running.ask(from, "tavo-near?1 *", 2).size(), 2u);
}

TEST(NearbyResponder, FourRepliesASecondToOneSender) {
    test_support::TestClock clock;
    Running running(clock);
    asio::io_context io;
    udp::socket from = test_support::loopback_socket(io);
    for (int i = 0; i < 100; ++i)
        from.send_to(asio::buffer(std::string_view("tavo-near?1 " + kSecond)), running.to());
    EXPECT_EQ(Running::answers(from, 4).size(), 4u);
    // The first burst has been read until it fell quiet. Advancing earlier would let leftover
    // probes spend the new second's replies.
    clock.advance(1s);
    for (int i = 0; i < 100; ++i)
        from.send_to(asio::buffer(std::string_view("tavo-near?1 " + kSecond)), running.to());
    EXPECT_EQ(Running::answers(from, 4).size(), 4u);
}

TEST(NearbyResponder, TheBudget) {
    test_support::TestClock clock;
    ReplyBudget budget(clock);
    auto a = asio::ip::make_address("10.0.0.1"), b = asio::ip::make_address("10.0.0.2");
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(budget.take(a));
    EXPECT_FALSE(budget.take(a));
    EXPECT_TRUE(budget.take(b));
    // Sender a used its four at time zero: it is refused at 999 ms and granted at 1000 ms, so
    // refused tries do not push the wait back.
    clock.advance(999ms);
    EXPECT_FALSE(budget.take(a));
    clock.advance(1ms);
    EXPECT_TRUE(budget.take(a));

    clock.advance(1s);
    std::size_t granted = 0;
    for (std::uint32_t sender = 1; sender <= 100; ++sender)
        for (int i = 0; i < 4; ++i)
            granted += budget.take(asio::ip::address_v4(0x0A000000 + sender));
    EXPECT_EQ(granted, ReplyBudget::kInAll);
}

}  // namespace
}  // namespace norv_net::nearby
