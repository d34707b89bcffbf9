#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "config/record.hpp"
#include "server/records/names.hpp"

// The lists kept beside the settings file: `admins.txt` and `names.txt`.
namespace tavo::config {

// What a new `admins.txt` starts with.
extern const std::string_view kAdminsHeader;

// `admins.txt` in the settings file's folder; `names.txt` in place of its file name.
std::filesystem::path admins_path(const std::filesystem::path& settings_path);
std::filesystem::path names_path(const std::filesystem::path& settings_path);

// The entries of `admins.txt`; a file that can't be read gives none.
std::set<std::string> read_admins(const std::filesystem::path& path);
// Appends "{entry}  # {label}", both cleaned; a missing file is made with the header first.
Result<void> add_admin(const std::filesystem::path& path, std::string_view entry, std::string_view label);
// Rewrites the file without the lines of that entry; a missing file is left missing.
Result<void> remove_admin(const std::filesystem::path& path, std::string_view entry);
bool admin_line_matches(std::string_view line, std::string_view entry);
// Control characters become blanks, so a label can't break its line, and
// bytes that are not UTF-8 become U+FFFD, so the file stays readable.
std::string clean_admin_label(std::string_view label);

// The welcome line and the owner's blocked words. `names.txt` is read only
// while `name_filter` is on, and must be UTF-8 of at most 64 KiB.
Result<norv_net::names::NameRules> load_names(const Config& config, const std::filesystem::path& settings_path);

}  // namespace tavo::config
