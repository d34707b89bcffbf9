// Datagrams per second one connection delivers through its outbox, next to direct sends on the same connection;
// what one push costs when a keyframe goes into every outbox of a big zone, as the relay does it; and what making
// the shared payload of one relayed state costs.

#include <benchmark/benchmark.h>

#include "quic_loop.hpp"
#include "server/outbox.hpp"
#include "server/relay/forward.hpp"
#include "security/tls.hpp"

namespace norv_net {
namespace {

using namespace std::chrono_literals;
using test_support::LoopEndpoint;
using test_support::sleep_for;

constexpr std::size_t kDatagram = 200;
constexpr std::size_t kBatch = 20000;

struct Link {
    asio::io_context io;
    tls::ServerIdentity identity = *tls::server_config(std::nullopt, false);
    LoopEndpoint server{io, identity.config};
    LoopEndpoint client{io, std::nullopt};
    std::optional<quic::Connection> from, to;
    std::uint64_t delivered = 0;

    Link() {
        auto config = tls::game_client_config(std::nullopt);
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto c = co_await client.endpoint().connect(*config, server.address());
            auto s = co_await test_support::accept_open(server.endpoint());
            if (!c || !s) co_return;
            to = *c;
            from = *s;
        }());
        if (to) {
            asio::co_spawn(
                io,
                [this]() -> asio::awaitable<void> {
                    while (co_await to->read_datagram())
                        ++delivered;
                },
                asio::detached);
        }
    }

    // Runs the producer, then waits until nothing more arrives.
    template <class Produce>
    void deliver(Produce produce) {
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            co_await produce();
            for (std::uint64_t seen = ~0ull; seen != delivered;) {
                seen = delivered;
                co_await sleep_for(20ms);
            }
        }());
    }
};

void BM_Direct(benchmark::State& state) {
    Link link;
    if (!link.from) return state.SkipWithError("no connection");
    const Bytes datagram(kDatagram, std::byte{1});
    for (auto _ : state) {
        link.deliver([&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            for (std::size_t sent = 0; sent < kBatch;) {
                while (sent < kBatch && link.from->datagram_send_space() >= kDatagram) {
                    (void)link.from->send_datagram(datagram);
                    ++sent;
                }
                co_await asio::post(executor, asio::use_awaitable);
            }
        });
    }
    state.counters["datagrams/s"] = benchmark::Counter(double(link.delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThroughOutbox(benchmark::State& state) {
    Link link;
    if (!link.from) return state.SkipWithError("no connection");
    auto box = outbox::Outbox::make(*link.from, 0ms);
    auto datagram = std::make_shared<const Bytes>(kDatagram, std::byte{1});
    std::uint32_t next_key = 0;
    for (auto _ : state) {
        link.deliver([&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            // Distinct keys, so nothing is replaced; the queue is kept from overflowing.
            for (std::size_t pushed = 0; pushed < kBatch;) {
                while (pushed < kBatch && box->queued() < outbox::Outbox::kCapacity / 2) {
                    box->push(outbox::PairKey{0, next_key++}, datagram);
                    ++pushed;
                }
                co_await asio::post(executor, asio::use_awaitable);
            }
        });
    }
    state.counters["datagrams/s"] = benchmark::Counter(double(link.delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThroughOutbox)->Unit(benchmark::kMillisecond)->UseRealTime();

// One keyframe after another pushed from one thread into every outbox of a zone. The outboxes' tasks never run
// (nothing runs the loop after connecting), so the queues stay as full as those of a server that is behind:
// "replace", each player's keyframe replaces its previous one (as many identities queued as outboxes); "append",
// every keyframe has an identity of its own, so each push appends and drops the oldest of a full queue.
void BM_FanOut(benchmark::State& state) {
    const auto boxes = std::uint32_t(state.range(0));
    const bool replace = state.range(1) == 0;
    Link link;
    if (!link.from) return state.SkipWithError("no connection");
    std::vector<std::shared_ptr<outbox::Outbox>> owned;
    std::vector<server::relay::Receiver> zone;
    for (std::uint32_t i = 0; i < boxes; ++i) {
        owned.push_back(outbox::Outbox::make(*link.from, 5ms));
        zone.push_back({owned.back().get()});
    }
    const proto::StateFields fields;
    std::uint32_t keyframes = 0;
    auto keyframe = [&] {
        auto payload = std::make_shared<const Bytes>(kDatagram, std::byte{1});
        const outbox::OutKey key = outbox::state_key(0, replace ? keyframes % boxes : keyframes, fields);
        server::relay::push_each(zone, key, payload, nullptr);
        ++keyframes;
    };
    while (keyframes < 2 * outbox::Outbox::kCapacity)
        keyframe();
    for (auto _ : state)
        keyframe();
    state.counters["push"] = benchmark::Counter(double(state.iterations()) * boxes,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FanOut)->ArgsProduct({{1024, 2048}, {0, 1}})->ArgNames({"outboxes", "append"})->UseRealTime();

// A fan-out payload of a state's size made and, later, let go, as the relay makes one per state: 4,096 earlier
// ones stay alive meanwhile (those waiting in outboxes), the oldest going as each new one comes.
void BM_MakePayload(benchmark::State& state) {
    std::vector<outbox::Payload> alive(4096);
    std::size_t next = 0;
    for (auto _ : state) {
        alive[next] = outbox::make_payload(Bytes(120, std::byte{1}));
        next = (next + 1) % alive.size();
    }
}
BENCHMARK(BM_MakePayload);

}  // namespace
}  // namespace norv_net
