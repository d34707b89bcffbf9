#pragma once

// The local sockets the port mapper searches from.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>
#include <vector>

#include "net/udp_transport.hpp"

namespace norv_net::portmap {

// One non-blocking socket on port 0 for each address, in order; an address
// this machine no longer owns is left out.
std::vector<udp_transport::Bound> player_ports(const asio::any_io_executor& executor,
                                               const std::vector<asio::ip::address_v4>& addresses);

}  // namespace norv_net::portmap
