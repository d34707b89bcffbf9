#pragma once

// Monotonic time, handed to what keeps timers (the QUIC layer and what runs on
// it) so that tests drive time instead of waiting for it.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace norv_net {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    // One pending call at a time.
    class Timer {
    public:
        virtual ~Timer() = default;
        // Calls `due` on the timer's executor once the clock has reached `at`. Setting the timer again, cancelling
        // it or dropping it before then drops the earlier call.
        virtual void set(time_point at, std::function<void()> due) = 0;
        virtual void cancel() = 0;
    };

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual std::unique_ptr<Timer> timer(const asio::any_io_executor& executor) const = 0;
};

// The machine's steady clock, with asio's timers.
const Clock& steady_clock();

}  // namespace norv_net
