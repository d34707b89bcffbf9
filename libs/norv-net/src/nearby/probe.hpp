#pragma once

// The LAN probe: asks the servers on this machine and on its networks for
// their entries, or for the one server a request names.

#include <string>
#include <string_view>
#include <vector>

#include "proto/listing.hpp"

namespace norv_net::nearby {

// Sends the probe to every LAN port on loopback at once, and to the broadcast
// addresses of this machine's networks at once for "*", else after 40 ms; then
// gathers replies for up to 300 ms. A server heard both on loopback and on a
// network is kept once, with its loopback address; a server on loopback that
// answers a named request ends the wait at once. Each entry's `join` is the
// address its reply came from. Blocks; never fails.
std::vector<proto::Listed> probe(std::string_view request);

}  // namespace norv_net::nearby
