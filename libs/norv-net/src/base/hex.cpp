/*
 * Turns bytes and numbers into hex text, and hex text back into bytes. What hex() writes, unhex()
 * reads back unchanged.
 */
#include "base/hex.hpp"

#include <cstdio>

namespace norv_net {

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::byte b : bytes) {
        auto v = std::to_integer<unsigned>(b);
        // High half first: byte 0x3f gives '3', then 'f'.
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 0xf]);
    }
    return out;
}

std::string hex_number(std::uint64_t value, int width) {
    char out[24];
    // The width is a minimum: 0x1a2b with width 2 still prints all four digits.
    std::snprintf(out, sizeof out, "%0*llx", width, static_cast<unsigned long long>(value));
    return out;
}

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Bytes> unhex(std::string_view text) {
    // Keeps text[i + 1] below in range. Empty text passes and gives empty Bytes, not nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = digit_value(text[i]);
        int lo = digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::byte>(hi * 16 + lo));
    }
    return out;
}

}  // namespace norv_net
