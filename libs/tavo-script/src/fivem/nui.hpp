#pragma once

// A resource's browser page and its assets travel in the client bundle like
// its scripts. Every asset is written below a folder on a player's machine,
// so its path may not escape that folder or name what Windows treats
// specially, and every asset must travel as text.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::fivem {

using norv_net::Result;

// What a bundle's files may come to, path and content bytes together.
inline constexpr std::size_t kClientFilesBytes = 6291456;
inline constexpr std::size_t kMaxNuiAssets = 512;
// The generated file that tells the game which file is the page and which assets are Base64.
inline constexpr std::string_view kNuiMetadataName = ".tavo-nui-v1";

// Whether the path may name an asset of a page.
bool nui_asset(std::string_view path);
// The type of the file the path names, by its extension; none for one no page may load.
std::optional<std::string_view> mime_type(std::string_view path);

// Checks the page and its assets (path to raw bytes, the page among them)
// against the client files gathered so far. On success the client files also
// hold every asset, as its own text or as Base64, and the metadata file; on
// failure they are left as they were.
Result<void> check_nui(std::string_view page, const std::map<std::string, std::string>& assets,
                       std::map<std::string, std::string>& client_files);

}  // namespace tavo::fivem
