#pragma once

// Where a staged build and its markers lie: beside the running program, or
// in the update folder that TAVO_UPDATE_DIR names (a container's).

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace tavo::restart {

// "{stem}.{tag}.{extension}", or "{stem}.{tag}" for a path without an extension.
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view tag);
// "{stem}.unproven": the marker that the program there has not proven that it starts.
std::filesystem::path unproven_path(const std::filesystem::path& path);

struct UpdatePaths {
    std::filesystem::path program;
    std::filesystem::path staged;  // where a download is written; numbered by the update check
    std::filesystem::path previous;
    std::filesystem::path failed;
    std::optional<std::filesystem::path> build;  // the installed program's signed manifest, in a folder only

    static UpdatePaths beside(const std::filesystem::path& program);
    static UpdatePaths in_folder(const std::filesystem::path& folder);
    bool operator==(const UpdatePaths&) const = default;
};

// TAVO_UPDATE_DIR when it is set and not empty.
std::optional<std::filesystem::path> update_folder();
// The update folder's paths, or else those beside the running program.
norv_net::Result<UpdatePaths> update_dir();

}  // namespace tavo::restart
