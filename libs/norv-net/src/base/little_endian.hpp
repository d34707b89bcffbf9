#pragma once

// Fixed-width numbers in the byte order of the game's binary datagrams. The
// callers check lengths first; these never look beyond sizeof(T) bytes. On a
// little-endian host they are plain unaligned loads and stores.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace norv_net::le {

template <class T>
concept Number = std::integral<T> || std::same_as<T, float>;

template <class T>
struct Bits : std::make_unsigned<T> {};
template <>
struct Bits<float> {
    using type = std::uint32_t;
};

template <Number T>
T load(const std::byte* at) {
    using U = typename Bits<T>::type;
    U v = 0;
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(&v, at, sizeof v);
    else
        for (std::size_t i = 0; i < sizeof(U); ++i)
            v |= static_cast<U>(std::to_integer<U>(at[i]) << (8 * i));
    if constexpr (std::same_as<T, float>)
        return std::bit_cast<float>(v);
    else
        return static_cast<T>(v);
}

template <Number T>
void store(std::byte* at, T value) {
    using U = typename Bits<T>::type;
    U v;
    if constexpr (std::same_as<T, float>)
        v = std::bit_cast<std::uint32_t>(value);
    else
        v = static_cast<U>(value);
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(at, &v, sizeof v);
    else
        for (std::size_t i = 0; i < sizeof(U); ++i)
            at[i] = static_cast<std::byte>(v >> (8 * i));
}

}  // namespace norv_net::le
