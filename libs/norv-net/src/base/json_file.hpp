#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

// The record files beside the settings (bans.json and the invitation files):
// read only up to a bound and never through a link, and saved by
// compare-and-replace so that a file somebody changed is never overwritten.
namespace norv_net::json_file {

inline constexpr std::size_t kMaxBytes = 0x400000;

// The file's bytes, or nothing when it does not exist; the error says why the
// file is unreadable (a read error, a folder, a link, not a plain file, too large).
Result<std::optional<Bytes>> read(const std::filesystem::path& path);

// Replaces the file with the bytes only while it still holds `known` (nothing
// for a missing file), through its temporary file (files::temporary_path),
// which must not exist yet. On success `known` holds the bytes.
Result<void> save(const std::filesystem::path& path, std::optional<Bytes>& known, ByteView bytes);

}  // namespace norv_net::json_file
