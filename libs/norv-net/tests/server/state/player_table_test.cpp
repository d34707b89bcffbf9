#include "server/state/player_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <tuple>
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

// What a table answers, by number: compared between a table kept up through
// joins and leaves and one built from the same records at once.
struct Answers {
    std::vector<std::uint32_t> numbers;
    std::vector<RosterFields> fields;
    std::vector<std::vector<std::uint32_t>> zones, unplaced, near, seated;
    std::optional<std::uint32_t> oldest_relay;
    bool operator==(const Answers&) const = default;
};

Answers answers_of(PlayerTable& table) {
    Answers a;
    auto roster = table.roster();
    for (const PlayerTable::Entry& e : roster) {
        a.numbers.push_back(e.number);
        a.fields.push_back(e.fields);
    }
    auto by_number = [&](std::span<const std::uint32_t> positions) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i : positions)
            out.push_back(roster[i].number);
        std::sort(out.begin(), out.end());
        return out;
    };
    for (std::uint32_t zone = 0; zone < 3; ++zone) {
        a.zones.push_back(by_number(table.in_zone(zone)));
        a.unplaced.push_back(by_number(table.unplaced(zone)));
        for (float x : {0.f, 500.f, 1300.f}) {
            std::vector<std::uint32_t> near;
            table.near(zone, proto::Vec3{x, x, 0}, 300, near);
            a.near.push_back(by_number(near));
        }
    }
    for (std::uint32_t car = 0; car < 4; ++car)
        a.seated.push_back(by_number(table.seated_in(car)));
    if (const PlayerTable::Entry* oldest = table.oldest_relay()) a.oldest_relay = oldest->number;
    return a;
}

// A record whose fields differ with its number and with each move.
void fill(Player& p, std::uint32_t number, std::uint32_t moves) {
    std::uint32_t k = number + moves * 7;
    p.zone = k % 3 == 2 ? 1 : 0;
    p.pos.reset();
    if (k % 4 != 3) p.pos = proto::Vec3{float(k * 170 % 1500), float(k * 170 % 1500), 0};
    p.car = k % 4;
    p.seated_at.reset();
    if (k % 3 == 0) p.seated_at = Instant(std::chrono::seconds(k));
    p.relay_at.reset();
    if (k % 5 != 0) p.relay_at = Instant(std::chrono::seconds(100 - k % 50));
}

TEST(PlayerTable, KeptUpThroughJoinsAndLeavesItAnswersAsOneBuiltAtOnce) {
    // Each step: "+n" lets player n in (its fields set right after), "-n" takes it out, "m n" moves it and
    // refreshes, "?" reads and compares. Every case starts from players 1 to 6, read once.
    struct Case {
        const char* name;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"newcomers above everyone", {"+7", "?", "+8", "+9", "?"}},
        {"the highest leaves", {"-6", "?", "+7", "?"}},
        {"one in the middle leaves", {"-3", "?", "-1", "?", "m 5", "-4", "?"}},
        {"a newcomer leaves before it was listed", {"+7", "+8", "-7", "?", "-8", "?"}},
        {"one comes back under its old number", {"-2", "?", "+2", "?", "+7", "-5", "?"}},
        {"moved, then gone", {"m 2", "m 6", "?", "-2", "-6", "?"}},
        {"more come in than were listed", {"-1", "-2", "-3", "-4", "-5", "?", "+7", "+8", "?"}},
        {"everyone leaves, then some come", {"-1", "-2", "-3", "-4", "-5", "-6", "?", "+9", "?", "+10", "?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerTable table;
        std::vector<std::uint32_t> moves(16, 0);
        for (std::uint32_t n = 1; n <= 6; ++n)
            fill(table[n], n, 0);
        (void)table.roster();
        for (const std::string& step : c.steps) {
            SCOPED_TRACE(step);
            if (step == "?") {
                PlayerTable rebuilt = table;
                Answers kept = answers_of(table);
                EXPECT_EQ(kept, answers_of(rebuilt));
                continue;
            }
            auto number = static_cast<std::uint32_t>(std::stoul(step.substr(step[0] == 'm' ? 2 : 1)));
            Player newcomer;
            fill(newcomer, number, moves[number]);
            std::uint32_t zone = table.contains(number) ? table.at(number).zone : newcomer.zone;
            std::uint64_t version = table.zone_version(zone);
            if (step[0] == '+') {
                fill(table[number], number, moves[number]);
            } else if (step[0] == '-') {
                table.erase(number);
            } else {
                fill(table.at(number), number, ++moves[number]);
                table.refresh(number);
            }
            // The zone's keyframe receivers are built again only when its version moves.
            if (step[0] != 'm') { EXPECT_NE(table.zone_version(zone), version); }
        }
    }
}

// The table keeps the ages of the relay tables in a list that only a rebuild's player reaches the end of
// cheaply; what changed elsewhere stays behind in it until dropped. Here random changes, and rebuilds of the
// oldest (several at one time, as one pass makes them), are checked against the oldest found among the records.
// Every other stretch has no rebuilds, so that what is left behind piles up and is dropped all at once.
TEST(PlayerTable, OldestRelayFollowsEveryChangeOfAge) {
    PlayerTable table;
    std::minstd_rand random(11);
    auto any = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    auto at = [](std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); };
    std::int64_t now = 100'000;
    std::uint32_t next = 1;
    std::vector<std::uint32_t> gone;
    auto oldest_of_records = [&]() -> std::optional<std::uint32_t> {
        std::optional<std::tuple<bool, Instant, std::uint32_t>> best;
        for (const auto& [n, p] : table) {
            auto age = std::make_tuple(p.relay_at.has_value(), p.relay_at.value_or(Instant{}), n);
            if (p.pos && (!best || age < *best)) best = age;
        }
        if (!best) return std::nullopt;
        return std::get<2>(*best);
    };
    for (int step = 0; step < 20'000; ++step) {
        bool rebuilds = step / 500 % 2 == 0;
        std::uint32_t what = rebuilds && any(4) != 0 ? 44 : any(44);
        if (table.size() < 32 || what < 8) {
            // In above everyone, or now and then back under a number that left.
            std::uint32_t n = next++;
            if (!gone.empty() && any(64) == 0) {
                n = gone.back();
                gone.pop_back();
            }
            Player& p = table[n];
            p.zone = any(2);
            if (any(4) != 0) p.pos = proto::Vec3{float(any(1000)), 0, 0};
            continue;  // its fields are taken in when the table is next read
        }
        auto it = std::next(table.begin(), any(static_cast<std::uint32_t>(table.size())));
        std::uint32_t n = it->first;
        Player& p = it->second;
        if (what < 16) {
            table.erase(it);
            gone.push_back(n);
        } else if (what < 26) {
            p.zone = 1 - p.zone;
        } else if (what < 36) {
            p.pos = p.pos ? std::nullopt : std::optional(proto::Vec3{1, 2, 3});
        } else if (what < 44) {
            p.relay_at = any(3) == 0 ? std::nullopt : std::optional(at(now - any(2000)));  // cleared or set back
        } else {
            now += any(3);  // rebuilds of one pass share their time
            if (const PlayerTable::Entry* e = table.oldest_relay()) {
                std::uint32_t rebuilt = e->number;
                table.at(rebuilt).relay_at = at(now);
                table.refresh(rebuilt);
            }
        }
        if (table.contains(n)) table.refresh(n);
        const PlayerTable::Entry* e = table.oldest_relay();
        ASSERT_EQ(e ? std::optional(e->number) : std::nullopt, oldest_of_records()) << "step " << step;
    }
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
