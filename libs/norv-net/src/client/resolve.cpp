/*
 * Turns a server text into one UDP address, without a name lookup when the text already holds a
 * numeric address. The text is tried as it stands, then with the default port added, and only then
 * split at its last ':' and handed to the lookup. A failed lookup comes back as the given text
 * followed by the reason, and an empty answer counts as a failure too.
 */
#include "client/resolve.hpp"

#include <netdb.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include <asio/ip/address.hpp>

namespace norv_net::client {

namespace {

// An optional '+' and decimal digits that fit in 16 bits.
std::optional<std::uint16_t> port_of(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// The part after the last ':' is a port and no other ':' comes before it.
bool ends_in_port(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos) return false;
    return port_of(text.substr(colon + 1)).has_value();
}

}  // namespace

std::optional<UdpAddress> socket_address(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    auto port = port_of(text.substr(colon + 1));
    if (!port) return std::nullopt;
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    // IPv6 is taken only in brackets and IPv4 only without them: in "::1:5" the 5 could be the
    // port or the end of the address.
    if (ec || address.is_v6() != bracketed) return std::nullopt;
    return UdpAddress(address, *port);
}

Result<std::vector<UdpAddress>> system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Naming one socket type keeps the list from repeating an address for each type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0) {
        return Err{std::string(::gai_strerror(failed))};
    }
    // Frees the list on every way out, also when the vector throws while growing.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, &::freeaddrinfo);
    std::vector<UdpAddress> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        UdpAddress address;
        std::memcpy(address.data(), a->ai_addr, a->ai_addrlen);
        address.resize(a->ai_addrlen);
        addresses.push_back(address);
    }
    return addresses;
}

Result<UdpAddress> resolve(std::string_view given, const Lookup& lookup) {
    if (auto direct = socket_address(given)) return *direct;
    std::string text(given);
    // A bare "::1" has more than one ':' and so counts as having no port: it becomes "::1:30120",
    // is no socket address for want of brackets, and reaches the lookup as host "::1".
    if (!ends_in_port(text)) text += ":" + std::to_string(kDefaultPort);
    // "[::1]" is a socket address once it has the default port.
    if (auto direct = socket_address(text)) return *direct;
    // The last ':' now always stands before a port.
    std::size_t colon = text.rfind(':');
    auto port = port_of(std::string_view(text).substr(colon + 1));
    auto found = lookup(text.substr(0, colon), *port);
    if (!found) return Err{std::string(given) + ": " + found.error()};
    if (found->empty()) return Err{std::string(given) + ": no address"};
    for (const UdpAddress& address : *found)
        if (address.address().is_v4()) return address;
    return found->front();
}

}  // namespace norv_net::client
