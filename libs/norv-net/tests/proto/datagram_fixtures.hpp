#pragma once

// Hand-written byte fixtures for the datagram tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace norv_net::test {

// Hex digits with blanks between groups for reading.
inline Bytes hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    auto bytes = unhex(digits);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(Bytes{});
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes filled(std::size_t n, std::uint8_t value = 0) { return Bytes(n, std::byte{value}); }

}  // namespace norv_net::test
