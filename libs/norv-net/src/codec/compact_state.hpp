#pragma once

// Compact forms of the state datagrams for the games that take them: kind 0x82
// for a player's state (kind 1), 0x83 for an object's (kind 3). Fields at their
// default value cost no bytes; a mask says which ones travel.

#include <optional>

#include "base/bytes.hpp"

namespace norv_net::compact_state {

// Nothing for anything but a kind 1 or 3 state of 95 to 256 bytes that decodes,
// and nothing when the compact form would be longer than expand takes: the
// caller then sends the full form to everybody.
std::optional<Bytes> compress(ByteView datagram);

// Gives back, byte for byte, the datagram compress was given; nothing unless
// the result decodes as a state.
std::optional<Bytes> expand(ByteView datagram);

}  // namespace norv_net::compact_state
