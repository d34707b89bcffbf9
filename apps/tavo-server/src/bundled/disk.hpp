#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// The file steps of installing and undoing the default resources. Every file
// written is flushed to the disk before it takes its name, and its folder after,
// so a power cut leaves a file whole, old or new.
namespace tavo::bundled {

using norv_net::Err;
using norv_net::Result;

// "{path}: {system error text}".
std::string path_error(const std::filesystem::path& path, int code);

// The file's bytes, or nothing when there is none; "can't read {path}: {why}".
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path);
// Whether anything is at the path; the system's error text when that can't be told.
Result<bool> anything_at(const std::filesystem::path& path);

// Makes the folders above the file, then writes the file with the bytes.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// The name a file is written under before it takes the place of `path`.
std::filesystem::path temp_name(const std::filesystem::path& path);
// Moves the file at `from` over `to`; a path error for `to`.
Result<void> move_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes the bytes under the temporary name and moves that over the file.
Result<void> write_replacing(const std::filesystem::path& path, std::string_view bytes);

// Deletes a file, or a folder with everything in it; failures are ignored.
void remove_quietly(const std::filesystem::path& path);

}  // namespace tavo::bundled
