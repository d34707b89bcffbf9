#include "reach/portmap.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace norv_net::portmap {
namespace {

// 192.0.2.1 is a documentation address no machine here owns: its bind fails
// and only the loopback socket is left, so nothing is ever sent from it.
TEST(PlayerPorts, OnlyAddressesThisMachineOwns) {
    asio::io_context io;
    auto loopback = asio::ip::make_address_v4("127.0.0.1");
    auto foreign = asio::ip::make_address_v4("192.0.2.1");
    auto ports = player_ports(io.get_executor(), {foreign, loopback, foreign});
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].address, loopback);
    EXPECT_EQ(ports[0].socket.local_endpoint().address(), loopback);
    EXPECT_NE(ports[0].socket.local_endpoint().port(), 0);
    EXPECT_TRUE(ports[0].socket.non_blocking());
    EXPECT_TRUE(player_ports(io.get_executor(), {}).empty());
}

}  // namespace
}  // namespace norv_net::portmap
