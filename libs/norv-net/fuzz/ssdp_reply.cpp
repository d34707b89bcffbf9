// The search reply reader: no datagram may crash it, and a location it takes
// is an "http://" address on the sender itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reach/portmap.hpp"

using namespace norv_net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto sender = asio::ip::make_address("192.168.1.1");
    std::string_view reply(reinterpret_cast<const char*>(data), size);
    auto location = portmap::reply_location(reply, sender);
    if (!location) return 0;
    if (!location->starts_with("http://") || portmap::parse_url(*location) != sender) std::abort();
    (void)portmap::gateway_from(reply, *location, asio::ip::make_address_v4("192.168.1.20"));
    return 0;
}
