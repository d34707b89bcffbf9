#include "weather/hash.hpp"

namespace tavo::weather {

std::uint32_t hash_of(std::string_view name) {
    std::uint32_t h = 0;
    for (char c : name) {
        auto byte = static_cast<std::uint8_t>(c);
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<std::uint8_t>(byte - 'A' + 'a');
        h += byte;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

std::optional<std::string_view> name_of(std::uint32_t hash) {
    if (hash == 0) return "none";
    for (std::string_view name : kNames)
        if (hash_of(name) == hash) return name;
    return std::nullopt;
}

}  // namespace tavo::weather
