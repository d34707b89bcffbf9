#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "config/record.hpp"
#include "database/sqlite/connection.hpp"
#include "database/service/gates.hpp"
#include "database/service/queue.hpp"
#include "database/request.hpp"

namespace tavo::db {

// A worker's open connections, at most eight, by database file name.
class ConnectionCache {
public:
    static constexpr std::size_t kCapacity = 8;
    using Instant = std::chrono::steady_clock::time_point;

    std::optional<Connection> take(const std::string& database);
    void put(const std::string& database, Connection connection, Instant used);
    // Before an opening: closes the connection used longest ago (the first by
    // name among equals) when the cache is full.
    void make_room();
    void close(const std::string& database);
    void clear();
    bool holds(const std::string& database) const { return entries_.contains(database); }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Connection connection;
        Instant used;
    };
    std::map<std::string, Entry> entries_;
};

// An import of a dump, on a thread of its own while its worker goes on.
struct RunningImport {
    std::thread thread;
    std::future<DbResult<void>> result;
};

// Everything one worker owns; only its thread touches it.
struct WorkerState {
    std::filesystem::path base;
    std::shared_ptr<const Settings> settings;
    std::shared_ptr<DbGates> gates;
    // The service's count of requests handed to it and not yet finished.
    std::shared_ptr<std::atomic<std::uint64_t>> pending;
    ConnectionCache cache;
    std::set<std::string> quarantined;
    std::map<std::string, RunningImport> imports;

    // Both the worker's own set and the gates, which the daily pass reads.
    void quarantine(const std::string& database);
};

// A script request on its way through a worker: where its one answer goes (a
// receiver that is gone is no fault), and the units of the service's counters
// it holds until dropped: its place among the queued requests and, when it can
// write, one of the unfinished writes.
struct QueuedRequest {
    DbRequest request;
    std::promise<DbResult<DbAnswer>> reply;
    std::shared_ptr<const void> permit;
    std::shared_ptr<const void> writer;
};

// A console or daily maintenance job, run on the worker that owns its database.
using MaintenanceJob = std::function<void(WorkerState&)>;
// Asks a thread to end after what was queued before; answered once it has.
struct Shutdown {
    std::promise<void> ack;
};
using DbJob = std::variant<QueuedRequest, MaintenanceJob, Shutdown>;
using JobQueue = Queue<DbJob>;

// The worker's thread body: jobs one at a time until a Shutdown or a closed queue.
void run_worker(JobQueue& queue, WorkerState& state);

// Runs `import` on a thread of its own, with a watchdog that reports it every
// 3 s, and records it as the database's running import. False when the
// thread could not be started.
bool start_import(WorkerState& state, const std::string& database, std::function<DbResult<void>()> import);

// Joins the imports that have finished, or every import with `all`, and the
// import of `waited` once it ends; takes over what their results mean for
// their databases.
void collect_imports(WorkerState& state, bool all, const std::string* waited = nullptr);

}  // namespace tavo::db
