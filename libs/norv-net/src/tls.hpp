#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace norv_net::tls {

// Two lower-case hex digits per byte, in byte order.
std::string hex(ByteView bytes);
// Digits of either case; nothing for an odd length or a pair that is not hex.
std::optional<Bytes> unhex(std::string_view text);
// SHA-256 of the bytes (a certificate's DER form) as 64 lower-case hex digits.
std::string fingerprint(ByteView bytes);

}  // namespace norv_net::tls
