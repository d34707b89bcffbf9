#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo::weather {

// The program's own weather names, in the order the host is shown them.
inline constexpr std::array<std::string_view, 9> kNames = {"sunny",   "clear", "clouds",  "overcast", "fog",
                                                           "drizzle", "rain",  "thunder", "hurricane"};

// The value games know a weather by: the name's norv_net::name_hash, so
// "Clear" and "clear" are one weather.
std::uint32_t hash_of(std::string_view name);

// "none" for 0, the name of one of the nine hashes, otherwise nothing.
std::optional<std::string_view> name_of(std::uint32_t hash);

}  // namespace tavo::weather
