#pragma once

// The names of database files and of their published backups.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "database/snapshot/snapshot.hpp"

namespace tavo::db {

using norv_net::Result;

// "{stem}.db" whose stem, less a leading "group.", is a valid name.
bool is_database_file(std::string_view name);
// The names of `names` that the worker `index` owns, in their order.
std::vector<std::string> worker_database_files(const std::vector<std::string>& names, std::size_t index);

std::string manual_name(FileNumber nanoseconds);
std::string before_name(FileNumber nanoseconds);
std::string day_name(std::uint64_t day);

// "day-", "before-" or "manual-", a number and ".db", written exactly as the
// number would be written back: only these can be restored.
bool is_published_backup(std::string_view name);

// The day numbers of the canonical "day-{n}.db" names not later than `today`.
std::vector<std::uint64_t> daily_numbers(const std::vector<std::string>& names, std::uint64_t today);

// When the newest backup of the database was written; none without a backup folder.
Result<std::optional<std::chrono::system_clock::time_point>> last_backup_time(const std::filesystem::path& base,
                                                                              std::string_view file);
// "never", or "{} seconds ago" (0 for a time ahead of now).
std::string last_backup_text(std::optional<std::chrono::system_clock::time_point> time,
                             std::chrono::system_clock::time_point now);

}  // namespace tavo::db
