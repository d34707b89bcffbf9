#pragma once

// Which public addresses the introducer takes, and the network a connection came from.

#include <array>
#include <cstddef>

#include "net/udp_address.hpp"

namespace norv_net::meet {

// A globally routable IPv4 address (an IPv4-mapped IPv6 one judged by its IPv4 part) with a port other than 0.
bool is_global(const UdpAddress& address);

// Whether the introducer takes the address as a public one: every address while TAVO_STUN is set (the tests'
// own STUN responder gives private ones), otherwise a global one.
bool check_address(const UdpAddress& address);

// Whether two addresses have the same IP, whatever their ports (an IPv4-mapped IPv6 address is its IPv4 one).
bool same_ip(const UdpAddress& a, const UdpAddress& b);

// The network an address counts toward for the hosts' per-network limit: its IPv4 address, or an IPv6
// address's /64 prefix.
using Network = std::array<std::byte, 16>;
Network network_of(const UdpAddress& address);

}  // namespace norv_net::meet
