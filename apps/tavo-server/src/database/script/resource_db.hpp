#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/record.hpp"
#include "database/request.hpp"
#include "database/script/lua_ref.hpp"
#include "database/service/gates.hpp"
#include "database/service/service.hpp"
#include "database/service/worker.hpp"
#include "script/host.hpp"

namespace tavo::db {

// One unit of the resource name's in-flight count and one of the service's
// queued count, held by a request and by its pending entry; both units go
// back when the last of the two lets go, on whichever thread that is.
using CallTicket = std::shared_ptr<const void>;

// A script's call waiting for its answer.
struct PendingCall {
    std::future<DbResult<DbAnswer>> reply;
    LuaRef callback;
    bool transaction = false;
    bool mysql = false;
    CallTicket ticket;
};

// What a resource's calls use of the database service.
struct ServiceLinks {
    std::shared_ptr<const Settings> settings;
    std::shared_ptr<const std::atomic<bool>> closing;
    Counter queued;
    Counter writes;
    Counter pending;
    std::shared_ptr<DbGates> gates;
    std::array<std::shared_ptr<JobQueue>, Database::kWorkers> workers;
    // The resource name's in-flight counter, shared with its earlier instances
    // while their requests are still counted.
    std::function<Counter(const std::string& resource)> in_flight;
};
ServiceLinks links_of(Database& database);

// What a resource's fourteen db functions share, on the resources thread.
struct CallState {
    std::string resource;
    // The database file name, or why the resource may not have one.
    Result<std::string> database = std::string();
    std::shared_ptr<JobQueue> worker;
    std::shared_ptr<const Settings> settings;
    std::shared_ptr<const std::atomic<bool>> closing;
    Counter in_flight;
    Counter queued;
    Counter writes;
    Counter pending;
    bool started = true;
    // In request order; answers are delivered from the front only.
    std::deque<PendingCall> answers;
    // Requests made before the resource has started, sent at drain.
    std::optional<std::vector<QueuedRequest>> held{std::in_place};
};

// The `db` side of one built resource, kept with it on the resources thread.
class ResourceDb {
public:
    ResourceDb(std::shared_ptr<CallState> state, std::optional<GateGuard> gate)
        : state_(std::move(state)), gate_(std::move(gate)) {}
    ResourceDb(ResourceDb&&) = default;
    ResourceDb& operator=(ResourceDb&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
            gate_ = std::move(other.gate_);
        }
        return *this;
    }
    ~ResourceDb() { reset(); }

    // Runs the callbacks of the answers that are in, in request order, each
    // in a turn: at most 8, and none once `deadline` has passed. A failing
    // callback ends the pass and its text is returned.
    Result<void> deliver(script::ScriptHost& host, std::chrono::steady_clock::time_point deadline);

    // Sends what was held while the resource started; from now on calls send at once.
    void drain();
    // The resource stopped or is replaced: later calls are refused, held and
    // waiting requests are dropped (what a worker has still runs, unheard),
    // and the gate is released.
    void reset();

    const std::shared_ptr<CallState>& state() const { return state_; }

private:
    std::shared_ptr<CallState> state_;
    std::optional<GateGuard> gate_;
};

}  // namespace tavo::db
