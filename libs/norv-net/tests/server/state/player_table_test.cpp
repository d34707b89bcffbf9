#include "server/state/player_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace norv_net::server {
namespace {

// The roster as (number, the record's own address in the table) pairs.
std::vector<std::uint32_t> roster_numbers(PlayerTable& table) {
    std::vector<std::uint32_t> out;
    for (const PlayerTable::Entry& e : table.roster()) {
        EXPECT_EQ(e.player, &table.at(e.number)) << e.number;
        out.push_back(e.number);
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
    table.refresh(5);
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
    copy.refresh(2);
    EXPECT_EQ(table.roster()[0].fields.zone, 4u);

    PlayerTable moved = std::move(copy);
    EXPECT_EQ(roster_numbers(moved), (Numbers{2, 9}));
    EXPECT_EQ(moved.roster()[0].fields.zone, 5u);
    table = moved;
    EXPECT_EQ(roster_numbers(table), (Numbers{2, 9}));
    EXPECT_EQ(table.roster()[0].fields.zone, 5u);
}

TEST(PlayerTable, RosterCopiesTheFieldsAsOfTheLastRefresh) {
    PlayerTable table;
    Player& p = table[4];
    p.pos = proto::Vec3{1, 2, 3};  // set before the roster is read: taken in with the player
    p.car = 12;
    EXPECT_EQ(table.roster()[0].fields.pos, p.pos);
    EXPECT_EQ(table.roster()[0].fields.car, p.car);
    p.pos = proto::Vec3{4, 5, 6};
    p.seated_at = Instant(std::chrono::seconds(9));
    table.refresh(4);
    table.refresh(5);  // not in the table: nothing
    EXPECT_EQ(table.roster()[0].fields, static_cast<const RosterFields&>(p));
}

TEST(PlayerTableDeathTest, AChangeWithoutARefreshStopsADebugBuild) {
    PlayerTable table;
    table[3].zone = 1;
    (void)table.roster();
    table.at(3).zone = 2;
    EXPECT_DEBUG_DEATH((void)table.roster(), "player 3's roster fields changed without a refresh");
}

}  // namespace
}  // namespace norv_net::server
