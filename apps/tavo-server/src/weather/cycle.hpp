#pragma once

// The world's weather: fixed weathers that blend over 30 s, requests that wait
// for a running blend, and the cycle that draws the next weather every 8 to 20
// minutes. One `Weather` per process; the console, the scripts and the run
// loop's tick all go through it, so two requests never interleave.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proto/records.hpp"
#include "server/handle.hpp"

namespace tavo::weather {

// The weather names the cycle draws from, and "hurricane".
std::optional<std::string_view> name_of(std::uint32_t hash);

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
    // A fixed weather: ends the cycle.
    Change set(const norv_net::server::ServerHandle& handle, std::uint32_t hash, bool instant);
    // Starts the cycle afresh with a first weather from the start list.
    Change restart_cycle(const norv_net::server::ServerHandle& handle);
    // "weather cycle: rain for 7 more min" or "weather cycle off".
    std::string describe_cycle(const norv_net::Clock& clock) const;
    // The run loop's 15-second step: the waiting request once its blend is over,
    // then the cycle's next weather when its time has come and it differs.
    std::optional<Stepped> step_cycle(const norv_net::server::ServerHandle& handle);
    bool cycle_on() const { return cycle_on_; }

private:
    std::string_view start_cycle(const norv_net::Clock& clock);
    Change publish(const norv_net::server::ServerHandle& handle, std::uint32_t hash, bool instant);
    void apply_pending(const norv_net::server::ServerHandle& handle);

    std::mutex weather_lock_;
    std::atomic<bool> cycle_on_ = false;
    mutable std::mutex cycle_lock_;
    std::string_view cycle_name_ = "clear";
    std::optional<norv_net::Clock::time_point> cycle_until_;
    std::mutex pending_lock_;
    Pending pending_;
};

}  // namespace tavo::weather
