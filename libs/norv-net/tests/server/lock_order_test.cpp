/*
 * Checks, in builds with assertions on, that the record of held locks follows the admin and state
 * locks, and that taking them in the wrong order aborts. The admin lock has to come first.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "server/access.hpp"
#include "server/admin/admin.hpp"
#include "server/lock_order.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using LockOrder = test_support::ServerFixture;

#ifndef NDEBUG
constexpr unsigned kAdmins = 1u << static_cast<unsigned>(LockRank::admins);
constexpr unsigned kState = 1u << static_cast<unsigned>(LockRank::state);

// The books follow the admin set's lock, shared or not, and the state lock, as admission takes them.
TEST_F(LockOrder, TheLockOrderBooksFollowTheAdminAndStateLocks) {
    AdminSet admins;
    EXPECT_EQ(lock_order::held(), 0u);
    {
        std::shared_lock read(admins.lock);
        EXPECT_EQ(lock_order::held(), kAdmins);
        Locked held = lock(handle);
        EXPECT_EQ(lock_order::held(), kAdmins | kState);
        // Only taking is ordered: the admin lock may be released while the state lock is still
        // held.
        read.unlock();
        EXPECT_EQ(lock_order::held(), kState);
    }
    EXPECT_EQ(lock_order::held(), 0u);
    {
        std::unique_lock write(admins.lock);
        // The record is read inside the callback, while both locks are held.
        EXPECT_EQ(with_lock(handle, [](ServerState&) { return lock_order::held(); }), kAdmins | kState);
    }
    EXPECT_EQ(lock_order::held(), 0u);
}

TEST_F(LockOrder, TheAdminLockTakenUnderTheStateLockAborts) {
    AdminSet admins;
    // The statement runs in a child process, so its abort leaves this one alive.
    EXPECT_DEATH(
        {
            Locked held = lock(handle);
            std::shared_lock read(admins.lock);
        },
        "against the order admins, state");
}
#endif

}  // namespace
}  // namespace norv_net::server
