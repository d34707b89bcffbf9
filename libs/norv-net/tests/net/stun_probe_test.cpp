/*
 * Runs learn_public_address against STUN responders on loopback that stay silent, answer late,
 * repeat themselves or use a foreign transaction id. The responders, the receiving pump and the
 * lookup share one io_context. The pump matters because answers become events only while somebody
 * calls recv_demux. Each case checks the addresses in order of arrival, the time taken and the
 * number of requests each responder got.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "net/socket.hpp"
#include "stun_wire.hpp"

namespace sk = norv_net::socket;
namespace ut = norv_net::udp_transport;
using asio::ip::udp;
using namespace norv_net::test_support;
using namespace std::chrono_literals;

namespace {

// Errors come back as a value in the tuple instead of being thrown, so serve() can end quietly
// when its socket fails.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

struct Policy {
    // Sent in the answer in place of the requester's real endpoint, so that the result shows which
    // responder it came from.
    udp::endpoint seen;
    int ignore_first = 0;  // requests left unanswered before the first answer
    // Waited before each answer. The next request is not read meanwhile.
    std::chrono::milliseconds delay{0};
    bool wrong_transaction = false;
    int copies = 1;
};

// A STUN server of our own on 127.0.0.1 that answers as its policy says and
// keeps what it was asked.
class Responder {
public:
    Responder(asio::io_context& io, Policy policy) : socket_(loopback_socket(io)), policy_(policy) {}

    std::string address_text() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
    int requests() const { return requests_; }
    // A set, so a request repeated with the same id leaves one entry.
    const std::set<sk::Transaction>& transactions() const { return transactions_; }
    int malformed() const { return malformed_; }

    // Handles one request at a time. A well-formed request is counted before the policy decides,
    // so ignored ones appear in requests() as well: with ignore_first 2, the third is the first to
    // be answered.
    asio::awaitable<void> serve() {
        std::array<std::byte, 512> in{};
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(in), from, nothrow);
            if (ec) co_return;
            if (!well_formed(std::span(in.data(), n))) {
                ++malformed_;
                continue;
            }
            ++requests_;
            sk::Transaction transaction{};
            // The id fills bytes 8 to 19 of the 20-byte header; the size was checked above.
            std::copy_n(in.begin() + 8, transaction.size(), transaction.begin());
            transactions_.insert(transaction);
            if (requests_ <= policy_.ignore_first) continue;
            // Flipping all bits of the first byte surely changes the id. The set already holds the
            // one that was really asked with.
            if (policy_.wrong_transaction) transaction[0] ^= std::byte{0xff};
            if (policy_.delay > 0ms) {
                asio::steady_timer wait(socket_.get_executor(), policy_.delay);
                co_await wait.async_wait(nothrow);
            }
            auto answer = stun_wire::success(transaction, {stun_wire::xor_mapped(policy_.seen)});
            for (int i = 0; i < policy_.copies; ++i)
                socket_.send_to(asio::buffer(answer), from);
        }
    }

private:
    static bool well_formed(std::span<const std::byte> r) {
        // Type 0x0001, length 0 and the magic cookie. With the size of exactly 20 this admits
        // nothing but a binding request without attributes.
        const std::byte head[8] = {std::byte{0},    std::byte{1},    std::byte{0},    std::byte{0},
                                   std::byte{0x21}, std::byte{0x12}, std::byte{0xA4}, std::byte{0x42}};
        return r.size() == 20 && std::equal(std::begin(head), std::end(head), r.begin());
    }

    udp::socket socket_;
    Policy policy_;
    int requests_ = 0;
    int malformed_ = 0;
    std::set<sk::Transaction> transactions_;
};

// What the QUIC endpoint does in the program: keeps receiving, so that the
// demultiplexer sees the answers.
asio::awaitable<void> pump(std::shared_ptr<sk::Shared> shared) {
    // Large enough for any UDP datagram. The coroutine holds its own shared_ptr, which keeps the
    // socket alive while it receives.
    std::vector<std::byte> storage(65536);
    std::array<std::span<std::byte>, 1> buffers{std::span<std::byte>(storage)};
    std::array<ut::RecvMeta, 1> metas{};
    for (;;) {
        auto got = co_await sk::recv_demux(*shared, buffers, metas);
        if (!got) co_return;
    }
}

udp::endpoint seen(int n) {
    return udp::endpoint(asio::ip::make_address_v4("203.0.113." + std::to_string(n)), 5000 + n);
}

}  // namespace

TEST(StunProbe, LearnsAddressesInTheOrderTheAnswersCame) {
    struct Case {
        const char* name;
        std::vector<Policy> servers;
        std::vector<std::string> unusable;  // asked before the responders
        bool router;
        std::vector<udp::endpoint> learned;
        std::vector<int> requests;  // per responder
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds under;
    };
    // The lower bounds show the repeats: a third request leaves after 600 ms at the earliest, and
    // a silent server is given up after three requests and 1400 ms. The upper bounds show that the
    // lookup returns once all servers have answered. Copies from one server count once, but two
    // servers reporting the same address give two entries.
    const Case cases[] = {
        {"no servers", {}, {}, false, {}, {}, 0ms, 100ms},
        {"no lookup gives an IPv4 address",
         {},
         {"no-port-here", "127.0.0.1:no-such-service", "[::1]:3478", "::1:3478"},
         false,
         {},
         {},
         0ms,
         500ms},
        {"two answers in the first round, the later-listed one first",
         {{seen(1), 0, 60ms}, {seen(2)}},
         {},
         false,
         {seen(2), seen(1)},
         {1, 1},
         0ms,
         200ms},
        {"router filter on", {{seen(3)}}, {}, true, {seen(3)}, {1}, 0ms, 200ms},
        {"answer to the third request only", {{seen(4), 2}}, {}, false, {seen(4)}, {3}, 600ms, 1400ms},
        {"no answer at all", {{seen(5), 99}}, {}, false, {}, {3}, 1400ms, 2000ms},
        {"a foreign transaction is ignored, a repeated answer adds nothing",
         {{seen(6), 0, 0ms, true}, {seen(7), 0, 0ms, false, 3}},
         {"nowhere"},
         false,
         {seen(7)},
         {3, 1},
         1400ms,
         2000ms},
        {"two servers that see the same address",
         {{seen(8)}, {seen(8), 0, 20ms}},
         {},
         false,
         {seen(8), seen(8)},
         {1, 1},
         0ms,
         200ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Lines lines;
        auto made = sk::make(loopback_socket(io), c.router, lines.sink());
        ASSERT_TRUE(made.ok());
        std::shared_ptr<sk::Shared> shared = *made;
        std::vector<std::unique_ptr<Responder>> responders;
        // The unusable names go first, so the responders are reached only if a failed lookup does
        // not end the whole run.
        std::vector<std::string> servers = c.unusable;
        for (const Policy& policy : c.servers) {
            // Held by pointer because serve() runs on the object: a growing vector would otherwise
            // move it away from under the coroutine.
            responders.push_back(std::make_unique<Responder>(io, policy));
            servers.push_back(responders.back()->address_text());
            asio::co_spawn(io, responders.back()->serve(), asio::detached);
        }
        asio::co_spawn(io, pump(shared), asio::detached);

        auto start = std::chrono::steady_clock::now();
        std::vector<udp::endpoint> learned = run_until_done(io, sk::learn_public_address(shared, servers));
        auto took = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(learned, c.learned);
        EXPECT_GE(took, c.at_least);
        // Measured in real time, so a very slow machine can exceed it.
        EXPECT_LT(took, c.under);
        std::set<sk::Transaction> all;
        for (std::size_t i = 0; i < responders.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(responders[i]->requests(), c.requests[i]);
            EXPECT_EQ(responders[i]->malformed(), 0);
            // One transaction id per server, kept for every round.
            EXPECT_EQ(responders[i]->transactions().size(), 1u);
            all.insert(responders[i]->transactions().begin(), responders[i]->transactions().end());
        }
        // No two servers were asked with the same id, which lets an answer be matched to its
        // server.
        EXPECT_EQ(all.size(), responders.size());
    }
}
