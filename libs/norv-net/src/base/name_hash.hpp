#pragma once

#include <cstdint>
#include <string_view>

namespace norv_net {

// The Jenkins one-at-a-time hash of the bytes, with A to Z taken as a to z:
// the number games know a name by, so "Clear" and "clear" are one name. Other
// bytes are hashed as they are.
std::uint32_t name_hash(std::string_view bytes);

}  // namespace norv_net
