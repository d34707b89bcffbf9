#pragma once

#include <asio/ip/udp.hpp>

namespace norv_net {

// The one name for a UDP address (IP address and port) in every layer.
using UdpAddress = asio::ip::udp::endpoint;

}  // namespace norv_net
