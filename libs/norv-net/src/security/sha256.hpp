#pragma once

#include <string>

#include "base/bytes.hpp"

namespace norv_net::update {

// The SHA-256 of the bytes as 64 lower-case hex digits: release programs,
// certificates, the default resources and database dumps are compared in it.
std::string sha256_hex(ByteView bytes);

}  // namespace norv_net::update
