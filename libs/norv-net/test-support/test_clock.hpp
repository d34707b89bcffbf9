#pragma once

// A clock that stands still until the test moves it.

#include <chrono>
#include <memory>

#include "base/clock.hpp"

namespace norv_net::test_support {

class TestClock final : public Clock {
public:
    // Far from zero, where nothing of the QUIC layer expects time to begin.
    static constexpr time_point kStart = time_point(std::chrono::hours(1000));
    // In 2027.
    static constexpr wall_time kWallStart = wall_time(std::chrono::seconds(1'800'000'000));

    explicit TestClock(time_point start = kStart, wall_time wall_start = kWallStart);

    time_point now() const override;
    wall_time wall_now() const override;
    std::unique_ptr<Timer> timer(const asio::any_io_executor& executor) const override;

    // Moves both times on and posts each timer that came due to its executor, the earliest first.
    void advance(duration by);

    struct State;  // shared with the timers

private:
    std::shared_ptr<State> state_;
};

}  // namespace norv_net::test_support
