#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tavo::db {

using norv_net::Result;

// Set to stop a maintenance job between its steps.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DbGates;

// A holder's registration on a database, released when dropped.
class GateGuard {
public:
    GateGuard(std::shared_ptr<DbGates> gates, std::string database, std::string holder)
        : gates_(std::move(gates)), database_(std::move(database)), holder_(std::move(holder)) {}
    GateGuard(GateGuard&&) = default;
    // Gives back what this guard held before taking the other's.
    GateGuard& operator=(GateGuard&& other) noexcept;
    ~GateGuard();

    DbGates& gates() const { return *gates_; }

private:
    std::shared_ptr<DbGates> gates_;
    std::string database_;
    std::string holder_;
};

// Keeps resources and maintenance from using one database file at the same
// time, and remembers the quarantined databases and the running daily
// snapshot. Every operation is a short map operation under one lock.
class DbGates : public std::enable_shared_from_this<DbGates> {
public:
    // A resource holds its database under its name; maintenance holds it
    // alone, under the empty name.
    Result<GateGuard> acquire(const std::string& database, const std::string& holder);
    // The daily thread's claim on a database: its cancel flag, or nothing when
    // the service closes, a snapshot runs, or the database is quarantined or
    // under maintenance. Resource holders don't stop a snapshot.
    std::optional<CancelFlag> claim_daily(const std::string& database, const std::atomic<bool>& closing);
    void clear_current();
    // For the rest of the run; cancels the database's running snapshot.
    void quarantine(const std::string& database);
    bool quarantined(const std::string& database) const;
    // Cancels the running snapshot, whichever database it is of.
    void cancel_current();
    // Returns once no snapshot of the database runs; "maintenance cancelled"
    // when `cancel` is set first.
    Result<void> wait_current(const std::string& database, const std::atomic<bool>& cancel);

private:
    friend class GateGuard;
    void release(const std::string& database, const std::string& holder);

    struct Current {
        std::string database;
        CancelFlag cancel;
    };
    mutable std::mutex lock_;
    std::optional<Current> current_;
    std::set<std::string> quarantined_;
    // Only databases with at least one holder.
    std::map<std::string, std::vector<std::string>> holders_;
};

// "maintenance cancelled" once the flag is set.
Result<void> check_cancel(const std::atomic<bool>& cancel);

// Puts a finished file in place without replacing one already there: a hard
// link, else a move that does not replace. True when the file was moved; the
// error is the system's error number.
Result<bool, int> publish_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavo::db
