#include "server/lock_order.hpp"

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>
#endif

namespace norv_net::server::lock_order {

#ifndef NDEBUG

namespace {

thread_local unsigned held_here = 0;

unsigned bit(LockRank rank) { return 1u << static_cast<unsigned>(rank); }

}  // namespace

void taking(LockRank rank) {
    // Any bit at or above the rank's own is a lock that must come after it.
    if (held_here >= bit(rank)) {
        std::fprintf(stderr, "server locks: lock %u taken while holding %#x, against the order admins, state\n",
                     static_cast<unsigned>(rank), held_here);
        std::abort();
    }
    held_here |= bit(rank);
}

void released(LockRank rank) { held_here &= ~bit(rank); }

unsigned held() { return held_here; }

#endif

}  // namespace norv_net::server::lock_order
