#pragma once

// The record of a native resource's `resource.toml`, and which manifest a
// resource folder has.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavo::registry {

using norv_net::Result;

// The voice resource's distances, in metres.
struct VoiceManifest {
    float whisper_m = 0;
    float normal_m = 0;
    float shout_m = 0;

    bool operator==(const VoiceManifest&) const = default;
};

struct Manifest {
    std::string description;
    std::string version;
    // Paths inside the resource, kept as written; they are checked when the resource is built.
    std::vector<std::string> server_scripts;
    std::vector<std::string> client_scripts;
    std::vector<std::string> files;
    std::optional<std::string> ui_page;
    bool autostart = true;
    std::optional<VoiceManifest> voice;

    // The whole text as one TOML document; a key this record does not define,
    // or a value of another type, refuses the whole file. The text says where.
    static Result<Manifest> parse(std::string_view text);
    bool operator==(const Manifest&) const = default;
};

inline constexpr std::string_view kManifestName = "resource.toml";

// Which manifest a resource folder has: none for a native folder (anything
// named resource.toml) or a folder without any, else the FiveM manifest's file name.
std::optional<std::string> manifest_kind(const std::filesystem::path& folder);

}  // namespace tavo::registry
