/*
 * Decides, under one mutex, who may use a database file: resources can share it, maintenance needs
 * it without other holders, and a daily snapshot may run beside resources. acquire hands out a
 * guard whose destructor calls release, while claim_daily and clear_current bracket the single
 * current snapshot. Cancelling only sets a flag that the snapshot has to notice, and wait_current
 * waits until it is over. publish_file stands apart and uses none of this state.
 */
#include "database/service/gates.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace tavo::db {

using norv_net::Err;

GateGuard::~GateGuard() {
    // A moved-from guard has a null pointer and releases nothing, so a hold is given back once.
    if (gates_) gates_->release(database_, holder_);
}

GateGuard& GateGuard::operator=(GateGuard&& other) noexcept {
    if (this != &other) {
        // This local guard releases the old hold at the end of the block, when the members already
        // have their new values.
        GateGuard held(std::move(*this));
        gates_ = std::move(other.gates_);
        database_ = std::move(other.database_);
        holder_ = std::move(other.holder_);
    }
    return *this;
}

Result<GateGuard> DbGates::acquire(const std::string& database, const std::string& holder) {
    std::lock_guard guard(lock_);
    std::vector<std::string>& list = holders_[database];
    auto refuse = [&](std::string text) -> Result<GateGuard> {
        if (list.empty()) holders_.erase(database);
        return Err{std::move(text)};
    };
    if (std::find(list.begin(), list.end(), "") != list.end())
        return refuse(database + " is under maintenance; retry when finished");
    if (holder.empty() && !list.empty()) {
        // The set sorts the names and drops repeats: holders shop, bank, shop give "stop bank,
        // stop shop".
        std::set<std::string> names(list.begin(), list.end());
        std::string stops;
        for (const std::string& name : names) stops += (stops.empty() ? "stop " : ", stop ") + name;
        return refuse(database + " in use; first run: " + stops);
    }
    // One entry per guard: a name that holds twice is listed twice, and release takes out one of
    // them.
    list.push_back(holder);
    // This only asks the snapshot to stop; it stays current until clear_current.
    if (holder.empty() && current_ && current_->database == database) *current_->cancel = true;
    // shared_from_this needs the gates to be owned by a shared_ptr; the guard then keeps them
    // alive.
    return GateGuard(shared_from_this(), database, holder);
}

void DbGates::release(const std::string& database, const std::string& holder) {
    std::lock_guard guard(lock_);
    auto entry = holders_.find(database);
    if (entry == holders_.end()) return;
    auto& list = entry->second;
    if (auto it = std::find(list.begin(), list.end(), holder); it != list.end()) list.erase(it);
    if (list.empty()) holders_.erase(entry);
}

std::optional<CancelFlag> DbGates::claim_daily(const std::string& database, const std::atomic<bool>& closing) {
    std::lock_guard guard(lock_);
    if (closing || current_ || quarantined_.contains(database)) return std::nullopt;
    if (auto entry = holders_.find(database); entry != holders_.end()) {
        const auto& list = entry->second;
        if (std::find(list.begin(), list.end(), "") != list.end()) return std::nullopt;
    }
    current_ = Current{database, std::make_shared<std::atomic<bool>>(false)};
    return current_->cancel;
}

void DbGates::clear_current() {
    std::lock_guard guard(lock_);
    current_.reset();
}

void DbGates::quarantine(const std::string& database) {
    std::lock_guard guard(lock_);
    quarantined_.insert(database);
    if (current_ && current_->database == database) *current_->cancel = true;
}

bool DbGates::quarantined(const std::string& database) const {
    std::lock_guard guard(lock_);
    return quarantined_.contains(database);
}

void DbGates::cancel_current() {
    std::lock_guard guard(lock_);
    if (current_) *current_->cancel = true;
}

Result<void> DbGates::wait_current(const std::string& database, const std::atomic<bool>& cancel) {
    for (;;) {
        // Tested first in each round, so a set flag wins even when no snapshot runs.
        if (auto cancelled = check_cancel(cancel); !cancelled) return cancelled;
        {
            std::lock_guard guard(lock_);
            if (!current_ || current_->database != database) return {};
        }
        // Polled, so that the snapshot's thread never waits on this lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Result<void> check_cancel(const std::atomic<bool>& cancel) {
    if (cancel) return Err{"maintenance cancelled"};
    return {};
}

Result<bool, int> publish_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // After a link both names exist, so false means `from` is still there; after the move below it
    // is gone.
    if (::link(from.c_str(), to.c_str()) == 0) return false;
    if (errno == EEXIST) return Err{EEXIST};
    // A file system without hard links: a move, which still never replaces.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return Err{errno};
    return true;
}

}  // namespace tavo::db
