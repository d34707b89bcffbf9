#pragma once

// The world's weather: fixed weathers that blend over 30 s, requests that wait
// for a running blend, and the cycle that draws the next weather every 8 to 20
// minutes. One `Weather` per process; the console, the scripts and the run
// loop's tick all go through it, so two requests never interleave.
//
// Lock order: the weather's own lock, then the state lock, then the pending
// request's; the weather's own lock, then the cycle's, never together with the
// state lock. `describe_cycle` takes only the cycle's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "proto/records.hpp"
#include "base/result.hpp"
#include "server/handle.hpp"

namespace tavo::weather {

// The seed of one draw: the wall clock's nanoseconds since 1970 with the
// lowest bit set, or 1 before 1970.
std::uint64_t clock_seed(const norv_net::Clock& clock);
// Where each draw takes its seed; there is no generator state between draws.
using SeedSource = std::function<std::uint64_t()>;

// How far a segment's blend has come at its sample_ms, from 0 to 1.
double blend_progress(const norv_net::proto::WeatherSegment& segment);
// A blend is still running while its progress in single precision is below 1:
// fewer than 30000 ms into a 30000-ms blend.
bool still_blending(const norv_net::proto::WeatherSegment& segment);
// The weather the games show now: a blend's `from` until its progress in single
// precision reaches one half (the first 15000 ms), then its `to`.
std::uint32_t shown_weather(const norv_net::proto::World& world);

// A request that waits for the running blend to end; replaced by the next one.
struct Pending {
    bool waiting = false;
    std::uint32_t hash = 0;
};

// One request on a World (at its instant): a new segment, nothing, or a wait
// noted in `pending`. True when the request waits.
bool request(norv_net::proto::World& world, Pending& pending, std::uint32_t hash, bool instant, std::uint64_t epoch);

struct Change {
    norv_net::proto::World world;  // in force after the call
    bool queued = false;
};

struct Stepped {
    std::string name;
    norv_net::proto::World world;
};

class Weather {
public:
    // Draws seeded from the machine's wall clock.
    Weather();
    explicit Weather(SeedSource seed);

    // Start-up, when the setting asks for the cycle: its first weather, from the start list.
    std::string_view start_cycle(const norv_net::Clock& clock);
    // Start-up: the starting World's first segment (revision 1, at segment-clock 0),
    // which never waits.
    void start_weather(norv_net::proto::World& world, std::uint32_t hash, bool instant);

    // A fixed weather: ends the cycle.
    Change set(const norv_net::server::ServerHandle& handle, std::uint32_t hash, bool instant);
    // Starts the cycle afresh with a first weather from the start list.
    Change restart_cycle(const norv_net::server::ServerHandle& handle);
    // A script's request: one of the nine names, "none" or "cycle", in any case
    // and with blanks around. "cycle" while the cycle runs changes nothing.
    // Whether the request waits, or why the text names no weather.
    norv_net::Result<bool> parse_argument(const norv_net::server::ServerHandle& handle, std::string_view text,
                                          bool instant);
    // "weather cycle: rain for 7 more min" or "weather cycle off".
    std::string describe_cycle(const norv_net::Clock& clock) const;
    // The run loop's 15-second step: the waiting request once its blend is over,
    // then the cycle's next weather when its time has come and it differs.
    std::optional<Stepped> step_cycle(const norv_net::server::ServerHandle& handle);
    bool cycle_on() const { return cycle_on_; }

private:
    std::uint64_t draw() const;
    std::uint64_t segment_epoch();
    std::string_view begin_cycle(const norv_net::Clock& clock);
    Change publish(const norv_net::server::ServerHandle& handle, std::uint32_t hash, bool instant);
    void apply_pending(const norv_net::server::ServerHandle& handle);

    SeedSource seed_;
    std::once_flag epoch_drawn_;
    std::uint64_t epoch_ = 0;  // the same in every segment of the run

    std::mutex weather_lock_;
    std::atomic<bool> cycle_on_ = false;
    mutable std::mutex cycle_lock_;
    std::string_view cycle_name_ = "clear";
    std::optional<norv_net::Clock::time_point> cycle_until_;
    std::mutex pending_lock_;
    Pending pending_;
};

}  // namespace tavo::weather
