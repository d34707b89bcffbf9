#pragma once

// The datagrams a joined game sends, taken one at a time between its stream
// messages: what they say is recorded in the server state, and they are
// forwarded to the players who need them.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "server/handle.hpp"
#include "server/relay/forward.hpp"
#include "server/session/joined.hpp"
#include "server/session/rate_bucket.hpp"

namespace norv_net::server::session {

// Every datagram of a player spends one of these before the state lock is
// looked at, so that no game can keep the lock busy with forwarding passes.
class DatagramBudget {
public:
    static constexpr double kPerSecond = 3000;  // all kinds together, refilled continuously; also the burst

    explicit DatagramBudget(Instant now) : last_(now) {}
    bool take(Instant now);

private:
    Instant last_;
    double tokens_ = kPerSecond;
};

// What the datagram side of one session keeps from one datagram to the next.
struct DatagramSide {
    explicit DatagramSide(Instant now) : thing_motion(buckets::thing_motion, now), budget(now) {}

    RateBucket thing_motion;
    DatagramBudget budget;
    // Dropped by the budget and not yet counted in the state: counted by the
    // next datagram that takes the lock.
    std::uint64_t over_budget = 0;
    // When the last datagram came, and the last player state: a game whose
    // datagrams went on long after its states stopped had hung.
    std::optional<Instant> last_datagram;
    std::optional<Instant> last_state;
    // The recipients of one datagram; kept to spare an allocation per datagram.
    std::vector<relay::Receiver> receivers;
    std::shared_ptr<const relay::ZoneReceivers> held;  // owns the receivers' outboxes
    relay::WholeZone whole_zone;
};

// One datagram from the player's game.
void take_datagram(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView datagram);

}  // namespace norv_net::server::session
