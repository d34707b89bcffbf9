/*
 * Converts between text and raw bytes. The views and pointers reinterpret the same memory without
 * copying, so they must not outlive the storage behind them; to_bytes alone makes an owning copy.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norv_net {

using Bytes = std::vector<std::byte>;
using ByteView = std::span<const std::byte>;

inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

inline Bytes to_bytes(std::string_view text) {
    ByteView v = bytes_of(text);
    return {v.begin(), v.end()};
}

inline std::string_view text_of(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// C libraries (nettle, gnutls, ngtcp2) take uint8_t pointers.
inline const std::uint8_t* u8(ByteView bytes) {
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}
// Takes a mutable span, so a read-only ByteView cannot be passed as an output buffer.
inline std::uint8_t* u8_out(std::span<std::byte> bytes) {
    return reinterpret_cast<std::uint8_t*>(bytes.data());
}

}  // namespace norv_net
