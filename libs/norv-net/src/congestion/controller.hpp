#pragma once

// The program's congestion controller: a layer over the QUIC layer's stock CUBIC that decides which losses CUBIC
// hears. A loss shrinks the window only while the round trip stands clearly above its minimum, or once the bytes
// lost lately pass 5 % of those sent (and 4,800 bytes): isolated losses on a path whose delay stays flat, as on
// Wi-Fi, leave the window as it is.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.hpp"

namespace norv_net::congestion {

using Instant = Clock::time_point;

// The QUIC layer's round-trip estimator.
struct Rtt {
    std::chrono::nanoseconds smoothed{};  // the latest sample while there is no smoothed value yet
    std::optional<std::chrono::nanoseconds> min;  // none before the first sample
};

// The stock controller inside ours.
class Inner {
public:
    virtual ~Inner() = default;
    virtual void on_ack(Instant now, Instant sent, std::uint64_t bytes, bool app_limited, const Rtt& rtt) = 0;
    virtual void on_congestion_event(Instant now, Instant sent, std::uint64_t bytes_lost) = 0;
    // Afterwards the window is at least twice the size.
    virtual void on_mtu(std::uint16_t size) = 0;
    virtual std::uint64_t window() const = 0;
};

// Makes fresh stock controllers: the initial window, no slow-start threshold, no recovery period, no CUBIC state.
class InnerMaker {
public:
    virtual ~InnerMaker() = default;
    virtual std::unique_ptr<Inner> make(Instant now, std::uint16_t mtu) const = 0;
};

// One per path. Called only by the connection it belongs to, one call at a time.
class Controller {
public:
    Controller(std::shared_ptr<const InnerMaker> stock, Instant now, std::uint16_t mtu);

    // These two run for every packet: no allocation.
    void on_sent(Instant now, std::uint64_t bytes, std::uint64_t last_packet);
    void on_ack(Instant now, Instant sent, std::uint64_t bytes, bool app_limited, const Rtt& rtt);
    void on_end_acks(Instant now, std::uint64_t in_flight, bool app_limited,
                     std::optional<std::uint64_t> largest_acked);
    void on_congestion_event(Instant now, Instant sent, bool persistent, std::uint64_t bytes_lost);
    void on_mtu_update(std::uint16_t size);

    // The QUIC layer reads the window and the slow-start threshold where the stock controller keeps them.
    std::uint64_t window() const { return inner_->window(); }
    std::uint16_t mtu() const { return mtu_; }

private:
    Instant decay_start_;
    std::unique_ptr<Inner> inner_;
    std::shared_ptr<const InnerMaker> stock_;
    double sent_bytes_ = 0;
    double lost_bytes_ = 0;
    std::uint16_t mtu_;
    bool delay_rising_ = false;
    bool window_half_used_ = false;
};

// Which controller a connection runs, shared by every connection of a configuration. The stock kinds, the QUIC
// layer's own controllers with nothing of ours, are there only to compare figures against.
struct Factory {
    enum class Kind { Program, Cubic, Bbr };

    Kind kind = Kind::Program;

    bool operator==(const Factory&) const = default;

    Controller make(std::shared_ptr<const InnerMaker> stock, Instant now, std::uint16_t mtu) const {
        return Controller(std::move(stock), now, mtu);
    }
};

}  // namespace norv_net::congestion
