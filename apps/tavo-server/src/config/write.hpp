#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/record.hpp"

// Writing the settings file: the template `init` writes, and edits of one key.
namespace tavo::config {

// The commented `server.toml` a new server starts with, "\r\n" line ends.
std::string settings_template();

// Replaces a file beside the settings whole; a link the host made stays and
// its target gets the text. An error names the file, never its temporary sibling.
Result<void> rewrite(const std::filesystem::path& path, std::string_view text);

// Writes `text` to `path` unless something is there, and adds "wrote {path}" or "kept {path}" to the report.
Result<void> write_if_missing(std::vector<std::string>& report, const std::filesystem::path& path,
                              std::string_view text);
// Writes `server.toml`, `admins.txt` and the default resources into `folder` where they are missing; the report
// lines. A failure of the default resources is one of them, not an error.
Result<std::vector<std::string>> init(const std::filesystem::path& folder, bool update);

// The text with `key` set to the text `value`: its line replaced, or a new
// line first in the file (for "name": under "[list]"). Line ends become "\n".
std::string set_toml_key(std::string_view text, std::string_view key, std::string_view value);
// Writes `who`, and the list name when given, into the settings file, only
// when the edited text still reads as a settings file.
Result<void> save_who(const std::filesystem::path& path, Who who, const std::optional<std::string>& name);

}  // namespace tavo::config
