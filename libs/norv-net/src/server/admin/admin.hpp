#pragma once

// The admin set and its test, the build-age notice, shared by admission, the
// console, the script API and moderation.

#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "server/lock_order.hpp"
#include "server/records/fluxer.hpp"

namespace norv_net::server {

// The admin set's lock: a shared mutex that keeps the lock order's books.
// It comes before the state lock (server/lock_order.hpp).
class AdminLock {
public:
    void lock() {
        lock_order::taking(LockRank::admins);
        mutex_.lock();
    }
    void unlock() {
        mutex_.unlock();
        lock_order::released(LockRank::admins);
    }
    void lock_shared() {
        lock_order::taking(LockRank::admins);
        mutex_.lock_shared();
    }
    void unlock_shared() {
        mutex_.unlock_shared();
        lock_order::released(LockRank::admins);
    }

private:
    std::shared_mutex mutex_;
};

// The admin entries, shared by every holder: player keys and "fluxer:" entries,
// in lower case. Readers take the read lock around their test, before the state
// lock; the console changes it under the write lock.
struct AdminSet {
    mutable AdminLock lock;
    std::set<std::string> entries;
};

// An entry in the one form the set compares: trimmed, ASCII lower case.
std::string admin_entry(std::string_view text);
// The admin entry of a Fluxer account: "fluxer:" and the trimmed id.
std::string admin_key_of_fluxer(std::string_view account_id);
// A guest is never an admin; otherwise the key, or the account's entry, is in
// the set (read-locked by the caller).
bool is_admin(const AdminSet& admins, std::string_view key, const std::optional<fluxer::Account>& account);

// This server's own build.
inline constexpr std::uint32_t kOwnBuild = 192;

// The smaller of min_build and this build.
std::uint32_t clamp_min_build(std::uint32_t min_build);
// The notice for a game older than the minimum build, or nothing (also with
// min_build 0).
std::optional<std::string> build_age_notice(std::uint32_t min_build, std::optional<std::uint32_t> build);

}  // namespace norv_net::server
