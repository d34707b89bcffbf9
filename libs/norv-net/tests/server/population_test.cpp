/*
 * Checks two functions that decide who follows whom in a zone, using tables of inputs and expected
 * maps. vehicle_links pairs passengers with drivers, and elect_leaders takes links of that same
 * shape along with positions and the previous assignment. No fixture or clock is needed, since the
 * results depend on the arguments alone.
 */
#include "server/population.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norv_net::server::population {
namespace {

using Previous = std::map<std::uint32_t, std::optional<PopulationSent>>;
using Links = std::map<std::uint32_t, std::uint32_t>;

TEST(ElectLeaders, Table) {
    struct Case {
        const char* name;
        Positioned zone;
        Previous previous;
        Links links;
        Assignment expected;
    };
    auto at = [](float x) { return proto::Vec3{x, 0, 0}; };
    // Builds a previous assignment in which the player followed l.
    auto follows = [](std::uint32_t l) { return std::optional<PopulationSent>(PopulationSent{l, 0}); };
    // Players are settled in order of number, which is why 5 cannot keep 7. A new follower is
    // taken at 399 m but not at 401 m, while an existing one is kept up to 500 m: with 3 at 850
    // and 4 at 350 the gap is exactly 500, and at 851 player 4 goes to 1 instead, 350 m away.
    // Results are one level deep, so passenger 4 of driver 3 gets 3's leader, 1. Comparisons with
    // NaN are false, so such a player leads alone.
    const Case cases[] = {
        {"399 m: the higher number follows", {{1, at(0)}, {2, at(399)}}, {}, {}, {{1, {}}, {2, 1}}},
        {"401 m: both lead", {{1, at(0)}, {2, at(401)}}, {}, {}, {{1, {}}, {2, {}}}},
        {"sticky at 500 m although another leader is nearer",
         {{1, at(0)}, {3, at(850)}, {4, at(350)}}, {{4, follows(3)}}, {}, {{1, {}}, {3, {}}, {4, 3}}},
        {"501 m: placed anew", {{1, at(0)}, {3, at(851)}, {4, at(350)}}, {{4, follows(3)}}, {}, {{1, {}}, {3, {}}, {4, 1}}},
        {"5 cannot keep 7, who is not yet elected", {{5, at(0)}, {7, at(300)}}, {{5, follows(7)}}, {},
         {{5, {}}, {7, 5}}},
        {"a follower of a leader who now follows is placed anew", {{1, at(0)}, {2, at(300)}, {3, at(600)}},
         {{3, follows(2)}}, {}, {{1, {}}, {2, 1}, {3, {}}}},
        {"a passenger follows its driver at any distance", {{1, at(0)}, {2, at(5000)}}, {}, {{2, 1}},
         {{1, {}}, {2, 1}}},
        {"a passenger follows its driver's leader", {{1, at(0)}, {3, at(100)}, {4, at(9000)}}, {}, {{4, 3}},
         {{1, {}}, {3, 1}, {4, 1}}},
        {"a link out of the zone is no link", {{1, at(0)}, {2, at(5000)}}, {}, {{2, 9}}, {{1, {}}, {2, {}}}},
        {"not a number is never near", {{1, at(0)}, {2, at(NAN)}}, {}, {}, {{1, {}}, {2, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(elect_leaders(c.zone, c.previous, c.links), c.expected);
    }
}

TEST(VehicleLinks, Table) {
    // The vehicle defaults to 7, so entries share one unless a case says otherwise.
    auto entry = [](std::uint32_t n, float x, bool driver, std::int8_t seat, std::optional<std::uint32_t> car,
                    std::uint64_t vehicle = 7) { return VehicleEntry{vehicle, n, {x, 0, 0}, driver, seat, car}; };
    struct Case {
        const char* name;
        std::vector<VehicleEntry> entries;
        Links expected;
    };
    // An equal car number wins over distance: passenger 2 takes driver 3 at 300 m with car 10, not
    // driver 1 at 1 m with car 11. Without car numbers the nearest driver of the same vehicle is
    // taken, 20 m before 30 m, and 40 m still links while 41 m does not.
    const Case cases[] = {
        {"the same car at any distance", {entry(1, 0, true, -1, 10), entry(2, 500, false, 0, 10)}, {{2, 1}}},
        {"the car match before a nearer driver",
         {entry(1, 0, true, -1, 11), entry(2, 1, false, 0, 10), entry(3, 300, true, -1, 10)}, {{2, 3}}},
        {"the nearest driver within 40 m", {entry(1, 30, true, -1, {}), entry(2, 0, false, 1, {}), entry(3, 20, true, -1, {})},
         {{2, 3}}},
        {"40 m", {entry(1, 40, true, -1, {}), entry(2, 0, false, 0, {})}, {{2, 1}}},
        {"41 m", {entry(1, 41, true, -1, {}), entry(2, 0, false, 0, {})}, {}},
        {"another vehicle", {entry(1, 1, true, -1, {}, 8), entry(2, 0, false, 0, {})}, {}},
        {"a seat below 0 is no passenger", {entry(1, 1, true, -1, {}), entry(2, 0, false, -1, {})}, {}},
        {"a driver is no passenger", {entry(1, 1, true, -1, {}), entry(2, 0, true, 0, {})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vehicle_links(c.entries), c.expected);
    }
}

}  // namespace
}  // namespace norv_net::server::population
