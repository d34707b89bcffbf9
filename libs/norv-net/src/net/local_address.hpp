#pragma once

// Which addresses count as this machine's own network: the senders a LAN
// answer may go to, and the machine's private IPv4 networks with their
// broadcast addresses, where a LAN probe is sent.

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <optional>
#include <span>
#include <vector>

namespace norv_net::net {

// 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16 and
// ::1; an IPv4-mapped IPv6 address is judged by its IPv4 address.
bool is_local_addr(const asio::ip::address& address);
// 127.0.0.0/8 and ::1, IPv4-mapped included.
bool is_loopback(const asio::ip::address& address);

// One IPv4 address of an interface.
struct Ipv4Row {
    asio::ip::address_v4 address;
    asio::ip::address_v4 mask;
    unsigned interface = 0;  // its index
};

// An address of this machine and the directed broadcast address of its network.
struct LocalIpv4 {
    asio::ip::address_v4 address;
    asio::ip::address_v4 broadcast;
    bool operator==(const LocalIpv4&) const = default;
};

inline constexpr std::size_t kRows = 64;

// The machine's IPv4 addresses, at most kRows; none when they can't be read.
std::vector<Ipv4Row> address_table();
// Each row's address and broadcast address, at most kRows.
std::vector<LocalIpv4> candidates(std::span<const Ipv4Row> rows);
// The private ones (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16) among the
// rows, the one outgoing traffic leaves from first: moved to the front, or put
// there with a broadcast address ending in 255 when the table lacks it.
std::vector<LocalIpv4> local_ipv4(std::span<const Ipv4Row> rows, std::optional<asio::ip::address_v4> outgoing);
// The same for this machine now.
std::vector<LocalIpv4> local_ipv4();

// Whether `sender` is on one of the networks of the interface with that index,
// or is one of this machine's own addresses.
bool on_link(std::span<const Ipv4Row> rows, unsigned interface, const asio::ip::address_v4& sender);

}  // namespace norv_net::net
