/*
 * Compares a fixed choice of default resource files on disk with the texts built into the program
 * and sums the result up in one line. checked_files pairs each chosen path with its built-in text
 * once; default_files_line then reads each file through read_local_file and counts those missing,
 * different or impossible to check. Nothing is written, and the line gives counts, not names.
 */
#include <array>
#include <cstdint>
#include <vector>

#include "bundled/same_lines.hpp"
#include "bundled/table.hpp"
#include "check/local_file.hpp"
#include "check/report.hpp"

namespace tavo::check {

namespace {

// The default resource files worth comparing: the race and world resources
// and the voice pages are left out.
constexpr std::array<std::string_view, 59> kCheckedPaths{{
    "bug/resource.toml",         "bug/server.luau",         "car/resource.toml",
    "car/server.luau",           "car-tools/resource.toml", "car-tools/server.luau",
    "car-tools/client.luau",     "chat/resource.toml",      "chat/server.luau",
    "chat/client.luau",          "chat/ui/index.html",      "chat/ui/menu.css",
    "chat/ui/chat.css",          "chat/ui/chat.js",         "crash/resource.toml",
    "crash/server.luau",         "flight/resource.toml",    "flight/server.luau",
    "god/resource.toml",         "god/server.luau",         "god/client.luau",
    "moderation/resource.toml",  "moderation/client.luau",  "moderation/server.luau",
    "peds/resource.toml",        "peds/server.luau",        "peds/menu.luau",
    "peds/client.luau",          "peds/peds.txt",           "peds/vehicles.txt",
    "peds/ui/index.html",        "peds/ui/menu.css",        "peds/ui/menu.js",
    "playerblips/resource.toml", "playerblips/client.luau", "README.md",
    "roster/resource.toml",      "roster/client.luau",      "roster/ui/index.html",
    "roster/ui/roster.css",      "roster/ui/roster.js",     "roster/ui/coast.svg",
    "save/resource.toml",        "save/server.luau",        "save/client.luau",
    "stats/resource.toml",       "stats/server.luau",       "traffic/resource.toml",
    "traffic/server.luau",       "voice/resource.toml",     "voice/server.luau",
    "voice/client.luau",         "waypoint/resource.toml",  "waypoint/server.luau",
    "waypoint/client.luau",      "weapons/resource.toml",   "weapons/server.luau",
    "weapons/client.luau",       "weapons/weapons.txt",
}};

}  // namespace

// The list is built on the first call, and a function-local static is initialised just once even
// with several threads. The span stays good because the vector is never changed afterwards.
std::span<const CheckedFile> checked_files() {
    static const std::vector<CheckedFile> files = [] {
        std::vector<CheckedFile> out;
        for (std::string_view path : kCheckedPaths) {
            // Starts without a text: a path the built-in table doesn't hold stays in the list and
            // is later counted as unchecked, not silently dropped.
            CheckedFile file{path, std::nullopt};
            for (const bundled::BundledFile& bundled : bundled::default_files()) {
                if (bundled.path == path) file.text = bundled.content;
            }
            out.push_back(file);
        }
        return out;
    }();
    return files;
}

// Each file adds to at most one count. With one file absent, two edited and one over the size
// limit, the line reads "missing 1, different 2, unchecked 1". An empty `files` gives the "fine"
// line.
std::string default_files_line(const std::filesystem::path& resources, std::span<const CheckedFile> files) {
    std::uint32_t missing = 0, different = 0, unchecked = 0;
    for (const CheckedFile& file : files) {
        // read_local_file refuses absolute paths, so with an absolute `resources` folder every
        // file ends up unchecked, not missing.
        auto text = read_local_file(resources / file.path);
        if (!text) {
            // Only a file or folder that isn't there counts as missing; a link, a file that is too
            // big or text that isn't UTF-8 exists but can't be judged.
            ++(text.error() == ReadFault::not_found ? missing : unchecked);
        } else if (!file.text) {
            ++unchecked;  // nothing built in to compare it with
        } else if (!bundled::same_lines(*text, *file.text)) {
            ++different;
        }
    }
    if (missing == 0 && different == 0 && unchecked == 0) {
        return "fine: bundled files match; use resources to check what started";
    }
    return "look at this: bundled files missing " + std::to_string(missing) + ", different " +
           std::to_string(different) + ", unchecked " + std::to_string(unchecked) +
           "; compare with init in an empty folder, keep your edits";
}

}  // namespace tavo::check
