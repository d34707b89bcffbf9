#include "path.hpp"

#include <algorithm>

namespace norv_net::test_support {

Path::Path(asio::any_io_executor executor, const Clock& clock, PathSpec spec, quic::SendPacket deliver)
    : clock_(clock),
      spec_(spec),
      deliver_(std::move(deliver)),
      timer_(clock.timer(executor)),
      random_(spec.seed),
      link_free_(clock.now()) {}

Path::~Path() { timer_->cancel(); }

bool Path::lost() {
    std::uniform_real_distribution<double> draw(0, 1);
    if (spec_.loss > 0 && draw(random_) < spec_.loss) return true;
    if (spec_.burst_loss <= 0) return false;
    // Bad state: every packet lost; it ends with 1 / run, and starts so that its share of packets is burst_loss.
    const double leave = 1 / spec_.burst_run;
    const double enter = spec_.burst_loss * leave / (1 - spec_.burst_loss);
    in_burst_ = draw(random_) < (in_burst_ ? 1 - leave : enter);
    return in_burst_;
}

void Path::send(const UdpAddress& to, ByteView packets, std::size_t segment) {
    std::lock_guard guard(lock_);
    const Clock::time_point now = clock_.now();
    for (std::size_t at = 0; at < packets.size(); at += segment) {
        ByteView packet = packets.subspan(at, std::min(segment, packets.size() - at));
        ++counts_.offered;
        if (lost()) {
            ++counts_.lost;
            continue;
        }
        Clock::time_point leaves = now;
        if (spec_.rate_bits > 0) {
            const auto start = std::max(now, link_free_);
            // What the bottleneck still holds, at its rate: the queue.
            const double held = std::chrono::duration<double>(start - now).count() * spec_.rate_bits / 8;
            if (held + double(packet.size()) > double(spec_.queue_bytes)) {
                ++counts_.queue_full;
                continue;
            }
            link_free_ = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(double(packet.size()) * 8 / spec_.rate_bits));
            leaves = link_free_;
        }
        in_flight_.push_back({leaves + spec_.delay, to, Bytes(packet.begin(), packet.end())});
    }
    if (!armed_) arm();
}

// Under lock_.
void Path::arm() {
    if (in_flight_.empty()) {
        armed_ = false;
        return;
    }
    armed_ = true;
    // Dropping the timer with the path drops the call.
    timer_->set(in_flight_.front().due, [this] { deliver_due(); });
}

void Path::deliver_due() {
    std::deque<InFlight> due;
    {
        std::lock_guard guard(lock_);
        const Clock::time_point now = clock_.now();
        while (!in_flight_.empty() && in_flight_.front().due <= now) {
            due.push_back(std::move(in_flight_.front()));
            in_flight_.pop_front();
        }
        for (const InFlight& p : due) {
            ++counts_.delivered;
            counts_.delivered_bytes += p.packet.size();
        }
        arm();
    }
    for (const InFlight& p : due)
        deliver_(p.to, p.packet, p.packet.size());
}

PathCounts Path::counts() const {
    std::lock_guard guard(lock_);
    return counts_;
}

}  // namespace norv_net::test_support
