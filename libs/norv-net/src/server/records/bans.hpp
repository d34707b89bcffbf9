#pragma once

// The ban list: a record list in bans.json beside the settings file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/records/record_list.hpp"

namespace norv_net::server::bans {

inline constexpr std::string_view kUnreadable =
    "WARNING: Cannot read the ban list. Saved bans are not enforced. Changes last only until restart.";

// bans.json in the folder of the settings file.
std::filesystem::path path_for(const std::filesystem::path& settings_path);

// "Banned: {reason}" when a row holds the key.
std::optional<std::string> check(const RecordsFile& list, std::string_view key);
// One page of the list: the rows numbered above `after`, with warnings and what follows.
std::vector<std::string> list(const RecordsFile& list, std::uint32_t after);

}  // namespace norv_net::server::bans
