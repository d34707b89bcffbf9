#include "reach/portmap.hpp"

namespace norv_net::portmap {

std::vector<udp_transport::Bound> player_ports(const asio::any_io_executor& executor,
                                               const std::vector<asio::ip::address_v4>& addresses) {
    std::vector<udp_transport::Bound> out;
    for (const auto& address : addresses)
        if (auto bound = udp_transport::bind_nonblocking(executor, address)) out.push_back(std::move(*bound));
    return out;
}

}  // namespace norv_net::portmap
