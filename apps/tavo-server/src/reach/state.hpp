#pragma once

// What the server knows of who may join it and how players reach it: the
// host's who choice, the `public` setting, the router's answer to the port
// mapping and the introducer host check's status. From these come the "who
// can join" report, the `invite` text, the addresses the server list and the
// LAN answers get, and when the router is asked again. The run loop owns the
// one state and calls all of this from its own task: nothing here is locked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "config/record.hpp"
#include "reach/portmap.hpp"

namespace tavo::reach {

using norv_net::portmap::MapFailure;
using norv_net::portmap::MapResult;
using norv_net::portmap::PortMapping;

// The host check while it runs; dropping it stops it.
class RunningCheck {
public:
    virtual ~RunningCheck() = default;
    // 0 pending, 1 players are led directly, 2 strict network, 3 not reachable.
    virtual std::uint8_t status() const = 0;
};
// Starts the host check, with the router's external port when there is a mapping.
using StartCheck = std::function<std::unique_ptr<RunningCheck>(std::optional<std::uint16_t> mapped_port)>;

// A mapping's removal at the router, on a thread of its own.
struct Deletion {
    std::thread thread;   // none when the removal ran where it was started
    std::future<void> done;
    // Waits up to `limit` for it; a removal still running then is left to end alone.
    void finish(std::chrono::milliseconds limit);
};
using StartDeletion = std::function<Deletion(const PortMapping&)>;
// portmap::delete_mapping on a new thread.
Deletion delete_on_thread(const PortMapping& mapping);

// Not asked yet (or released), failed, or granted.
using Mapping = std::variant<std::monostate, MapFailure, PortMapping>;

struct ReachState {
    std::string last;  // the report last handed out for printing
    std::string code;  // the join code
    std::optional<std::string> public_address;
    std::optional<std::string> listed;  // where the server list last said players reach the server
    Mapping mapping;
    norv_net::Clock::time_point next_attempt;
    std::optional<norv_net::Clock::time_point> pending_since;
    std::unique_ptr<RunningCheck> check;
    bool check_mapped = false;
    std::uint16_t check_port = 0;
    std::uint16_t port = 0;
    bool open_port = true;
    bool in_flight = false;
    std::optional<Who> who;
    std::uint8_t status = 0;

    const norv_net::Clock* clock = nullptr;
    StartCheck start_check;
    StartDeletion start_deletion = delete_on_thread;
};

ReachState make_state(std::optional<Who> who, std::optional<std::string> public_address, bool open_port,
                      std::uint16_t port, std::string_view fingerprint, const norv_net::Clock& clock,
                      StartCheck start_check, StartDeletion start_deletion = delete_on_thread);

// open_port on, no public address, who friends or everyone.
bool mapping_wanted(const ReachState& state);
// Wanted, none running and its time has come.
bool mapping_due(const ReachState& state);
// The granted mapping, when there is one.
const PortMapping* granted(const ReachState& state);

std::string report(const ReachState& state);
// The report when it is news worth printing; remembered in `last`.
std::optional<std::string> print_if_changed(ReachState& state);
// Every three seconds: starts, restarts or stops the host check and reads its status.
std::optional<std::string> poll(ReachState& state);
std::optional<std::string> on_mapping(ReachState& state, MapResult result);
// Always the new report.
std::string set_who(ReachState& state, Who who);
// Takes the mapping out; the removal at the router when there was one.
std::optional<Deletion> release_mapping(ReachState& state);
// Where players reach the server from outside, as far as known.
std::vector<std::string> address_line(const ReachState& state);
std::string invite(const ReachState& state, bool with_address);

}  // namespace tavo::reach
