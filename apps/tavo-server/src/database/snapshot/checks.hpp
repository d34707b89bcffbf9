#pragma once

// What maintenance asks of a file before it reads it as a database, and the
// small queries it asks of an open one.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "database/sqlite/connection.hpp"

namespace tavo::db {

// Fails when the path or one of its "-wal", "-shm", "-journal" files is a
// link, or when one of those files exists: "snapshot has sidecar". Looks at
// metadata only, so it is safe on a live database.
DbResult<void> check_no_sidecars(const std::filesystem::path& path);

// A regular file of at least 512 bytes, without sidecars, that starts with
// SQLite's header. Opens the file itself: never for a live database, whose
// locks a close in this process would drop.
bool looks_like_database(const std::filesystem::path& path);

// Opens without creating; `flags` say read-only or read-write, and whether to follow links.
DbResult<Connection> open_file(const std::filesystem::path& path, int flags);

DbResult<std::int64_t> file_size(sqlite3* db);
// The first violation's table, or nothing.
DbResult<std::optional<std::string>> foreign_key_check(sqlite3* db);
// Whether the schema has a first row.
DbResult<bool> probe_schema(sqlite3* db);
bool is_wal(std::string_view journal_mode);

}  // namespace tavo::db
