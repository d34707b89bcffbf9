#pragma once

// Forwarding of state datagrams to the players near their source.

#include <cstdint>
#include <memory>
#include <span>

#include "outbox.hpp"
#include "proto/datagram.hpp"

namespace norv_net::server::relay {

// One receiver of a forwarded pose or state, as the recipient lists name them.
struct Receiver {
    std::shared_ptr<outbox::Sink> outbox;
    bool compact = false;  // the game takes the compact form of this kind
};

enum class StateKind : std::uint32_t { Player = 0, Object = 1 };

// Puts the state into every receiver's outbox under the key (kind, id): encoded
// once, compressed at most once, the bytes shared by every entry. Called
// without the state lock.
void forward_state(std::span<const Receiver> receivers, std::uint32_t id, const proto::StateFields& state,
                   StateKind kind);

}  // namespace norv_net::server::relay
