#pragma once

// What the session loop does to the world with each message and datagram from the server, apart from the network:
// the rules alone, so they run on a world without a connection.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "client/events.hpp"
#include "client/world.hpp"
#include "proto/server_msg.hpp"

namespace norv_net::client {

// The welcome's mod bits the client takes: bit 3 compact poses (kind 0x81), bit 4 compact states (0x82, 0x83).
inline constexpr std::uint32_t kModBits = 24;

struct DatagramForms {
    bool compact_poses = false;
    bool compact_states = false;

    static DatagramForms of(std::uint32_t mod_bits) { return {(mod_bits & 8) != 0, (mod_bits & 16) != 0}; }
};

// A message of the joined session other than ping, pong and the join's own messages (which the loop answers
// itself): its change to the world, and the event to report, if any.
std::optional<ClientEvent> apply_message(ClientWorld& world, const proto::ServerMsg& msg, Instant now);

// One datagram, tested in a fixed order; what passes no test is dropped. `micros` is the session's clock, which
// a kind-2 echo is measured against.
void apply_datagram(ClientWorld& world, ByteView datagram, DatagramForms forms, std::uint64_t micros, Instant now);

}  // namespace norv_net::client
