#pragma once

// Bytes as text in hex digits: keys, signatures, fingerprints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace norv_net {

// Two lower-case hex digits per byte, in byte order.
std::string hex(ByteView bytes);
// A number in `width` lower-case hex digits at least, zero-padded (ids and models in printed lines).
std::string hex_number(std::uint64_t value, int width);

// Digits of either case; nothing for an odd length or a pair that is not hex.
std::optional<Bytes> unhex(std::string_view text);

}  // namespace norv_net
