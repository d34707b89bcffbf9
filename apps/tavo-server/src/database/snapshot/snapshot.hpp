#pragma once

// Every copy of a database that maintenance makes: built under a partial
// name, copied with SQLite's online backup, switched out of WAL, checked again
// from disk and only then published under its final name, never over a file.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "database/sqlite/connection.hpp"

namespace tavo::db {

__extension__ typedef unsigned __int128 FileNumber;

// 128-bit unsigned decimal, as file names carry it.
std::string decimal(FileNumber n);

// Nanoseconds since 1970 on the wall clock; "clock error" before 1970.
DbResult<FileNumber> wall_nanoseconds(const norv_net::Clock& clock);

struct SnapshotContext {
    std::filesystem::path folder;
    // The largest snapshot accepted.
    std::uint64_t file_bytes = 0;
    const std::atomic<bool>& cancel;
    const norv_net::Clock& clock;
};

// Writes a checked copy of the source's main database as `name` in the
// folder and prints "db snapshot {folder name}/{name}".
DbResult<void> snapshot(const SnapshotContext& context, sqlite3* source, std::string_view name);

// Online backup of the source's main database over the destination's, 64
// pages a step; gives up at once when either side is busy.
DbResult<void> copy_database(sqlite3* source, sqlite3* destination, const std::atomic<bool>& cancel);

// Opens a snapshot read-only, inside a read transaction, after its file checks
// and its integrity check.
DbResult<Connection> open_snapshot(const std::filesystem::path& path, std::uint64_t limit,
                                   const std::atomic<bool>& cancel);

DbResult<void> integrity_check(sqlite3* db, const std::atomic<bool>& cancel);

// What a restore reports when its copy failed: busy, cancelled and refused
// copies left the database as it was; any other may have left it half-written.
DbFailure restore_failure_text(const DbFailure& copy_error);

}  // namespace tavo::db
