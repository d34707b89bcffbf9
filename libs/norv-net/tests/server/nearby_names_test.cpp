/*
 * Checks which stored replies a probe's request selects. A host name or "*" selects the whole set,
 * while a 64-character name or its join code selects one reply. Replies are compared as shared
 * pointers, so a match means the very buffer given to set() comes back.
 */
#include "server/nearby_names.hpp"

#include <gtest/gtest.h>

#include "reach/join_code.hpp"

namespace norv_net::server {
namespace {

std::shared_ptr<const Bytes> reply(std::string_view text) {
    auto view = bytes_of(text);
    return std::make_shared<const Bytes>(view.begin(), view.end());
}

TEST(NearbyNames, WhatAProbeGets) {
    const std::string first = std::string(64, 'a');
    const std::string second = "0123456789abcdef" + std::string(48, 'b');
    auto a = reply("A"), b = reply("B");
    NearbyNames names;
    names.set({{first, a}, {second, b}});
    names.add("203.0.113.5:7788");
    // Adding a name twice must not double the answer: the row for this address still expects a and
    // b once each.
    names.add("203.0.113.5:7788");

    using Replies = std::vector<std::shared_ptr<const Bytes>>;
    struct Case {
        std::string request;
        Replies replies;
    };
    const Case cases[] = {
        {"*", {a, b}},
        {"**", {}},
        {"203.0.113.5:7788", {a, b}},
        {"203.0.113.5:778", {}},
        {std::string(64, 'A'), {a}},
        {meet::join_code(second), {b}},
        {"TAVO 04HM ASW9 NF6Y", {b}},
        {"nobody", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(names.matches(c.request), c.replies);
    }
}

TEST(NearbyNames, AnEmptySetAnswersNobodyWhileTheNamesStay) {
    NearbyNames names;
    names.add("lan-host");
    EXPECT_TRUE(names.matches("*").empty());
    names.set({{std::string(64, 'a'), reply("A")}});
    EXPECT_EQ(names.matches("LAN-HOST").size(), 1u);
    // set() replaces the replies but leaves the added names alone, so "lan-host" answers again as
    // soon as a later set() brings a reply.
    names.set({});
    EXPECT_TRUE(names.matches("*").empty());
    EXPECT_TRUE(names.matches("lan-host").empty());
    names.set({{std::string(64, 'c'), reply("C")}});
    EXPECT_EQ(names.matches("lan-host").size(), 1u);
}

}  // namespace
}  // namespace norv_net::server
