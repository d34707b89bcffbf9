#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "bundled/table.hpp"

// Writing the default resources into a resources folder and keeping them
// current across builds, without touching what the host changed.
namespace tavo::bundled {

// What becomes of one default file.
enum class FileAction {
    Same,     // already this build's text
    Add,      // missing: written
    Replace,  // a version some build wrote: replaced, the old one backed up
    Keep,     // changed by the host: left, this build's version put in .new
    Skip,     // at start-up, in a default folder the host deleted: not written again
    Hold,     // would be replaced or kept, but updating isn't allowed
};

struct InstallReport {
    std::vector<std::string> added;
    std::vector<std::string> replaced;
    std::vector<std::string> kept;
    std::uint32_t recorded_build = 0;
    bool newer = false;  // a newer build set the folder up

    bool operator==(const InstallReport&) const = default;
};

// Installs or updates the default files in `folder`. At start-up nothing is
// looked at when the folder was set up by this build; from `init` every file
// is, and missing files are written even when updates aren't allowed.
norv_net::Result<InstallReport> install_default_resources(const std::filesystem::path& folder, std::uint32_t build,
                                                          std::span<const BundledFile> table,
                                                          std::string_view known, bool updates_allowed,
                                                          bool at_start);

// The one line that tells the host what an install did, or nothing.
std::optional<std::string> report_text(const InstallReport& report, const std::filesystem::path& folder,
                                       std::uint32_t build);

// Where an install stands, for tests that stop it there: before the backup,
// before the new files are written, after the first of them took its name,
// before the record, before the backup is finished.
enum class Phase { Backup, Write, Rename, Record, Finish };
void set_phase_hook(void (*hook)(Phase));

}  // namespace tavo::bundled
