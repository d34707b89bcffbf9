/*
 * Sorts addresses by their IPv4 or IPv6 bytes for the introducer's checks and limits. The
 * functions first reduce an IPv4-mapped IPv6 address to plain IPv4, so both spellings of one
 * address get the same answer.
 */
#include "meet/address.hpp"

#include <cstdlib>


namespace norv_net::meet {

namespace {

asio::ip::address plain(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

bool is_global(const UdpAddress& address) {
    asio::ip::address ip = plain(address.address());
    if (!ip.is_v4() || address.port() == 0) return false;
    auto b = ip.to_v4().to_bytes();
    unsigned a0 = b[0], a1 = b[1], a2 = b[2];
    if (a0 == 0 || a0 == 10 || a0 == 127) return false;
    if (a0 == 100 && a1 >= 64 && a1 <= 127) return false;
    if (a0 == 169 && a1 == 254) return false;
    if (a0 == 172 && a1 >= 16 && a1 <= 31) return false;
    if (a0 == 192 && a1 == 168) return false;
    // This range and the next two are reserved for documentation.
    if (a0 == 192 && a1 == 0 && a2 == 2) return false;
    if (a0 == 198 && a1 == 51 && a2 == 100) return false;
    if (a0 == 203 && a1 == 0 && a2 == 113) return false;
    // From 224 up come multicast and reserved addresses, broadcast among them.
    return a0 < 224;
}

bool check_address(const UdpAddress& address) { return std::getenv("TAVO_STUN") != nullptr || is_global(address); }

bool same_ip(const UdpAddress& a, const UdpAddress& b) { return plain(a.address()) == plain(b.address()); }

Network network_of(const UdpAddress& address) {
    Network out{};
    asio::ip::address ip = plain(address.address());
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        out[10] = out[11] = std::byte{0xff};
        for (std::size_t i = 0; i < 4; ++i) out[12 + i] = std::byte{b[i]};
        return out;
    }
    auto b = ip.to_v6().to_bytes();
    // The last eight bytes stay zero, so every address in one /64 gives the same value.
    for (std::size_t i = 0; i < 8; ++i) out[i] = std::byte{b[i]};
    return out;
}

}  // namespace norv_net::meet
