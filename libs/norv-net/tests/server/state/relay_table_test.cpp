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

}  // namespace
}  // namespace norv_net::server
