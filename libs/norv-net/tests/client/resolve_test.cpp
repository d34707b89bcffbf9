#include "client/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norv_net::client {
namespace {

UdpAddress at(const char* ip, std::uint16_t port) { return UdpAddress(asio::ip::make_address(ip), port); }

TEST(Resolve, LooksTheTextUpWithItsPortOr30120) {
    // The fake lookup knows "game.test" and "both.test" (IPv6 first), fails for "broken.test" and finds no
    // address for "empty.test"; it notes what it was asked.
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    Lookup lookup = [&](const std::string& host, std::uint16_t port) -> Result<std::vector<UdpAddress>> {
        asked.emplace_back(host, port);
        if (host == "game.test") return std::vector<UdpAddress>{at("192.0.2.7", port)};
        if (host == "both.test") return std::vector<UdpAddress>{at("2001:db8::1", port), at("192.0.2.8", port)};
        if (host == "v6.test") return std::vector<UdpAddress>{at("2001:db8::2", port), at("2001:db8::3", port)};
        if (host == "empty.test") return std::vector<UdpAddress>{};
        return Err{std::string("Name or service not known")};
    };
    struct Case {
        const char* text;
        const char* host;  // what the lookup is asked; none for a numeric address
        std::uint16_t port;
        const char* address;  // or the error
        bool ok;
    } cases[] = {
        {"game.test", "game.test", 30120, "192.0.2.7", true},
        {"game.test:7000", "game.test", 7000, "192.0.2.7", true},
        {"game.test:+7000", "game.test", 7000, "192.0.2.7", true},
        {"both.test", "both.test", 30120, "192.0.2.8", true},
        {"v6.test:9", "v6.test", 9, "2001:db8::2", true},
        {"127.0.0.1:5000", nullptr, 5000, "127.0.0.1", true},
        {"[::1]:5000", nullptr, 5000, "::1", true},
        {"[::1]", nullptr, 30120, "::1", true},
        // Not a port: the default is appended and the host is looked up as it stands.
        {"game.test:99999", "game.test:99999", 30120, "game.test:99999: Name or service not known", false},
        {"game.test:", "game.test:", 30120, "game.test:: Name or service not known", false},
        {"empty.test", "empty.test", 30120, "empty.test: no address", false},
        {"broken.test:1", "broken.test", 1, "broken.test:1: Name or service not known", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        asked.clear();
        auto got = resolve(c.text, lookup);
        if (c.host) {
            EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint16_t>>{{c.host, c.port}}));
        } else {
            EXPECT_TRUE(asked.empty());
        }
        ASSERT_EQ(got.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*got, at(c.address, c.port));
        } else {
            EXPECT_EQ(got.error(), c.address);
        }
    }
}

TEST(Resolve, TheSystemsLookupFindsLoopback) {
    auto got = resolve("localhost:7000");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->address().is_loopback());
    EXPECT_EQ(got->port(), 7000);
}

}  // namespace
}  // namespace norv_net::client
