#pragma once

// Time handed to what keeps timers (the QUIC layer and what runs on it) and to
// what compares wall times (passes, records), so that tests drive time instead
// of waiting for it.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace norv_net {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    using wall_time = std::chrono::system_clock::time_point;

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
    // The time of day, which the host may set back or forward: never for timers.
    virtual wall_time wall_now() const = 0;
    // wall_now() in seconds since 1970.
    std::uint64_t unix_seconds() const;
    virtual std::unique_ptr<Timer> timer(const asio::any_io_executor& executor) const = 0;
};

// Whole seconds since 1970, the form in which passes and records carry wall
// time; 0 for a wall clock set before 1970.
std::uint64_t unix_seconds(Clock::wall_time t);

// The machine's steady clock, with asio's timers, and its wall clock.
const Clock& steady_clock();

}  // namespace norv_net
