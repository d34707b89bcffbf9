/*
 * All bytes go to growing vectors in network order: the put helpers write integers, attribute()
 * frames a value, xor_mapped() builds an address attribute with it, and success() puts the
 * finished attributes behind a 20-byte header.
 */
#pragma once

// STUN Binding Success Responses built by hand, the way servers send them.

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/socket.hpp"

namespace stun_wire {

using Bytes = std::vector<std::byte>;

inline void put16(Bytes& out, std::uint16_t v) {
    out.push_back(std::byte(v >> 8));
    out.push_back(std::byte(v & 0xff));
}

inline void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// An attribute with its value padded to a multiple of 4 bytes; `declared`
// overrides the length field.
inline Bytes attribute(std::uint16_t type, Bytes value, int declared = -1) {
    Bytes out;
    put16(out, type);
    // The length leaves the padding out: a 5-byte value says 5 and takes 12 bytes with its header.
    put16(out, static_cast<std::uint16_t>(declared >= 0 ? declared : static_cast<int>(value.size())));
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0)
        out.push_back(std::byte{0});
    return out;
}

inline Bytes xor_mapped(const asio::ip::udp::endpoint& seen, std::uint8_t family = 1) {
    Bytes value{std::byte{0}, std::byte{family}};
    // XORed with the upper half of the magic cookie: port 0x1234 goes out as 0x3326.
    put16(value, static_cast<std::uint16_t>(seen.port() ^ 0x2112));
    // Needs an IPv4 endpoint whatever `family` says; to_v4() throws for another.
    put32(value, seen.address().to_v4().to_uint() ^ 0x2112A442u);
    return attribute(0x0020, value);
}

inline Bytes success(const norv_net::socket::Transaction& transaction, const std::vector<Bytes>& attributes) {
    Bytes body;
    for (const Bytes& a : attributes)
        body.insert(body.end(), a.begin(), a.end());
    Bytes out;
    put16(out, 0x0101);
    // Counts the attributes alone: one from xor_mapped() gives 12.
    put16(out, static_cast<std::uint16_t>(body.size()));
    put32(out, 0x2112A442u);
    out.insert(out.end(), transaction.begin(), transaction.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace stun_wire
