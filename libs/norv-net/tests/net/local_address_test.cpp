/*
 * Checks which peer addresses count as local, and what is derived from a table of address, mask
 * and interface rows: the list of private addresses with their broadcast addresses, and whether a
 * sender is on the arriving interface's network. Hand-written rows keep those results independent
 * of the machine. The last test reads the real table and asserts just what a machine with a
 * loopback interface can promise.
 */
#include "net/local_address.hpp"

#include <gtest/gtest.h>

namespace norv_net::net {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;

TEST(LocalAddress, WhichSendersAreLocal) {
    struct Case {
        const char* address;
        bool local;
    };
    const Case cases[] = {
        {"10.0.0.5", true},
        {"127.0.0.1", true},
        {"127.200.1.1", true},
        {"169.254.3.4", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"192.168.1.7", true},
        {"192.169.0.1", false},
        {"203.0.113.9", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"::1", true},
        {"::ffff:10.0.0.5", true},
        {"::ffff:203.0.113.9", false},
        {"fe80::1", false},
        {"fd00::1", false},
        {"::", false},
        {"2001:db8::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_local_addr(make_address(c.address)), c.local);
    }
    EXPECT_TRUE(is_loopback(make_address("::ffff:127.0.0.1")));
    EXPECT_FALSE(is_loopback(make_address("10.0.0.1")));
}

Ipv4Row row(const char* address, const char* mask, unsigned interface = 2) {
    return {make_address_v4(address), make_address_v4(mask), interface};
}

TEST(LocalAddress, TheLocalIpv4List) {
    // The loopback and the public row must drop out of every list below, leaving two rows with
    // different masks.
    const std::vector<Ipv4Row> table = {row("127.0.0.1", "255.0.0.0", 1), row("203.0.113.5", "255.255.255.0"),
                                        row("192.168.1.20", "255.255.255.0"), row("10.1.2.3", "255.255.0.0")};
    using L = LocalIpv4;
    struct Case {
        std::string name;
        std::vector<Ipv4Row> rows;
        std::optional<asio::ip::address_v4> outgoing;
        std::vector<L> list;
    };
    const Case cases[] = {
        {"private rows in table order",
         table,
         std::nullopt,
         {{make_address_v4("192.168.1.20"), make_address_v4("192.168.1.255")},
          {make_address_v4("10.1.2.3"), make_address_v4("10.1.255.255")}}},
        {"the outgoing row changes places with the first",
         table,
         make_address_v4("10.1.2.3"),
         {{make_address_v4("10.1.2.3"), make_address_v4("10.1.255.255")},
          {make_address_v4("192.168.1.20"), make_address_v4("192.168.1.255")}}},
        {"an outgoing address missing from the table goes first",
         table,
         make_address_v4("172.20.0.9"),
         {{make_address_v4("172.20.0.9"), make_address_v4("172.20.0.255")},
          {make_address_v4("192.168.1.20"), make_address_v4("192.168.1.255")},
          {make_address_v4("10.1.2.3"), make_address_v4("10.1.255.255")}}},
        {"public addresses only", {row("203.0.113.5", "255.255.255.0")}, make_address_v4("203.0.113.5"), {}},
        {"no table", {}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local_ipv4(c.rows, c.outgoing), c.list);
    }

    // The cap counts rows, so even a hundred equal ones stop at kRows.
    std::vector<Ipv4Row> many(100, row("10.0.0.1", "255.255.255.0"));
    EXPECT_EQ(candidates(many).size(), kRows);
}

TEST(LocalAddress, OnLinkIsTheArrivingInterfacesNetwork) {
    const std::vector<Ipv4Row> rows = {row("192.168.77.1", "255.255.255.0", 3), row("10.0.0.1", "255.0.0.0", 4)};
    EXPECT_TRUE(on_link(rows, 3, make_address_v4("192.168.77.2")));
    EXPECT_FALSE(on_link(rows, 3, make_address_v4("10.9.9.9")));
    EXPECT_TRUE(on_link(rows, 4, make_address_v4("10.9.9.9")));
    EXPECT_FALSE(on_link(rows, 5, make_address_v4("192.168.77.2")));
    EXPECT_TRUE(on_link(rows, 1, make_address_v4("192.168.77.1")));
}

TEST(LocalAddress, ThisMachinesTableReads) {
    // Loopback is always there; its list entries, if any, are private.
    auto table = address_table();
    EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                            [](const Ipv4Row& r) { return r.address == asio::ip::address_v4::loopback(); }));
    for (const LocalIpv4& l : local_ipv4())
        EXPECT_TRUE(is_local_addr(asio::ip::address(l.address)));
}

}  // namespace
}  // namespace norv_net::net
