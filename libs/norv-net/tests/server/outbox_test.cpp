#include "server/outbox.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <map>
#include <random>

#include "quic_loop.hpp"
#include "test_clock.hpp"
#include "security/tls.hpp"

namespace norv_net {
namespace {

using namespace std::chrono_literals;
using outbox::Outbox;
using outbox::PairKey;
using test_support::LoopEndpoint;
using test_support::sleep_for;

outbox::Payload payload(std::uint32_t tag, std::size_t size = 100) {
    auto bytes = std::make_shared<Bytes>(size);
    std::memcpy(bytes->data(), &tag, sizeof tag);
    return bytes;
}

std::uint32_t tag_of(const Bytes& d) {
    std::uint32_t tag;
    std::memcpy(&tag, d.data(), sizeof tag);
    return tag;
}

// What the outbox finds the newest entry of a key by.
std::tuple<std::size_t, std::uint32_t, std::uint32_t> identity(const outbox::OutKey& key) {
    if (auto* s = std::get_if<outbox::StateKey>(&key)) return {0, s->kind, s->player};
    const auto& p = std::get<PairKey>(key);
    return {1, p.sub, p.id};
}

// The rules of the queue, kept plainly: the entries in push order, each with the tag of the payload it holds.
struct Model {
    struct Queued {
        outbox::OutKey key;
        std::uint32_t tag;
    };
    std::deque<Queued> queue;

    void push(const outbox::OutKey& key, std::uint32_t tag) {
        auto newest = std::find_if(queue.rbegin(), queue.rend(),
                                   [&](const Queued& q) { return identity(q.key) == identity(key); });
        if (newest != queue.rend() && newest->key == key) {
            newest->tag = tag;
            return;
        }
        if (queue.size() == Outbox::kCapacity) queue.pop_front();
        queue.push_back({key, tag});
    }
};

// A server connection with an outbox and the client that receives what it sends.
class OutboxTest : public ::testing::Test {
protected:
    void connect_and(std::function<asio::awaitable<void>(quic::Connection server, quic::Connection client)> body) {
        EXPECT_TRUE(test_support::run_connected(
            io_, [&](quic::Connection client, quic::Connection server) { return body(server, client); }));
    }

    // Everything that arrives until nothing more came for a while.
    static asio::awaitable<std::vector<std::uint32_t>> received(quic::Connection& client) {
        std::vector<std::uint32_t> tags;
        for (;;) {
            using namespace asio::experimental::awaitable_operators;
            auto next = co_await (client.read_datagram() || sleep_for(200ms));
            if (next.index() == 1) co_return tags;
            auto& d = std::get<0>(next);
            if (!d) co_return tags;
            tags.push_back(tag_of(*d));
        }
    }

