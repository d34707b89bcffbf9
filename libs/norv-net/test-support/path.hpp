#pragma once

// One direction of an emulated network path, between an endpoint and the socket it sends through: a one-way
// delay, a bottleneck of a set rate behind a drop-tail queue, random loss and burst loss, all drawn from a
// seed. Its timer runs on the executor it is given; it has no thread of its own.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "quic/endpoint.hpp"

namespace norv_net::test_support {

struct PathSpec {
    std::chrono::microseconds delay{0};  // one way
    double rate_bits = 0;                // per second; 0: no bottleneck
    std::size_t queue_bytes = 64 * 1024;  // waiting for the bottleneck, the packet on it included
    double loss = 0;                      // the share lost at random
    // Wi-Fi: the share lost in runs of `burst_run` packets on average (a two-state model).
    double burst_loss = 0;
    double burst_run = 3;
    std::uint64_t seed = 7;
};

struct PathCounts {
    std::uint64_t offered = 0;
    std::uint64_t lost = 0;        // random and burst loss
    std::uint64_t queue_full = 0;  // dropped at the tail of the queue
    std::uint64_t delivered = 0;
    std::uint64_t delivered_bytes = 0;
};

class Path {
public:
    Path(asio::any_io_executor executor, const Clock& clock, PathSpec spec, quic::SendPacket deliver);
    ~Path();
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;

    // An endpoint's send function: takes every packet of the batch on its way. Any thread.
    void send(const UdpAddress& to, ByteView packets, std::size_t segment);
    PathCounts counts() const;

private:
    struct InFlight {
        Clock::time_point due;
        UdpAddress to;
        Bytes packet;
    };

    bool lost();
    void arm();
    void deliver_due();

    const Clock& clock_;
    const PathSpec spec_;
    const quic::SendPacket deliver_;
    const std::unique_ptr<Clock::Timer> timer_;
    mutable std::mutex lock_;
    std::mt19937_64 random_;
    bool in_burst_ = false;
    Clock::time_point link_free_;  // when the bottleneck has sent all it holds
    std::deque<InFlight> in_flight_;  // due in order: the delay is the same for all
    bool armed_ = false;
    PathCounts counts_;
};

}  // namespace norv_net::test_support
