#pragma once

// A resource folder written for FiveM turned into the record every resource
// is built from. What the server lacks is left out with a warning; only a
// folder or manifest that cannot be read, a manifest that does not run or a
// page that is not there fails the conversion.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "fivem/manifest.hpp"
#include "resources/registry/manifest.hpp"

namespace tavo::registry {

struct FivemManifest {
    Manifest manifest;
    // File entries that are not assets of a page and read as UTF-8 text: they go to the games.
    std::vector<std::string> data_files;
    // In the order the conversion's steps make them.
    std::vector<std::string> warnings;
    fivem::DirectiveMap directives;

    bool operator==(const FivemManifest&) const = default;
};

// What a folder walk takes at most, and how deep it looks.
inline constexpr std::size_t kMaxFolderFiles = 4096;
inline constexpr int kMaxFolderDepth = 12;

// `manifest_name` is what manifest_kind gave.
Result<FivemManifest> convert_fivem(const std::filesystem::path& folder, const std::string& manifest_name);

// Every file of the folder as a path with "/" between folders, depth first,
// each folder's entries in byte order of their names. Links, names beginning
// with "." and `node_modules` are passed over, and so are folders more than
// kMaxFolderDepth below the top; more than kMaxFolderFiles files fail.
Result<std::vector<std::string>> list_files(const std::filesystem::path& folder);

// The paths of `files` that the manifest's entries name, in the order of the
// entries and then of the folder list, each once; an entry that names another
// resource's file or nothing at all adds a warning.
std::vector<std::string> resolve_patterns(const std::vector<std::string>& entries,
                                          const std::vector<std::string>& files, std::vector<std::string>& warnings);

// The text of kFivemMetadataName: {"meta":{key:[values]...},"exports":[...]}, compact; a value that is not UTF-8 fails.
Result<std::string> fivem_meta_json(const std::vector<std::string>& exports, const fivem::DirectiveMap& meta);

}  // namespace tavo::registry