    asio::io_context io_;
};

TEST_F(OutboxTest, NewestPerKeyReplacesInPlace) {
    connect_and([](quic::Connection server, quic::Connection client) -> asio::awaitable<void> {
        auto box = Outbox::make(server, 5ms);
        proto::StateFields state;
        state.pos = {1, 2, 3};
        proto::StateFields moved = state;
        moved.pos = {4, 5, 6};  // positions are not in the key
        proto::StateFields seated = state;
        seated.seat = 2;  // a mark: another key
        const auto k1 = outbox::state_key(0, 7, state);
        const auto k2 = outbox::state_key(0, 7, seated);

        box->push(PairKey{0, 7}, payload(1));
        box->push(outbox::state_key(0, 9, state), payload(2));
        box->push(PairKey{0, 7}, payload(3));                   // replaces 1, keeps its place
        box->push(outbox::state_key(0, 9, moved), payload(4));  // replaces 2
        box->push(k1, payload(5));
        box->push(k2, payload(6));
        box->push(k1, payload(7));  // the newest of (0, 7) is k2: queued behind it
        EXPECT_EQ(box->queued(), 5u);
        auto tags = co_await received(client);
        EXPECT_EQ(tags, (std::vector<std::uint32_t>{3, 4, 5, 6, 7}));

        // A payload the path cannot carry is dropped; the next one still goes.
        box->push(PairKey{1, 1}, payload(8, server.max_datagram_size() + 1));
        box->push(PairKey{1, 2}, payload(9));
        tags = co_await received(client);
        EXPECT_EQ(tags, std::vector<std::uint32_t>{9});
    });
}

TEST_F(OutboxTest, StateMarksOfTheKey) {
    proto::StateFields a;
    a.vl01 = proto::Vl01{0xff, 9};
    proto::StateFields b = a;
    b.vl01 = proto::Vl01{0x7f, 5};  // the same after masking and capping
    proto::StateFields c = a;
    c.vl01.reset();
    proto::StateFields d = a;
    d.byte_a = 1;
    auto key = outbox::state_key(1, 3, a);
    ASSERT_TRUE(key.vl01.has_value());
    EXPECT_EQ(*key.vl01, (std::pair<std::uint8_t, std::uint8_t>(0x7f, 5)));
    EXPECT_EQ(outbox::state_key(1, 3, b), key);
    EXPECT_NE(outbox::state_key(1, 3, c), key);
    EXPECT_NE(outbox::state_key(1, 3, d), key);
    EXPECT_NE(outbox::state_key(0, 3, a), key);
}

TEST_F(OutboxTest, ABurstBeyondTheQueueKeepsTheNewest) {
    connect_and([](quic::Connection server, quic::Connection client) -> asio::awaitable<void> {
        auto box = Outbox::make(server, 5ms);
        constexpr std::uint32_t kPushed = Outbox::kCapacity + 1;
        for (std::uint32_t n = 0; n < kPushed; ++n)
            box->push(PairKey{0, n}, payload(n));
        EXPECT_EQ(box->queued(), Outbox::kCapacity);
        // Far more than the send buffer may hold at once: it goes out over several rounds, all of it.
        auto tags = co_await received(client);
        EXPECT_EQ(tags.size(), Outbox::kCapacity);
        EXPECT_EQ(tags.front(), 1u);
        EXPECT_EQ(tags.back(), kPushed - 1);
        EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
    });
}

TEST_F(OutboxTest, AFullQueueDropsTheNewestOfTheIdentityBeingPushed) {
    connect_and([](quic::Connection server, quic::Connection client) -> asio::awaitable<void> {
        auto box = Outbox::make(server, 5ms);
        proto::StateFields state;
        proto::StateFields seated = state;
        seated.seat = 2;
        box->push(outbox::state_key(0, 7, state), payload(0));
        for (std::uint32_t n = 1; n < Outbox::kCapacity; ++n)
            box->push(PairKey{0, n}, payload(n));
        // The front is (0, 7)'s newest entry, under other marks: it is dropped to make room, and the new one
        // becomes the newest, which the next push replaces.
        box->push(outbox::state_key(0, 7, seated), payload(5000));
        box->push(outbox::state_key(0, 7, seated), payload(5001));
        EXPECT_EQ(box->queued(), Outbox::kCapacity);
        auto tags = co_await received(client);
        EXPECT_EQ(tags.size(), Outbox::kCapacity);
        if (tags.empty()) co_return;
        EXPECT_EQ(tags.front(), 1u);
        EXPECT_EQ(tags.back(), 5001u);
    });
}

// Many identities pushed, replaced and dropped off the full queue's front, against a plain model of the rules:
// what is sent is the model's queue, in its order.
TEST_F(OutboxTest, ManyIdentitiesFollowTheRulesOfTheQueue) {
    connect_and([](quic::Connection server, quic::Connection client) -> asio::awaitable<void> {
        auto box = Outbox::make(server, 5ms);
        Model model;
        std::minstd_rand random(29);
        proto::StateFields state, seated;
        seated.seat = 1;
        for (std::uint32_t tag = 0; tag < 3 * Outbox::kCapacity; ++tag) {
            std::uint32_t who = random() % 1500;
            outbox::OutKey key = who % 3 == 0
                                     ? outbox::OutKey(PairKey{who % 2, who})
                                     : outbox::OutKey(outbox::state_key(who % 2, who, random() % 4 ? state : seated));
            model.push(key, tag);
            box->push(key, payload(tag));
        }
        EXPECT_EQ(box->queued(), model.queue.size());
        std::vector<std::uint32_t> expected;
        for (const Model::Queued& q : model.queue)
            expected.push_back(q.tag);
        EXPECT_EQ(co_await received(client), expected);
    });
}

// Rounds of pushes while the task sends between them: the queue's ring wraps and grows while its front moves,
// and the index forgets identities taken from the front and finds those still queued. What arrives is what a
// plain model of the rules keeps, in its order; the model learns how many went out from the count still queued.
TEST_F(OutboxTest, RoundsOfPushesWhileTheTaskSends) {
    struct Case {
        const char* name;
        std::uint32_t identities, per_round, rounds;
    };
    const Case cases[] = {
        {"a few identities, replaced while the front moves", 24, 60, 40},
        {"the ring grows while its front moves", 400, 200, 25},
        {"a full queue drops its front", 6000, 1200, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect_and([&](quic::Connection server, quic::Connection client) -> asio::awaitable<void> {
            auto box = Outbox::make(server, 0ms);
            Model model;
            std::vector<std::uint32_t> sent;
            auto went_out = [&](std::size_t left) {
                for (; model.queue.size() > left; model.queue.pop_front())
                    sent.push_back(model.queue.front().tag);
            };
            auto rounds = [&]() -> asio::awaitable<void> {
                std::minstd_rand random(c.identities);
                proto::StateFields state, seated;
                seated.seat = 1;
                std::uint32_t tag = 0;
                for (std::uint32_t round = 0; round < c.rounds; ++round) {
                    for (std::uint32_t n = 0; n < c.per_round; ++n, ++tag) {
                        std::uint32_t who = random() % c.identities;
                        outbox::OutKey key =
                            who % 3 == 0 ? outbox::OutKey(PairKey{who % 2, who})
                                         : outbox::OutKey(outbox::state_key(0, who, random() % 4 ? state : seated));
                        model.push(key, tag);
                        // With the hints the relay gives first, which read the index and the ring as they grow.
                        box->prefetch(key);
                        box->prefetch_queued(key);
                        box->push(key, payload(tag));
                    }
                    EXPECT_EQ(box->queued(), model.queue.size());
                    co_await sleep_for(2ms);
                    went_out(box->queued());
                }
            };
            // The client's buffer keeps what arrives meanwhile: reading only after the rounds, no stall of a busy
            // machine before the first datagram passes for the end.
            co_await rounds();
            auto tags = co_await received(client);
            went_out(0);
            EXPECT_EQ(tags, sent);
        });
    }
}

TEST_F(OutboxTest, AFastProducerSendsTheNewestNotABacklog) {
    connect_and([](quic::Connection server, quic::Connection client) -> asio::awaitable<void> {
        auto box = Outbox::make(server, 5ms);
        auto executor = co_await asio::this_coro::executor;
        constexpr std::uint32_t kKeys = 10, kRounds = 400;
        for (std::uint32_t round = 0; round < kRounds; ++round) {
            for (std::uint32_t key = 0; key < kKeys; ++key)
                box->push(PairKey{0, key}, payload(key << 16 | round));
            co_await asio::post(executor, asio::use_awaitable);
        }
        auto tags = co_await received(client);
        std::map<std::uint32_t, std::uint32_t> last;
        for (std::uint32_t t : tags) {
            EXPECT_GE(t & 0xffff, last[t >> 16]) << "an older state after a newer one";
            last[t >> 16] = t & 0xffff;
        }
        EXPECT_LT(tags.size(), kKeys * kRounds / 4);
        EXPECT_EQ(last.size(), kKeys);
        for (auto [key, round] : last)
            EXPECT_EQ(round, kRounds - 1) << "key " << key;
    });
}

// The batching delay runs from the first push of a batch, not from when the task got to look at it: a task whose
// worker was busy meanwhile waits only what is left, or sends at once.
TEST_F(OutboxTest, TheBatchingDelayRunsFromTheFirstPush) {
    struct Case {
        const char* name;
        std::chrono::milliseconds before_the_task_looks;
        std::chrono::milliseconds still_queued_at;  // since the push; zero: sent as soon as the task looks
    };
    const Case cases[] = {
        {"the task looks at once", 0ms, 4ms},
        {"the task looks 3 ms late", 3ms, 4ms},
        {"the task looks after the batching delay", 6ms, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect_and([&](quic::Connection server, quic::Connection) -> asio::awaitable<void> {
            test_support::TestClock clock;
            auto box = Outbox::make(server, 5ms, clock);
            auto executor = co_await asio::this_coro::executor;
            // Lets the task run what its wakes and timers posted.
            auto settle = [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 8; ++i)
                    co_await asio::post(executor, asio::use_awaitable);
            };
            co_await settle();
            box->push(PairKey{0, 1}, payload(1));
            // The task's wake is posted, but it has not run yet: its worker is busy until the clock moves on.
            clock.advance(c.before_the_task_looks);
            co_await settle();
            if (c.still_queued_at > 0ms) {
                clock.advance(c.still_queued_at - c.before_the_task_looks);
                co_await settle();
                EXPECT_EQ(box->queued(), 1u) << "sent before the batching delay";
                clock.advance(5ms - c.still_queued_at);
                co_await settle();
            }
            EXPECT_EQ(box->queued(), 0u) << "still waiting after the batching delay since the push";
        });
    }
}

TEST_F(OutboxTest, TheTaskEndsWithTheConnection) {
    connect_and([](quic::Connection server, quic::Connection client) -> asio::awaitable<void> {
        auto box = Outbox::make(server, 0ms);
        box->push(PairKey{0, 1}, payload(1));
        auto first = co_await client.read_datagram();
        EXPECT_TRUE(first.ok());
        EXPECT_TRUE(box->running());
        client.close(0, "bye");
        co_await server.closed();
        for (int i = 0; i < 150 && box->running(); ++i)
            co_await sleep_for(10ms);
        EXPECT_FALSE(box->running());
        box->push(PairKey{0, 2}, payload(2));  // still queued, never sent
        EXPECT_EQ(box->queued(), 1u);
    });
}

}  // namespace
}  // namespace norv_net
