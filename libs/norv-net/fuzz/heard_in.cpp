// Datagrams from anyone on the network reach the demultiplexer before QUIC
// sees them: whatever they hold, reading them must stay inside their bytes,
// and only a knock or a STUN Binding Success Response may become an event.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using norv_net::socket::Heard;
    norv_net::ByteView datagram(reinterpret_cast<const std::byte*>(data), size);
    asio::ip::udp::endpoint from(asio::ip::address_v4::loopback(), 30120);
    auto heard = norv_net::socket::heard_in(datagram, from);
    if (!heard) return 0;
    if (size < 11 || data[0] >= 0x40) std::abort();
    if (std::holds_alternative<Heard::Mapped>(heard->what) && (size < 24 || data[0] != 1 || data[1] != 1)) {
        std::abort();
    }
    return 0;
}
