#pragma once

// The datagrams a joined game sends, in the order it sent them between its
// stream messages: what they say is recorded in the server state under the
// lock, and they are forwarded to the players who need them after it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "proto/datagram.hpp"
#include "proto/records.hpp"
#include "server/handle.hpp"
#include "server/relay/forward.hpp"
#include "server/relay/recipients.hpp"
#include "server/session/joined.hpp"
#include "server/session/rate_bucket.hpp"
#include "server/state/server_state.hpp"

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

struct DatagramSide;

// What one datagram asks, read before the state lock, and what its decision
// under the lock leaves for after it is let go. Kept from one datagram to the
// next to spare allocations.
class Pending {
public:
    // Reads the datagram taken at `now`; false when it asks nothing of the
    // state (dropped, or answered at once).
    bool read(const JoinedPlayer& who, DatagramSide& side, ByteView datagram, Instant now);
    // Under the lock, in the order the datagrams came.
    void decide(ServerState& s, const JoinedPlayer& who, DatagramSide& side, Instant now);
    // After the lock, whether decided or not; ready for the next datagram afterwards.
    void deliver(const JoinedPlayer& who);

    struct Listener {
        ConnectionHandle connection;
        bool wideband = false;
    };

private:
    std::uint8_t kind_ = 0;  // 0: nothing read
    bool decided_ = false;
    Bytes bytes_;
    proto::StateFields state_;
    proto::MarkDatagram mark_;
    proto::ThingMotion motion_;
    std::uint32_t subject_ = 0;  // a payload's object
    // What the decision left.
    std::vector<relay::Receiver> receivers_;
    std::shared_ptr<const relay::ZoneReceivers> held_;  // owns the receivers' outboxes
    relay::WholeZone whole_zone_;
    std::vector<Listener> listeners_;
    std::optional<relay::MarkTargets> marked_;
    std::optional<DatagramFanout> fanout_;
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
    Pending pending;  // for take_datagram
};

// One datagram from the player's game, decided with the lock taken, waiting for it when it is held.
void take_datagram(const ServerHandle& handle, const JoinedPlayer& who, DatagramSide& side, ByteView datagram);

}  // namespace norv_net::server::session
