#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Putting back the default files an update replaced or added, when the build
// that made the update failed to start.
namespace tavo::bundled {

// What an undo does with one file the update wrote.
enum class UndoCheck {
    AsBefore,  // already as before the update
    PutBack,   // still what the update wrote: its state before is restored
    Changed,   // changed since: left, and named
};

// Undoes the update that `build` made in `folder`; its one line, or nothing
// when there is no such update to undo.
std::optional<std::string> undo_resource_update(const std::filesystem::path& folder, std::uint32_t build);

}  // namespace tavo::bundled
