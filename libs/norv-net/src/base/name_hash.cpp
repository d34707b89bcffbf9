/*
 * Mixes each byte into a 32-bit sum whose overflow wraps, then stirs the sum once more; an empty
 * name gives 0.
 */
#include "base/name_hash.hpp"

namespace norv_net {

std::uint32_t name_hash(std::string_view bytes) {
    std::uint32_t h = 0;
    for (char c : bytes) {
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

}  // namespace norv_net
