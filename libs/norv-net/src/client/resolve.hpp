#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/udp_address.hpp"

namespace norv_net::client {

inline constexpr std::uint16_t kDefaultPort = 30120;

// The system's name lookup of a host and a port: its addresses in its order, or its error text.
using Lookup = std::function<Result<std::vector<UdpAddress>>(const std::string& host, std::uint16_t port)>;
Result<std::vector<UdpAddress>> system_lookup(const std::string& host, std::uint16_t port);

// "1.2.3.4:5" or "[::1]:5", written with a numeric address; nothing for any other text.
std::optional<UdpAddress> socket_address(std::string_view text);

// One address for a server text typed by a user ("host:port"; a host alone gets port 30120): the first IPv4
// address the lookup gives, else the first. Blocks while the lookup runs.
Result<UdpAddress> resolve(std::string_view text, const Lookup& lookup = system_lookup);

}  // namespace norv_net::client
