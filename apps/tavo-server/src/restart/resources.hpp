#pragma once

#include <filesystem>

// The resources folder whose default files this start updated, so that going
// back to the previous build puts that build's files back too.
namespace tavo::restart {

// Only the first folder counts.
void keep_resources_folder(const std::filesystem::path& folder);
// Undoes this build's update of the kept folder, and says so on standard error.
void undo_resources();

}  // namespace tavo::restart
