/*
 * Turns weather names into hashes and back; the way back hashes each entry of kNames until one
 * matches.
 */
#include "weather/hash.hpp"

#include "base/name_hash.hpp"

namespace tavo::weather {

std::uint32_t hash_of(std::string_view name) { return norv_net::name_hash(name); }

std::optional<std::string_view> name_of(std::uint32_t hash) {
    if (hash == 0) return "none";
    for (std::string_view name : kNames)
        if (hash_of(name) == hash) return name;
    return std::nullopt;
}

}  // namespace tavo::weather
