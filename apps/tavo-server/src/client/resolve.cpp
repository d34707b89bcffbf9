/*
 * Resolves a "host:port" text to a single UDP address. The text is first completed with a default
 * port, then split at its last colon, and the port is checked here so that a bad one gets its own
 * message instead of the resolver's. The system lookup then returns a linked list, from which one
 * entry is copied into the result before the list is freed.
 */
#include "client/resolve.hpp"

#include <netdb.h>

#include <charconv>
#include <memory>
#include <string>

#include "asio/ip/address.hpp"

namespace tavo::client {

using norv_net::Err;
using norv_net::Result;
using norv_net::UdpAddress;

namespace {

// A bracketed IPv6 host has colons of its own, so for "[::1]" only "]:" counts as the start of a
// port.
bool has_port(std::string_view text) {
    if (text.starts_with('[')) return text.find("]:") != std::string_view::npos;
    return text.find(':') != std::string_view::npos;
}

}  // namespace

Result<UdpAddress> resolve(std::string_view given) {
    std::string text(given);
    if (!has_port(text)) text += ":30120";
    std::size_t colon = text.rfind(':');
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    std::uint16_t number = 0;
    // The parsed number only serves as a check: 65536, "80x" and an empty port are all refused,
    // while the lookup gets the port as text.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
        return Err{std::string(given) + ": invalid port value"};
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int failed = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failed != 0) {
        return Err{std::string(given) + ": " + ::gai_strerror(failed)};
    }
    // Frees the list on each return below, so the address has to be copied out before the function
    // ends.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, &::freeaddrinfo);
    const addrinfo* chosen = nullptr;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        // Remembers the first usable entry but keeps looking, since a later IPv4 entry replaces it
        // and ends the search.
        if (!chosen) chosen = a;
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    }
    if (!chosen) return Err{std::string(given) + ": no address"};
    UdpAddress address;
    std::memcpy(address.data(), chosen->ai_addr, chosen->ai_addrlen);
    address.resize(chosen->ai_addrlen);
    return address;
}

}  // namespace tavo::client
