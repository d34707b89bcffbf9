#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "server/state/player.hpp"

namespace norv_net::server {
namespace {

using std::chrono::nanoseconds;

// The same entries, made at once or added one by one, in any order: every key finds its own entry, keys of the
// other kind or never added find none, and a key given or added again keeps its first entry.
TEST(RelayTable, FindsEachKeysOwnEntryWhateverTheOrder) {
    const std::vector<RelayKey> keys = {{0, 5}, {1, 5}, {0, 2}, {1, 0}, {0, 4000000000u}, {1, 7}, {0, 0}};
    const std::vector<RelayKey> absent = {{0, 7}, {1, 2}, {0, 1}, {1, 4000000000u}, {2, 5}};
    auto entry_of = [](const RelayKey& key) {
        RelayEntry e;
        e.state_every = nanoseconds(key.kind * 1000 + key.id % 1000 + 1);
        return e;
    };
    std::vector<RelayKey> order = keys;
    std::vector<RelayTable> tables;
    for (int round = 0; round < 4; ++round) {
        std::vector<RelayTable::value_type> entries;
        for (const RelayKey& k : order)
            entries.emplace_back(k, entry_of(k));
        RelayEntry later;
        later.skipped = 9;
        entries.emplace_back(order[round], later);
        tables.emplace_back(std::move(entries));
        RelayTable added;
        for (const RelayKey& k : order)
            EXPECT_TRUE(added.try_emplace(k, entry_of(k)).second);
        tables.push_back(added);
        std::reverse(order.begin(), order.end());
        std::rotate(order.begin(), order.begin() + 3, order.end());
    }
    for (std::size_t t = 0; t < tables.size(); ++t) {
        SCOPED_TRACE(t);
        RelayTable& table = tables[t];
        EXPECT_EQ(table.size(), keys.size());
        EXPECT_TRUE(table == tables[0]);
        for (const RelayKey& k : keys) {
            auto found = table.find(k);
            ASSERT_NE(found, table.end());
            EXPECT_EQ(found->second, entry_of(k));
        }
        for (const RelayKey& k : absent)
            EXPECT_EQ(table.find(k), table.end());
        RelayEntry other;
        other.skipped = 3;
        auto [at, added] = table.try_emplace(keys[2], other);
        EXPECT_FALSE(added);
        EXPECT_EQ(at->second, entry_of(keys[2]));
    }
}

// A source's slot only spares the search: whatever slot is given (the right one, one that now names another
// source's entry, one past the end, none), the key finds its own entry or, absent, none; and entries added
// between rebuilds move the places the slots name without losing them.
TEST(RelayTable, ASlotFindsTheKeysEntryOrFallsBackToTheSearch) {
    auto entry_of = [](std::uint32_t id) {
        RelayEntry e;
        e.skipped = static_cast<std::uint8_t>(id);
        return e;
    };
    const std::vector<RelayTable::value_type> sorted = {
        {{0, 2}, entry_of(2)}, {{0, 5}, entry_of(5)}, {{0, 9}, entry_of(9)}, {{1, 5}, entry_of(105)}};
    const std::vector<std::uint32_t> slots = {7, 0, 3, RelayTable::kNoSlot};
    RelayTable table;
    table.assign(sorted, slots);
    struct Case {
        RelayKey key;
        std::uint32_t slot;
        int skipped;  // of the entry found, -1 for none
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.key.kind << ":" << c.key.id << " slot " << c.slot);
            auto found = table.find(c.key, c.slot);
            if (c.skipped < 0) {
                EXPECT_EQ(found, table.end());
            } else {
                ASSERT_NE(found, table.end());
                EXPECT_EQ(found->first, c.key);
                EXPECT_EQ(found->second.skipped, c.skipped);
            }
        }
    };
    check({{{0, 2}, 7, 2},
           {{0, 5}, 0, 5},
           {{0, 9}, 3, 9},
           {{1, 5}, RelayTable::kNoSlot, 105},
           {{0, 9}, 7, 9},          // the slot of another source
           {{0, 5}, 1000, 5},       // past every slot
           {{0, 7}, 7, -1},         // absent, its slot naming another's entry
           {{0, 7}, 2, -1},
           {{0, 2}, 7, 2}});        // the slot still right after the others were looked up through it
    // New sources before and among the old ones move their places up.
    EXPECT_TRUE(table.try_emplace({0, 1}, entry_of(1), 4).second);
    EXPECT_TRUE(table.try_emplace({0, 6}, entry_of(6), 7).second);  // takes over slot 7 from source 2
    EXPECT_FALSE(table.try_emplace({0, 9}, entry_of(99), 3).second);
    check({{{0, 1}, 4, 1}, {{0, 2}, 7, 2}, {{0, 5}, 0, 5}, {{0, 6}, 7, 6}, {{0, 9}, 3, 9}, {{1, 5}, 0, 105}});
    EXPECT_EQ(table.size(), 6u);
    // A rebuild with fewer entries forgets the slots of those gone.
    table.assign(std::vector<RelayTable::value_type>{{{0, 9}, entry_of(9)}}, std::vector<std::uint32_t>{0});
    check({{{0, 9}, 0, 9}, {{0, 5}, 0, -1}, {{0, 6}, 7, -1}, {{0, 1}, 4, -1}});
}

}  // namespace
}  // namespace norv_net::server
