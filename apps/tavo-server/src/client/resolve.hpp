#pragma once

#include <string_view>

#include "result.hpp"
#include "udp_address.hpp"

namespace tavo::client {

// One address for "host:port" (a host alone gets port 30120), looked up with the
// system's resolver: the first IPv4 address, else the first. Blocks.
norv_net::Result<norv_net::UdpAddress> resolve(std::string_view text);

}  // namespace tavo::client
