#pragma once

#include <chrono>

#include "base/clock.hpp"

namespace tavo::main {

// One of the run loop's timers: a deadline that moves on by its period each time
// a tick is taken. The first tick is due when the timer is made.
class Ticker {
public:
    // What becomes of ticks that fell due while the loop was busy.
    enum class Missed {
        deliver,  // taken back to back until the timer has caught up
        skip,     // dropped: the next tick is the first deadline after now
    };

    Ticker(norv_net::Clock::duration period, Missed missed, norv_net::Clock::time_point now)
        : period_(period), missed_(missed), next_(now) {}

    bool due(norv_net::Clock::time_point now) const { return now >= next_; }
    norv_net::Clock::time_point next() const { return next_; }

    // Takes the due tick and sets the next deadline.
    void take(norv_net::Clock::time_point now);
    // The next tick is due at once, the following ones a period apart from now.
    void fire_now(norv_net::Clock::time_point now) { next_ = now; }

private:
    norv_net::Clock::duration period_;
    Missed missed_;
    norv_net::Clock::time_point next_;
};

}  // namespace tavo::main
