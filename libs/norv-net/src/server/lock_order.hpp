#pragma once

// The game server's locks and the one order in which a thread may take them:
// the admin set's (shared or not) before the state's, as admission takes them
// to test a join against the admins and the state in one go. Debug builds
// check it on every thread; release builds keep no books.

#include <cstdint>

namespace norv_net::server {

enum class LockRank : std::uint8_t { admins = 1, state = 2 };

namespace lock_order {

#ifndef NDEBUG
// Notes that this thread takes a lock of the rank; aborts when it already
// holds one of that rank or a later one.
void taking(LockRank rank);
void released(LockRank rank);
// The ranks this thread holds, one bit each (1 << rank).
unsigned held();
#else
inline void taking(LockRank) {}
inline void released(LockRank) {}
inline unsigned held() { return 0; }
#endif

}  // namespace lock_order

}  // namespace norv_net::server
