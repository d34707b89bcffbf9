#pragma once

// Puts the program's controller into an ngtcp2 connection in place of the library's own.

#include <memory>

#include "congestion/controller.hpp"

struct ngtcp2_conn;

namespace norv_net::congestion {

// Owns the controller ngtcp2 calls: it must outlive the connection.
class Installed;
struct DropInstalled {
    void operator()(Installed* installed) const;
};
using Installation = std::unique_ptr<Installed, DropInstalled>;

// Right after the connection is made. Nothing for the stock kinds, which ngtcp2 runs itself.
Installation install(ngtcp2_conn* conn, const Factory& factory, Instant now);

}  // namespace norv_net::congestion
