#include "server/session/datagrams.hpp"

#include "proto/datagram.hpp"

namespace norv_net::server::session {

// For now a datagram only tells the hang note that the game still sends, and
// whether it still sends its own state; nothing is forwarded.
void take_datagram(const ServerHandle& handle, const JoinedPlayer&, DatagramSide& side, ByteView datagram) {
    const Instant now = handle.clock().now();
    side.last_datagram = now;
    auto sample = proto::StateSample::decode(datagram);
    if (sample && std::holds_alternative<proto::StateSample::Player>(sample->value)) side.last_state = now;
}

}  // namespace norv_net::server::session
