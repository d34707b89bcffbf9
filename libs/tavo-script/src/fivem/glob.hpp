#pragma once

// The file patterns of FiveM manifests: "**" for any number of folders, "*"
// inside one name, ASCII letters in any case.

#include <cstddef>
#include <string_view>

namespace tavo::fivem {

// A longer pattern, or one with more "*" ("**" counts two), matches nothing:
// that bounds the work of matching it against every file of a folder.
inline constexpr std::size_t kMaxPatternBytes = 240;
inline constexpr std::size_t kMaxPatternStars = 8;

// Whether the pattern matches the whole path; both have "/" between folders.
bool glob(std::string_view pattern, std::string_view path);

}  // namespace tavo::fivem
