/*
 * Turns flags, timers and the console queue into one awaited event. A pass polls the enabled arms
 * from a random start and returns the first ready one; when none is ready, the coroutine sleeps
 * until a notification or the earliest enabled timer, then makes a new pass. Polling a ready timer
 * or console line consumes it, so a pass must end at the first ready arm.
 */
#include "run/wait.hpp"

#include <chrono>

namespace tavo::main {

using namespace std::chrono_literals;
using norv_net::Clock;

std::optional<Arm> select_next(ArmSet disabled, std::size_t start, const std::function<Poll(Arm)>& poll) {
    for (std::size_t i = 0; i < kArms; ++i) {
        // With a start of 6 the order is 6, 7, 0, 1 and so on up to 5.
        std::size_t arm = (start + i) % kArms;
        if (disabled[arm]) continue;
        // An arm that is gone needs no extra step here, as a pass tries each arm once.
        if (poll(static_cast<Arm>(arm)) == Poll::ready) return static_cast<Arm>(arm);
    }
    return std::nullopt;
}

Wait::Wait(const Clock& clock, std::shared_ptr<norv_net::sync::Wake> wake,
           std::shared_ptr<const StopRequests> stops, ConsoleReceiver console, std::uint32_t seed)
    : tick_3s(3s, Ticker::Missed::deliver, clock.now()),
      tick_30s(30s, Ticker::Missed::deliver, clock.now()),
      tick_15s(15s, Ticker::Missed::deliver, clock.now()),
      tick_1s(1s, Ticker::Missed::skip, clock.now()),
      clock_(clock),
      wake_(std::move(wake)),
      stops_(std::move(stops)),
      console_(std::move(console)),
      random_(seed) {}

Ticker& Wait::ticker(Arm arm) {
    switch (arm) {
        case Arm::tick_1s: return tick_1s;
        case Arm::tick_3s: return tick_3s;
        case Arm::tick_15s: return tick_15s;
        default: return tick_30s;
    }
}

Poll Wait::poll(Arm arm, Event& event) {
    event.arm = arm;
    switch (arm) {
        // The stop flags are read but not cleared: the arm stays ready in each later pass until
        // the caller disables it.
        case Arm::ctrl_c: return stops_->ctrl_c ? Poll::ready : Poll::pending;
        case Arm::console_close: return stops_->closed ? Poll::ready : Poll::pending;
        case Arm::port_mapping:
            // The service that takes the arm takes the result too.
            return mapping_ready && mapping_ready() ? Poll::ready : Poll::pending;
        case Arm::console_line: {
            auto item = console_.try_next();
            if (!item) return Poll::pending;
            event.line = std::move(item->line);
            return Poll::ready;
        }
        default: {
            Ticker& t = ticker(arm);
            auto now = clock_.now();
            if (!t.due(now)) return Poll::pending;
            // A delivering timer moves on by one period only. A 3 s timer due at 0 and first
            // polled at 7 s fires for 0, 3 and 6, then waits for 9.
            t.take(now);
            return Poll::ready;
        }
    }
}

asio::awaitable<Event> Wait::next(ArmSet disabled) {
    std::uniform_int_distribution<std::size_t> draw(0, kArms - 1);
    for (;;) {
        Event event{Arm::ctrl_c, std::nullopt};
        // Each poll overwrites `event.arm`, and the pass stops at the ready arm, so the event
        // names the winner.
        if (select_next(disabled, draw(random_), [&](Arm arm) { return poll(arm, event); })) co_return event;

        std::optional<Clock::time_point> alarm;
        for (Arm arm : {Arm::tick_1s, Arm::tick_3s, Arm::tick_15s, Arm::tick_30s}) {
            // A disabled timer may be long overdue; counted here, it would end each sleep at once
            // and make the loop spin.
            if (disabled[static_cast<std::size_t>(arm)]) continue;
            if (!alarm || ticker(arm).next() < *alarm) alarm = ticker(arm).next();
        }
        if (alarm) {
            co_await norv_net::sync::wait_until(*wake_, clock_, *alarm);
        } else {
            co_await wake_->wait();
        }
    }
}

}  // namespace tavo::main
