/*
 * Decides between the downloaded program in the update folder and the image's own. choose_binary
 * goes through a chain of checks, and the first that fails settles on the image. The downloaded
 * program is executed only in the last of them, after its manifest has been verified against the
 * file. pick_binary then prints the result.
 */
#include "restart/pick_binary.hpp"

#include "base/files.hpp"
#include "log.hpp"
#include "restart/paths.hpp"
#include "restart/probe.hpp"
#include "restart/release.hpp"
#include "restart/staging.hpp"
#include "restart/start_record.hpp"
#include "server/admin/admin.hpp"

namespace tavo::restart {

namespace fs = std::filesystem;
using norv_net::server::kOwnBuild;

namespace {

constexpr std::size_t kBuildFileLimit = 65536;

}  // namespace

Pick choose_binary(const std::optional<std::string>& folder_arg, std::string_view key) {
    const fs::path image = start_record().program.value_or(fs::path(kProgramName));
    const std::string own = std::to_string(kOwnBuild);
    std::optional<fs::path> folder = folder_arg ? std::optional<fs::path>(*folder_arg) : update_folder();
    // No folder, or no program in it, is the ordinary case of nothing downloaded, so the image is
    // chosen without a message.
    if (!folder) return {image, std::nullopt};
    UpdatePaths paths = UpdatePaths::in_folder(*folder);
    std::error_code ec;
    if (!fs::is_regular_file(paths.program, ec)) return {image, std::nullopt};

    // in_folder always fills in `build`, so it can be dereferenced here.
    auto bytes = norv_net::files::read(*paths.build, kBuildFileLimit, norv_net::files::Links::Follow);
    auto proof = bytes ? read_proof(norv_net::text_of(*bytes)) : norv_net::Err{std::string()};
    if (!proof) return {image, "no signed server manifest: running the image's build " + own};
    auto build = norv_net::update::verify_manifest(*proof, key, kOwnBuild, kProgramName, paths.program);
    if (!build) return {image, build.error() + ": running the image's build " + own};
    const std::string downloaded = std::to_string(*build);
    // symlink_status looks at the entry itself, so even a link that points nowhere counts as the
    // failed marker.
    if (fs::exists(fs::symlink_status(paths.failed, ec))) return {image, "the downloaded build " + downloaded + " failed to start: running the image's build " + own};
    if (auto runs = probe_build(paths.program); !runs) {
        return {image, "the downloaded build " + downloaded + " doesn't run (" + runs.error() +
                           "): running the image's build " + own};
    }
    return {paths.program, "running the downloaded build " + downloaded};
}

void pick_binary(const std::optional<std::string>& folder, std::string_view key) {
    Pick pick = choose_binary(folder, key);
    if (pick.message) main::print(stderr, *pick.message + "\n");
    main::print(stdout, pick.program.string() + "\n");
}

}  // namespace tavo::restart
