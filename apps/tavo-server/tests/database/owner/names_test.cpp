/*
 * Checks with literal input, and so without a folder, a database or the real clock, which names
 * count as published backups, which daily numbers are picked out of a listing, which names a
 * database file may have and how the age of the last backup reads.
 */
#include "database/owner/names.hpp"

#include <gtest/gtest.h>

namespace tavo::db {
namespace {

TEST(BackupNamesTest, APublishedNameIsOneWrittenAsItsNumberIsWrittenBack) {
    struct Case {
        const char* name;
        bool published;
    } cases[] = {
        {"manual-7.db", true},
        {"before-0.db", true},
        {"day-20000.db", true},
        {"manual-340282366920938463463374607431768211455.db", true},
        {"manual-340282366920938463463374607431768211456.db", false},
        {"day-18446744073709551615.db", true},
        {"day-18446744073709551616.db", false},
        {"manual-007.db", false},
        {"manual-+7.db", false},
        {"manual--7.db", false},
        {"manual-.db", false},
        {"manual-7.DB", false},
        {"manual-7", false},
        {"partial-7-manual-7.db", false},
        {"weekly-7.db", false},
        {"race.db", false},
    };
    // Manual numbers reach 2^128 - 1 and daily ones 2^64 - 1; one more is refused, not wrapped to
    // 0. 007 stands for 7 but writes back as 7, so it is not the same name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_published_backup(c.name), c.published);
    }
    EXPECT_EQ(manual_name(~FileNumber{0}), "manual-340282366920938463463374607431768211455.db");
    EXPECT_EQ(before_name(0), "before-0.db");
}

TEST(BackupNamesTest, DailyNumbersAreTheCanonicalDaysUpToToday) {
    std::vector<std::string> names = {"day-5.db", "day-9.db", "day-10.db", "day-05.db", "day-+4.db",
                                      "manual-3.db", "day-3.db-wal", "day-1.db"};
    // Listing order is kept: 1 comes last. Day 10 is past today's 9, and 05 and +4 don't write
    // back alike.
    EXPECT_EQ(daily_numbers(names, 9), (std::vector<std::uint64_t>{5, 9, 1}));
}

TEST(BackupNamesTest, DatabaseFileNames) {
    for (const char* name : {"race.db", "group.shop.db", "group.db", "a-b_c.db"}) EXPECT_TRUE(is_database_file(name)) << name;
    for (const char* name : {"Race.db", "group..db", "race.sqlite", ".db", "con.db", "group.con.db", "a.b.db"})
        EXPECT_FALSE(is_database_file(name)) << name;
}

TEST(BackupNamesTest, TheLastBackupIsToldInWholeSeconds) {
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    EXPECT_EQ(last_backup_text(std::nullopt, now), "never");
    // 5900 ms is cut to 5 s, not rounded to 6. A backup time ahead of the clock counts as 0.
    EXPECT_EQ(last_backup_text(now - std::chrono::milliseconds(5900), now), "5 seconds ago");
    EXPECT_EQ(last_backup_text(now + std::chrono::seconds(30), now), "0 seconds ago");
}

}  // namespace
}  // namespace tavo::db
