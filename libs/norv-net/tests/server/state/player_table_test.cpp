#include "server/state/player_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace norv_net::server {
namespace {

// The roster as (number, the record's own address in the table) pairs.
std::vector<std::uint32_t> roster_numbers(PlayerTable& table) {
    std::vector<std::uint32_t> out;
    for (const auto& [number, p] : table.roster()) {
        EXPECT_EQ(p, &table.at(number)) << number;
        out.push_back(number);
    }
    return out;
}

using Numbers = std::vector<std::uint32_t>;

TEST(PlayerTable, RosterFollowsEveryWayInAndOut) {
    PlayerTable table;
    EXPECT_EQ(roster_numbers(table), Numbers{});
    table[7];
    table.emplace(3, Player{});
    table.try_emplace(5);
    EXPECT_EQ(roster_numbers(table), (Numbers{3, 5, 7}));
    table[5].zone = 2;  // already in: nothing added
    EXPECT_FALSE(table.emplace(3, Player{}).second);
    EXPECT_EQ(roster_numbers(table), (Numbers{3, 5, 7}));
    table.erase(5);
    table.erase(table.find(3));
    table[1];
    EXPECT_EQ(roster_numbers(table), (Numbers{1, 7}));
    table.clear();
    EXPECT_EQ(roster_numbers(table), Numbers{});
}

TEST(PlayerTable, CopiesAndMovesListTheirOwnRecords) {
    PlayerTable table;
    table[2].zone = 4;
    table[9];
    (void)table.roster();
    PlayerTable copy = table;
    EXPECT_EQ(roster_numbers(copy), (Numbers{2, 9}));
    copy.at(2).zone = 5;
    EXPECT_EQ(table.roster()[0].player->zone, 4u);

    PlayerTable moved = std::move(copy);
    EXPECT_EQ(roster_numbers(moved), (Numbers{2, 9}));
    EXPECT_EQ(moved.roster()[0].player->zone, 5u);
    table = moved;
    EXPECT_EQ(roster_numbers(table), (Numbers{2, 9}));
    EXPECT_EQ(table.roster()[0].player->zone, 5u);
}

}  // namespace
}  // namespace norv_net::server
