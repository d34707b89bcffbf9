#pragma once

// `pick-binary`: which program a container's entry point runs, the build a
// restart downloaded into the update folder when it is proven, newer, not
// failed and runs, else the image's own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::restart {

struct Pick {
    std::filesystem::path program;
    std::optional<std::string> message;  // why, on standard error
    bool operator==(const Pick&) const = default;
};

// `folder`: the command's argument; without one, TAVO_UPDATE_DIR.
Pick choose_binary(const std::optional<std::string>& folder, std::string_view key);
// Prints the choice: the message on standard error, the program on standard output.
void pick_binary(const std::optional<std::string>& folder, std::string_view key);

}  // namespace tavo::restart
