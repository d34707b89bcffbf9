#pragma once

// The datagrams a joined game sends, taken one at a time between its stream
// messages.

#include <optional>

#include "bytes.hpp"
#include "server/handle.hpp"
#include "server/session/joined.hpp"
#include "server/session/rate_bucket.hpp"

namespace norv_net::server::session {

// What the datagram side of one session keeps from one datagram to the next.
struct DatagramSide {
    explicit DatagramSide(Instant now) : thing_motion(buckets::thing_motion, now) {}

    RateBucket thing_motion;
    // When the last datagram came, and the last player state: a game whose
    // datagrams went on long after its states stopped had hung.
    std::optional<Instant> last_datagram;
    std::optional<Instant> last_state;
};

// One datagram from the player's game.
void take_datagram(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView datagram);

}  // namespace norv_net::server::session
