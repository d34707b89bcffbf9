#pragma once

// Who receives a forwarded pose, state or mark right now. Each runs under the
// state lock, looks at the players of the sender's zone that the datagram can
// reach, in number order, and appends the recipients to `out`, which the
// caller reuses between datagrams. The receivers' outboxes are named, not
// owned: a caller that pushes once the lock is let go holds the sender's
// zone's receivers (zone_receivers), taken under the same lock.

#include <cstdint>
#include <optional>
#include <vector>

#include "proto/datagram.hpp"
#include "server/relay/forward.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::server::relay {

// Source kinds: a player (its own pose or state) or an object the sender owns.
enum class Source : std::uint32_t { Player = 0, Object = 1 };

// The player a datagram came from, as the caller found its record: the
// sender's lookups are made once per datagram.
struct Sender {
    std::uint32_t number = 0;
    std::uint32_t zone = 0;
};

void pose_targets(ServerState& state, Source kind, std::uint32_t id, const proto::Vec3& from, Sender sender,
                  Instant now, std::vector<Receiver>& out);

// A player's own state, `record` being the sender's: its keyframe (once a
// second) and whether it changed are worked out here.
// A keyframe that goes to the whole zone is given as `whole_zone` when the
// caller takes it so (and `out` stays empty), else appended to `out`.
void player_state_targets(ServerState& state, Player& record, std::uint32_t sender, const proto::StateFields& sample,
                          Instant now, std::vector<Receiver>& out, WholeZone* whole_zone = nullptr);

void state_targets(ServerState& state, Source kind, std::uint32_t id, const proto::Vec3& from, Sender sender,
                   bool changed, bool keyframe, Instant now, std::vector<Receiver>& out,
                   WholeZone* whole_zone = nullptr);

// Every player of the zone with an outbox; the same list until the zone changes. Lock held.
const std::shared_ptr<const ZoneReceivers>& zone_receivers(ServerState& state, std::uint32_t zone);

// Where a mark goes: the subject it is rebuilt with and the connections.
struct MarkTargets {
    Source kind = Source::Player;  // a driver's mark, or a mark about a vehicle
    std::uint32_t id = 0;
    std::uint32_t owner_epoch = 0;
    std::vector<ConnectionHandle> to;
};
std::optional<MarkTargets> mark_targets(ServerState& state, std::uint32_t sender, const ConnectionHandle& connection,
                                        std::uint8_t sub_kind, std::uint32_t value, Instant now);

}  // namespace norv_net::server::relay
