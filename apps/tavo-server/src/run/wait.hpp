#pragma once

// The run loop's wait: the first of eight events, taken fairly.

#include <asio/awaitable.hpp>
#include <bitset>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "base/clock.hpp"
#include "console/reader.hpp"
#include "run/stop_signals.hpp"
#include "run/ticker.hpp"
#include "sync/wake.hpp"

namespace tavo::main {

// The arms of the wait in their fixed order.
enum class Arm : std::size_t {
    ctrl_c,
    console_close,
    tick_1s,
    tick_3s,
    port_mapping,
    tick_15s,
    tick_30s,
    console_line,
};
inline constexpr std::size_t kArms = 8;
using ArmSet = std::bitset<kArms>;

enum class Poll {
    pending,
    ready,  // the arm's value was taken: the pass ends with it
    gone,   // the arm can't fire any more: disabled for the rest of the pass
};

// One pass: tries the arms from `start`, wrapping from the last to the first and
// skipping the disabled ones; the first ready arm wins. None when none is ready.
std::optional<Arm> select_next(ArmSet disabled, std::size_t start, const std::function<Poll(Arm)>& poll);

// What a pass of the wait ended with.
struct Event {
    Arm arm;
    std::optional<std::string> line;  // console_line: the line, or none when the console has ended
};

// The wait's sources and the timers, which other parts of the run loop may fire now.
class Wait {
public:
    // `wake` is the one that the signals and the console notify.
    Wait(const norv_net::Clock& clock, std::shared_ptr<norv_net::sync::Wake> wake,
         std::shared_ptr<const StopRequests> stops,
         ConsoleReceiver console, std::uint32_t seed = std::random_device{}());

    // Each pass draws its start arm anew, so no ready arm is favoured over another
    // and a flood on one arm can't starve the rest. Sleeps while none is ready.
    asio::awaitable<Event> next(ArmSet disabled);

    // Made in this order, each with its first tick due at once: tick_3s, tick_30s
    // and tick_15s deliver what they missed back to back, tick_1s skips it.
    Ticker tick_3s;
    Ticker tick_30s;
    Ticker tick_15s;
    Ticker tick_1s;
    // Whether a port-mapping result waits to be taken; none: the arm never fires.
    std::function<bool()> mapping_ready;

private:
    Poll poll(Arm arm, Event& event);
    Ticker& ticker(Arm arm);

    const norv_net::Clock& clock_;
    std::shared_ptr<norv_net::sync::Wake> wake_;
    std::shared_ptr<const StopRequests> stops_;
    ConsoleReceiver console_;
    std::minstd_rand random_;
};

}  // namespace tavo::main
