#pragma once

// A converted FiveM resource's kept values: one JSON object in `kvp.json` in
// its folder, read when the resource is built and written whole by the
// resources thread on every change, so the file always holds the values as
// some completed change left them.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "script/host.hpp"

namespace tavo::fivem {

using norv_net::Result;

// The most the file's text may hold.
inline constexpr std::size_t kKeptBytes = 1048576;

// Replaces the file whole with `text`; the failure is the system's text.
using KvpWriter = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;

// Written durably: the new text is flushed before it takes the file's place
// and the folder after, so a power cut leaves the old file or the new one.
Result<void> write_kvp_file(const std::filesystem::path& path, std::string_view text);

// Loads the file at `path` (none there: no values) and puts kvp_get,
// kvp_keys and kvp_set into `__fivem`; "its kept values: {}" when the file
// can't be read or is not a JSON object.
Result<void> register_kvp(script::ScriptHost& host, const std::filesystem::path& path,
                          KvpWriter write = write_kvp_file);

}  // namespace tavo::fivem
