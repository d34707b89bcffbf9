#pragma once

// A scheduled restart: the delay the console gives, the countdown that warns
// the players at fixed moments, and the update check that runs meanwhile.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "restart/staging.hpp"

namespace tavo::restart {

struct RestartDelay {
    bool cancel = false;
    std::uint32_t seconds = 0;  // 0 to 3600
    bool operator==(const RestartDelay&) const = default;
};

// "", "90", "5m", "now", "cancel"; none for anything else.
std::optional<RestartDelay> parse_delay(std::string_view text);
// "now", "in 1 second", "in 90 seconds", "in 5 minutes", "in 2 minutes 5 seconds".
std::string delay_text(std::uint64_t seconds);

// The update check as a job of its own thread. Abandoned, its result is
// discarded when it comes, a staged build's file with it.
class UpdateJob {
public:
    // None when no thread could be started.
    static std::shared_ptr<UpdateJob> start(std::function<UpdateOutcome()> check);

    bool finished() const;
    // Once finished.
    UpdateOutcome take();
    void abandon();

private:
    struct State;
    explicit UpdateJob(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The run loop's restart plan, at most one, driven by the console's restart
// lines and the one-second tick.
class Countdown {
public:
    using StartCheck = std::function<std::shared_ptr<UpdateJob>()>;
    Countdown(const norv_net::Clock& clock, StartCheck start_check)
        : clock_(clock), start_check_(std::move(start_check)) {}
    ~Countdown() { drop(); }

    struct Reply {
        std::string text;                     // the console's reply; empty: none
        std::optional<std::string> announce;  // for every player, and logged
        bool fire_1s = false;                 // the countdown's tick at once
        bool fire_30s = false;                // the heartbeat at once
    };
    Reply command(RestartDelay delay);

    struct Tick {
        std::optional<std::string> announce;
        std::optional<std::string> log;
        std::optional<UpdateOutcome> outcome;  // the countdown has ended: the stop begins
    };
    Tick tick();

    bool scheduled() const { return plan_.has_value(); }
    // The plan goes; its update check is left to finish on its own.
    void drop();

private:
    struct Plan {
        norv_net::Clock::time_point deadline;
        std::optional<std::uint64_t> last_announced;
        std::shared_ptr<UpdateJob> check;
        bool waiting_noted = false;
    };
    std::uint64_t remaining() const;

    const norv_net::Clock& clock_;
    StartCheck start_check_;
    std::optional<Plan> plan_;
};

}  // namespace tavo::restart
