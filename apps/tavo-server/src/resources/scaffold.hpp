#pragma once

// `tavo-server new NAME`: an empty native resource the server can start at
// once. Nothing is ever overwritten and nothing is written through a link.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tavo::resources {

using norv_net::Result;

// Makes resources/NAME in `base` with a server script, a client script and the manifest that lists them.
Result<void> new_resource(const std::filesystem::path& base, std::string_view name);

// Creates the file `file` in parent/folder (which must not hold it yet) with
// the content, once both folders proved ordinary directories, not links.
Result<void> create_file_in(const std::filesystem::path& parent, std::string_view folder, std::string_view file,
                            std::string_view content);

}  // namespace tavo::resources
