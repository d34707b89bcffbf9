#pragma once

// Forwarding of state datagrams to the players near their source.

#include <cstdint>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "server/outbox.hpp"
#include "proto/datagram.hpp"

namespace norv_net::server::relay {

// One receiver of a forwarded pose or state, as the recipient lists name them. The outbox is not owned: a list is
// made under the state lock, and whoever pushes into it after the lock is let go holds its owner (the zone's
// receivers below). A shared handle per receiver would cost each recipient decision an atomic count on a line
// that every other sender to that receiver writes too.
struct Receiver {
    outbox::Sink* outbox = nullptr;
    bool compact = false;  // the game takes the compact form of this kind
};

// Every player of a zone that has an outbox, in number order: what a keyframe
// goes to. Built once and shared by every keyframe until the zone changes; it
// owns the outboxes, so holding it keeps alive any receiver of the zone.
struct ZoneReceivers {
    std::vector<std::uint32_t> numbers;
    std::vector<Receiver> receivers;
    std::vector<std::shared_ptr<outbox::Sink>> outboxes;  // what receivers point to
};
// A keyframe's receivers: the zone's, less the one at `except` (the sender).
struct WholeZone {
    std::shared_ptr<const ZoneReceivers> zone;
    std::size_t except = std::numeric_limits<std::size_t>::max();
};

// Pushes the datagram into the outbox of every receiver but the one at `except`, the compact form to those that
// take it when there is one. Each push first names a receiver a few places ahead, so that a fan-out into a big
// zone waits for several outboxes' memory at once rather than for each in turn.
void push_each(std::span<const Receiver> receivers, const outbox::OutKey& key, const outbox::Payload& full,
               const outbox::Payload& compact, std::size_t except = std::numeric_limits<std::size_t>::max());

enum class StateKind : std::uint32_t { Player = 0, Object = 1 };

// Puts the state into every receiver's outbox under the key (kind, id): encoded
// once, compressed at most once, the bytes shared by every entry. The receiver
// at `except` is left out. Called without the state lock.
void forward_state(std::span<const Receiver> receivers, std::uint32_t id, const proto::StateFields& state,
                   StateKind kind, std::size_t except = std::numeric_limits<std::size_t>::max());

}  // namespace norv_net::server::relay
