#include "run/ticker.hpp"

namespace tavo::main {

namespace {
// A skipping timer taken this close to its deadline keeps its schedule.
constexpr auto kOnTime = std::chrono::milliseconds(5);
}  // namespace

void Ticker::take(norv_net::Clock::time_point now) {
    if (missed_ == Missed::deliver || now - next_ <= kOnTime) {
        next_ += period_;
        return;
    }
    next_ += period_ * ((now - next_) / period_ + 1);
}

}  // namespace tavo::main
