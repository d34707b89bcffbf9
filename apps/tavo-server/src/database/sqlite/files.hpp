#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/record.hpp"
#include "base/result.hpp"

namespace tavo::db {

// 1 to 96 bytes of a-z, 0-9, "_" and "-", and no device name (con, prn, aux,
// nul, com0-com9, lpt0-lpt9): resource names that get a database, group
// names, and the stems of database file names.
bool valid_name(std::string_view name);

// "group.{group}.db" for a member of one group, else "{resource}.db".
Result<std::string> file_name(const Settings& settings, std::string_view resource);

// Refuses a link (the path's own metadata, not its target's); a missing path passes.
Result<void> check_reparse(const std::filesystem::path& path);

// The kind of a failed file call, in words ("entity not found", "permission
// denied"): the system's own messages differ between platforms and releases.
std::string io_error_words(int error);
// "database storage: {}" with the kind in words.
std::string storage_error(int error);

// The names in a database folder; a name that is not UTF-8 is listed as the
// empty text, which no database name test accepts.
Result<std::vector<std::string>> folder_entry_names(const std::filesystem::path& folder);

}  // namespace tavo::db
