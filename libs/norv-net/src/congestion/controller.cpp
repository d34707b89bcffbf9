/*
 * Keeps running totals of bytes sent and lost and, with the latest delay reading, uses them to
 * decide which congestion events reach the inner controller. An acknowledgement refreshes the
 * delay flag before it is passed on; the end of a batch records how full the window is, for later
 * acknowledgements to use. Persistent congestion replaces the inner controller and clears the
 * totals.
 */
#include "congestion/controller.hpp"

#include <algorithm>

namespace norv_net::congestion {

namespace {

using std::chrono::nanoseconds;

constexpr auto kDecayPeriod = std::chrono::seconds(2);
constexpr double kLossShare = 0.05;
constexpr double kLossFloor = 4800.0;
constexpr nanoseconds kDelayMargin = std::chrono::milliseconds(50);

}  // namespace

Controller::Controller(std::shared_ptr<const InnerMaker> stock, Instant now, std::uint16_t mtu)
    : decay_start_(now), inner_(stock->make(now, mtu)), stock_(std::move(stock)), mtu_(mtu) {}

void Controller::on_sent(Instant now, std::uint64_t bytes, std::uint64_t /*last_packet*/) {
    // Whole seconds: 1.9 s is still the same period.
    const auto elapsed = now > decay_start_ ? now - decay_start_ : Instant::duration::zero();
    // One halving however long the gap: after 10 s without a send the totals halve once, because
    // the period restarts at now.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kDecayPeriod) {
        sent_bytes_ *= 0.5;
        lost_bytes_ *= 0.5;
        decay_start_ = now;
    }
    sent_bytes_ += double(bytes);
}

void Controller::on_ack(Instant now, Instant sent, std::uint64_t bytes, bool app_limited, const Rtt& rtt) {
    // With a minimum of 40 ms the limit is 90 ms; above 200 ms the quarter outgrows the fixed
    // margin.
    delay_rising_ = rtt.min && rtt.smoothed > *rtt.min + std::max(*rtt.min / 4, kDelayMargin);
    // A window half in use is not the application holding back, whatever the QUIC layer thinks.
    inner_->on_ack(now, sent, bytes, app_limited && !window_half_used_, rtt);
}

void Controller::on_end_acks(Instant /*now*/, std::uint64_t in_flight, bool /*app_limited*/,
                             std::optional<std::uint64_t> /*largest_acked*/) {
    window_half_used_ = in_flight >= inner_->window() / 2;
}

void Controller::on_congestion_event(Instant now, Instant sent, bool persistent, std::uint64_t bytes_lost) {
    lost_bytes_ += double(bytes_lost);
    if (persistent) {
        inner_ = stock_->make(now, mtu_);
        delay_rising_ = false;
        sent_bytes_ = 0;
        lost_bytes_ = 0;
        return;
    }
    // With 200,000 bytes sent, up to 10,000 lost are kept from the inner controller while the
    // delay is flat; below 96,000 sent the floor decides.
    if (!delay_rising_ && lost_bytes_ <= std::max(sent_bytes_ * kLossShare, kLossFloor)) return;
    inner_->on_congestion_event(now, sent, bytes_lost);
}

void Controller::on_mtu_update(std::uint16_t size) {
    mtu_ = size;
    inner_->on_mtu(size);
}

}  // namespace norv_net::congestion
