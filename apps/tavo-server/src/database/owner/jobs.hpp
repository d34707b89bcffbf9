#pragma once

// The maintenance jobs: list, backup, export, restore, import and daily, each
// run on the worker that owns the database (the daily one on the daily
// thread), printing plain lines: results on standard output, problems on
// standard error.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "config/record.hpp"
#include "database/service/gates.hpp"
#include "database/service/service.hpp"
#include "database/service/worker.hpp"

namespace tavo::db {

// One job. Copies share the gate and the ticket, which are given back when
// the last copy goes.
struct MaintenanceRequest {
    // "list", "backup", "export", "restore", "import" or "daily".
    std::string command;
    // The snapshot's file name for restore, the dump's for import.
    std::string argument;
    // The database file name; none: every database of the receiving worker.
    std::optional<std::string> target;
    // Every step that sees it set fails with "maintenance cancelled".
    std::shared_ptr<const std::atomic<bool>> cancel;
    // The maintenance hold on the database, for restore and import.
    std::shared_ptr<const GateGuard> gate;
    // The console's place among the jobs in flight.
    std::shared_ptr<const void> ticket;
};

// The worker side of a job: its databases one after the other, with the
// worker's quarantine and running imports.
void run_maintenance_job(const MaintenanceRequest& request, std::size_t worker, WorkerState& state,
                         const norv_net::Clock& clock);

// One job on one database.
DbResult<void> maintain(const MaintenanceRequest& request, const std::filesystem::path& base,
                        const Settings& settings, const std::string& file, const norv_net::Clock& clock);

// The databases without today's daily snapshot.
Result<std::vector<std::string>> daily_candidates(const std::filesystem::path& base, const std::atomic<bool>& cancel,
                                                  const norv_net::Clock& clock);

// What the service's daily thread runs.
DailyJobs daily_jobs(std::filesystem::path base, Settings settings, const norv_net::Clock& clock);

}  // namespace tavo::db
