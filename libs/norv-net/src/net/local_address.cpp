/*
 * Sorts addresses into loopback, private and link-local ranges, and reads the machine's IPv4
 * interfaces for the checks and broadcast addresses built on them. Ranges and networks are
 * compared as 32-bit numbers in host byte order. The system is asked only in address_table and
 * outgoing_address; the other functions work on the rows or addresses they are given, so a caller
 * can keep a table and reuse it.
 */
#include "net/local_address.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <memory>

namespace norv_net::net {

namespace {

using asio::ip::address_v4;

bool in(const address_v4& address, std::uint32_t network, int bits) {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address.to_uint() & mask) == network;
}

bool private_v4(const address_v4& a) { return in(a, 0x0A000000, 8) || in(a, 0xAC100000, 12) || in(a, 0xC0A80000, 16); }

std::optional<address_v4> v4_of(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4();
    if (address.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return std::nullopt;
}

// The caller must have checked for AF_INET. The kernel's bytes are in network order, while
// address_v4 takes a number in host order.
address_v4 v4_of(const sockaddr* sa) {
    return address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
}

// The address outgoing traffic leaves from: a UDP socket connected toward a
// documentation address, which sends nothing.
std::optional<address_v4> outgoing_address() {
    try {
        asio::io_context io;
        asio::ip::udp::socket probe(io, asio::ip::udp::v4());
        // Connecting a UDP socket only makes the kernel choose a route and with it a local
        // address. Without a route this throws, and the result is nothing.
        probe.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9));
        auto local = probe.local_endpoint().address();
        if (local.is_v4()) return local.to_v4();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

bool is_local_addr(const asio::ip::address& address) {
    if (auto v4 = v4_of(address)) return private_v4(*v4) || in(*v4, 0x7F000000, 8) || in(*v4, 0xA9FE0000, 16);
    return address.to_v6() == asio::ip::address_v6::loopback();
}

bool is_loopback(const asio::ip::address& address) {
    if (auto v4 = v4_of(address)) return in(*v4, 0x7F000000, 8);
    return address.to_v6() == asio::ip::address_v6::loopback();
}

std::vector<Ipv4Row> address_table() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    // Frees the list on every way out, also when growing the rows throws.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> hold(list, &::freeifaddrs);
    std::vector<Ipv4Row> rows;
    for (ifaddrs* at = list; at && rows.size() < kRows; at = at->ifa_next) {
        // An interface can be listed without an address or mask, and the list holds other families
        // too. Skipped entries don't count toward kRows.
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET || !at->ifa_netmask) continue;
        rows.push_back({v4_of(at->ifa_addr), v4_of(at->ifa_netmask), ::if_nametoindex(at->ifa_name)});
    }
    return rows;
}

std::vector<LocalIpv4> candidates(std::span<const Ipv4Row> rows) {
    std::vector<LocalIpv4> out;
    for (const Ipv4Row& row : rows.first(std::min(rows.size(), kRows)))
        out.push_back({row.address, address_v4(row.address.to_uint() | ~row.mask.to_uint())});
    return out;
}

std::vector<LocalIpv4> local_ipv4(std::span<const Ipv4Row> rows, std::optional<address_v4> outgoing) {
    std::vector<LocalIpv4> pairs = candidates(rows);
    if (outgoing) {
        auto held =
            std::find_if(pairs.begin(), pairs.end(), [&](const LocalIpv4& p) { return p.address == *outgoing; });
        // A swap, so the order behind the front is not kept: rows A, B, C with C outgoing come out
        // as C, B, A.
        if (held != pairs.end())
            std::iter_swap(pairs.begin(), held);
        else
            pairs.insert(pairs.begin(), {*outgoing, address_v4(outgoing->to_uint() | 0xFF)});
    }
    // Runs last, so an outgoing address that is not private is removed again even after it was put
    // in front.
    std::erase_if(pairs, [](const LocalIpv4& p) { return !private_v4(p.address); });
    return pairs;
}

std::vector<LocalIpv4> local_ipv4() { return local_ipv4(address_table(), outgoing_address()); }

bool on_link(std::span<const Ipv4Row> rows, unsigned interface, const address_v4& sender) {
    return std::any_of(rows.begin(), rows.end(), [&](const Ipv4Row& row) {
        std::uint32_t mask = row.mask.to_uint();
        return row.address == sender ||
               (row.interface == interface && (row.address.to_uint() & mask) == (sender.to_uint() & mask));
    });
}

}  // namespace norv_net::net
