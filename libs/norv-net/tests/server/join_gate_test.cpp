/*
 * Checks how pending joins are limited by origin and in total. An address is first reduced to a
 * class; the gate then admits every join, but marks the oldest permit as displaced when its class
 * would pass 16 or the whole gate 256. Permits give up their place when released or destroyed.
 */
#include "server/join_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norv_net::server {
namespace {

using Kind = PeerClass::Kind;
const auto kNow = std::chrono::steady_clock::time_point(std::chrono::hours(1));

PeerClass class_of(const char* text) { return PeerClass::of(asio::ip::make_address(text)); }

TEST(PeerClass, Origins) {
    struct Case {
        const char* address;
        PeerClass origin;
    };
    const Case cases[] = {
        {"127.0.0.1", {}},
        {"10.0.0.5", {}},
        {"192.168.1.9", {}},
        {"172.16.0.1", {}},
        {"172.31.255.255", {}},
        {"172.32.0.1", {Kind::V4, 0xac200001u}},
        {"127.0.0.2", {Kind::V4, 0x7f000002u}},
        {"203.0.113.7", {Kind::V4, 0xcb007107u}},
        {"::ffff:10.1.2.3", {}},
        {"::ffff:203.0.113.7", {Kind::V4, 0xcb007107u}},
        {"::1", {}},
        {"fc00::1", {}},
        {"fdff:1::2", {}},
        {"fe80::1", {Kind::V6, 0xfe80000000000000u}},
        {"2001:db8:1:2:aaaa::1", {Kind::V6, 0x20010db800010002u}},
        {"2001:db8:1:2:bbbb::9", {Kind::V6, 0x20010db800010002u}},
        {"2001:db8:1:3::1", {Kind::V6, 0x20010db800010003u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(class_of(c.address), c.origin);
    }
}

struct Joins {
    std::shared_ptr<JoinGate> gate = std::make_shared<JoinGate>();
    // Permits stay in order of admission, so the tests name them by index.
    std::vector<JoinPermit> permits;

    // Every join carries the same time, so the oldest is decided by order of admission.
    void join(const std::string& address, int count = 1) {
        for (int i = 0; i < count; ++i)
            permits.push_back(gate->admit(asio::ip::make_address(address), kNow));
    }
    std::vector<std::size_t> displaced() const {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < permits.size(); ++i)
            if (permits[i].displaced()) out.push_back(i);
        return out;
    }
};

TEST(JoinGate, SixteenPerOriginThenTheOldestGoes) {
    Joins j;
    j.join("203.0.113.7", 16);
    j.join("10.0.0.5", 15);
    j.join("192.168.1.9");  // the 16th local one
    EXPECT_TRUE(j.displaced().empty());
    EXPECT_EQ(j.gate->pending(), 32u);

    j.join("203.0.113.7");  // 17th: the first goes
    EXPECT_EQ(j.displaced(), std::vector<std::size_t>{0});
    j.join("127.0.0.1");  // local again: the oldest local one (index 16)
    EXPECT_EQ(j.displaced(), (std::vector<std::size_t>{0, 16}));
    j.join("127.0.0.2", 16);  // an origin of its own
    EXPECT_EQ(j.displaced().size(), 2u);
    // Three origins with 16 each: the two displaced permits no longer count.
    EXPECT_EQ(j.gate->pending(), 48u);
    EXPECT_EQ(j.permits.back().deadline(), kNow + std::chrono::seconds(60));
}

TEST(JoinGate, TwoHundredFiftySixInAll) {
    Joins j;
    // Addresses 0 to 55 come twice and the rest once, which fills the gate without reaching the
    // limit of any origin.
    for (int i = 0; i < 256; ++i)
        j.join("198.51.100." + std::to_string(i % 200) + "", 1);
    // 200 origins: none over 16, so nothing went yet.
    EXPECT_TRUE(j.displaced().empty());
    EXPECT_EQ(j.gate->pending(), 256u);
    // A new origin with no other joins still pushes out the oldest permit of all.
    j.join("2001:db8::1");
    EXPECT_EQ(j.displaced(), std::vector<std::size_t>{0});
    EXPECT_EQ(j.gate->pending(), 256u);
}

TEST(JoinGate, ReleasedOrDroppedPermitsLeave) {
    Joins j;
    j.join("203.0.113.7", 16);
    j.permits[3].release();
    j.permits[3].release();  // twice is nothing more
    { JoinPermit gone = std::move(j.permits[5]); }
    EXPECT_EQ(j.gate->pending(), 14u);
    j.join("203.0.113.7", 2);  // room for both
    EXPECT_TRUE(j.displaced().empty());
    j.join("203.0.113.7");
    EXPECT_EQ(j.displaced(), std::vector<std::size_t>{0});
    // A displaced permit finds nothing of its own to remove.
    j.permits[0].release();
    // Releasing permit 0 must not lower the count, since its place already went to a newer join.
    EXPECT_EQ(j.gate->pending(), 16u);
}

}  // namespace
}  // namespace norv_net::server
