/*
 * Derives the names of an update's files from the program's path, so that they lie in one folder
 * with it. update_dir prefers the layout of the update folder, then the one beside the running
 * program, and fails when neither is known. Only the folder layout fills in `build`, which
 * refuse_failed tests to tell the two apart.
 */
#include "restart/paths.hpp"

#include <cstdlib>

#include "restart/release.hpp"
#include "restart/start_record.hpp"

namespace tavo::restart {

namespace fs = std::filesystem;

namespace {

std::string stem_of(const fs::path& path) {
    return path.has_filename() ? path.stem().string() : std::string(kProgramName);
}

}  // namespace

fs::path sibling(const fs::path& path, std::string_view tag) {
    // The tag goes before the extension: "tavo-server.exe" with "new" gives "tavo-server.new.exe",
    // and "tavo-server" gives "tavo-server.new".
    std::string name = stem_of(path) + "." + std::string(tag);
    if (path.has_filename() && path.has_extension()) name += path.extension().string();
    return path.parent_path() / name;
}

fs::path unproven_path(const fs::path& path) { return path.parent_path() / (stem_of(path) + ".unproven"); }

UpdatePaths UpdatePaths::beside(const fs::path& program) {
    return {program, sibling(program, "new"), sibling(program, "previous"), sibling(program, "failed"), std::nullopt};
}

UpdatePaths UpdatePaths::in_folder(const fs::path& folder) {
    fs::path program = folder / kProgramName;
    return {program, sibling(program, "new"), sibling(program, "previous"), folder / "failed", folder / "build"};
}

std::optional<fs::path> update_folder() {
    const char* folder = std::getenv("TAVO_UPDATE_DIR");
    // A variable set to nothing counts as unset.
    if (!folder || !*folder) return std::nullopt;
    return fs::path(folder);
}

norv_net::Result<UpdatePaths> update_dir() {
    if (auto folder = update_folder()) return UpdatePaths::in_folder(*folder);
    if (const auto& program = start_record().program) return UpdatePaths::beside(*program);
    return norv_net::Err{std::string("where this program is isn't known")};
}

}  // namespace tavo::restart
