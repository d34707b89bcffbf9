#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/record.hpp"
#include "database/gates.hpp"
#include "database/queue.hpp"
#include "database/request.hpp"
#include "database/worker.hpp"

namespace tavo::db {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// One unit of a shared counter, taken by compare-and-swap so that the cap is
// never passed, and given back when the last reference goes. Null at the cap.
std::shared_ptr<const void> take_unit(const Counter& counter, std::uint64_t cap);

// The worker of a database file: the same for every request of it, so that
// they run in order.
std::size_t worker_of(std::string_view database);

// Whether the `done` of Database::close was answered within `limit`.
bool drain_confirmed(std::future<void>& done, std::chrono::steady_clock::duration limit);

// What the daily snapshots are made with.
struct DailyJobs {
    // The databases under the base folder without a snapshot of today.
    std::function<Result<std::vector<std::string>>(const std::filesystem::path& base,
                                                   const std::atomic<bool>& closing)>
        candidates;
    // Today's snapshot of one database; stops when `cancel` is set.
    std::function<Result<void>(const std::string& database, const std::atomic<bool>& cancel)> snapshot;
};

// The daily thread's queue: a shutdown that is acknowledged.
using DailyQueue = Queue<std::promise<void>>;

// One pass over today's candidates, in their order.
void daily_pass(const DailyJobs& jobs, const std::filesystem::path& base, DbGates& gates,
                const std::atomic<bool>& closing);

// What the run loop keeps for the console's maintenance.
struct DbHandle {
    std::array<std::shared_ptr<JobQueue>, 4> workers;
    std::shared_ptr<const Settings> settings;
    std::shared_ptr<const std::atomic<bool>> closing;
    std::shared_ptr<DbGates> gates;
    // Starts at 0, for the caller's use.
    Counter jobs;
};

// The database service: four workers, each owning the connections of its
// databases, the daily snapshot thread, the gates and the counters that bound
// what scripts queue.
class Database {
public:
    static constexpr std::size_t kWorkers = 4;
    // Script requests accepted and not yet completed, over the whole service.
    static constexpr std::uint64_t kQueued = 128;

    // Throws std::system_error when a worker's thread can't be started.
    Database(std::filesystem::path base, Settings settings, DailyJobs daily = {});
    // Closing, if close() was not called; threads still busy are left to end alone.
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    DbHandle handle() const;

    // Tells every thread to stop, the daily thread first, then the workers in
    // order, each after what it has queued, and answers `done` once every one
    // has acknowledged. A thread that ended on its own leaves `done` unanswered.
    void close(std::promise<void> done);

    // Queues a script request on its database's worker; the answer comes on
    // the returned future.
    Result<std::future<DbResult<DbAnswer>>> submit(DbRequest request);

    // The in-flight counter a resource's requests share, made on first use and
    // kept while someone holds it.
    Counter in_flight(const std::string& resource);

    const Counter& writes() const { return writes_; }
    const Counter& queued() const { return queued_; }
    const Counter& pending() const { return pending_; }
    const std::shared_ptr<std::atomic<bool>>& closing() const { return closing_; }
    const std::shared_ptr<DbGates>& gates() const { return gates_; }
    const std::shared_ptr<JobQueue>& worker(std::size_t index) const { return workers_[index]; }

private:
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    };

    std::shared_ptr<const Settings> settings_;
    std::shared_ptr<DbGates> gates_ = std::make_shared<DbGates>();
    Counter writes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    Counter queued_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    Counter pending_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    // Set once every thread acknowledged the shutdown.
    std::shared_ptr<std::atomic<bool>> confirmed_ = std::make_shared<std::atomic<bool>>(false);
    std::array<std::shared_ptr<JobQueue>, kWorkers> workers_;
    std::shared_ptr<DailyQueue> daily_;
    std::vector<Thread> threads_;
    std::mutex quotas_lock_;
    std::map<std::string, std::weak_ptr<std::atomic<std::uint64_t>>> quotas_;
};

}  // namespace tavo::db
