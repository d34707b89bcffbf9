#pragma once

#include <cstdint>
#include <string_view>

namespace tavo::weather {

// The value games know a weather by: the Jenkins one-at-a-time hash of its
// name with A to Z taken as a to z, so "Clear" and "clear" are one weather.
std::uint32_t hash_of(std::string_view name);

}  // namespace tavo::weather
