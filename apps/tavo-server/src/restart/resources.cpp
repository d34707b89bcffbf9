/*
 * Remembers one resources folder for the life of the process, so that undo_resources can be called
 * without knowing the path.
 */
#include "restart/resources.hpp"

#include <optional>

#include "bundled/undo.hpp"
#include "log.hpp"
#include "server/admin/admin.hpp"

namespace tavo::restart {

namespace {

std::optional<std::filesystem::path>& kept_folder() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

}  // namespace

void keep_resources_folder(const std::filesystem::path& folder) {
    if (!kept_folder()) kept_folder() = folder;
}

void undo_resources() {
    // With no folder kept, this start has nothing to undo.
    if (!kept_folder()) return;
    if (auto line = bundled::undo_resource_update(*kept_folder(), norv_net::server::kOwnBuild)) {
        main::print(stderr, *line + "\n");
    }
}

}  // namespace tavo::restart
