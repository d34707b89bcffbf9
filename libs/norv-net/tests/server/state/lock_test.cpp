/*
 * Checks that with_lock catches an exception from its section: the caller gets 0, the state is
 * marked poisoned and one line is logged, while the change made before the throw stays.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/access.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using StateLock = test_support::ServerFixture;

TEST_F(StateLock, AFailedLockedSectionLeavesTheStateUsable) {
    add_player(1, 2);
    int got = with_lock(handle, [](ServerState& s) -> int {
        s.players.at(1).zone = 9;
        throw std::runtime_error("boom");
    });
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(poisoned(handle));
    EXPECT_EQ(with_lock(handle, [](ServerState& s) { return s.zone_of(1); }), 9u);
    EXPECT_EQ(lines.all().size(), 1u);
}

}  // namespace
}  // namespace norv_net::server
