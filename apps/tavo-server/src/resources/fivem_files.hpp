#pragma once

// The files of a converted FiveM resource as its scripts reach them:
// __fivem.read of any file of the folder and __fivem.write of text files,
// under a path rule that keeps both inside the folder. Every path or file
// problem answers nil or false; only a wrong kind of argument raises.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "resources/api.hpp"

namespace tavo::resources {

// The largest file __fivem.read reads and __fivem.write writes.
inline constexpr std::size_t kFivemFileBytes = 4194304;

// The file a script's path names inside `folder`: "\" read as "/", leading
// "./" and "/" dropped, then only plain names (no "..", no name beginning
// with a dot, no drive), and the folder that would hold the file, links
// followed, inside `folder`. None when the path breaks a rule.
std::optional<std::filesystem::path> fivem_path(const std::filesystem::path& folder, std::string_view path);

// The file's bytes, or none for a link, a folder, anything but a plain file,
// or a file above kFivemFileBytes.
std::optional<std::string> read_fivem_file(const std::filesystem::path& folder, std::string_view path);

// Replaces the file whole with `data` (through "{name}.tavo-new", fsynced and
// renamed over it) when its extension is a writable kind, the data fits and
// the file is missing or a plain file. `checked` runs between the path rule
// and the opening: tests swap a link in there.
bool write_fivem_file(const std::filesystem::path& folder, std::string_view path, std::string_view data,
                      const std::function<void()>& checked = {});

// __fivem.read and __fivem.write over the resource's folder.
Installer fivem_files(std::filesystem::path folder);

}  // namespace tavo::resources
