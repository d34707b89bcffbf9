/*
 * Checks the ban list in memory: what a new row must look like, how keys are matched, how numbers
 * are given out, and how dates and pages are printed. No file is involved, since the lists are
 * built in place or filled through record_list::add. The time is passed in as an argument, so the
 * expected dates are fixed. Loading and saving are left out here.
 */
#include "server/records/bans.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/text.hpp"

namespace norv_net::server {
namespace {

// 64 hex digits in lower case, the form in which keys are stored.
const std::string kKey(64, 'a');
constexpr std::uint64_t kNow = 1'800'000'000;  // when rows are added, in seconds since 1970
std::string key(char c) { return std::string(64, c); }

TEST(Bans, AddTakesCleanRowsAndRefusesTheRest) {
    struct Case {
        const char* what;
        std::string key, name, by, reason;
        bool added;
        // Empty by default, because a refused row stores nothing to compare.
        std::string stored_name = {}, stored_by = {};
    };
    // Reasons are refused where names are repaired. A line break or direction override makes a
    // reason fail, but "An\nn" with an override after it is stored as "Ann". Length works the same
    // way: a reason may have 160 characters and not 161, while name and by are cut to 32 and 48.
    // The ideographic space U+3000 counts as a blank, and a guest key fails because it is not 64
    // hex digits.
    const Case cases[] = {
        {"plain", kKey, "Ann", "console", "cheating", true, "Ann", "console"},
        {"key in capitals is stored lower-case", std::string(64, 'F'), "Ann", "console", "x", true, "Ann", "console"},
        {"key of 63 digits", std::string(63, 'a'), "Ann", "console", "x", false},
        {"key with a non-hex letter", std::string(63, 'a') + "g", "Ann", "console", "x", false},
        {"guest key", "guest:" + std::string(32, 'a'), "Ann", "console", "x", false},
        {"blank reason", kKey, "Ann", "console", " \u3000 ", false},
        {"tab in the reason", kKey, "Ann", "console", "a\tb", false},
        {"line break in the reason", kKey, "Ann", "console", "a\nb", false},
        {"direction override in the reason", kKey, "Ann", "console", "a\u202Eb", false},
        {"reason of 161 characters", kKey, "Ann", "console", std::string(161, 'r'), false},
        {"reason of 160 characters", kKey, "Ann", "console", std::string(160, 'r'), true, "Ann", "console"},
        {"reason with blanks at its ends", kKey, "Ann", "console", "  spam  ", true, "Ann", "console"},
        {"name with a line break is cleaned", kKey, "An\nn\u202E", "console", "x", true, "Ann", "console"},
        {"long name and by are cut", kKey, std::string(40, 'n'), std::string(50, 'b'), "x", true, std::string(32, 'n'),
         std::string(48, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordsFile list;
        std::optional<std::uint32_t> number = record_list::add(list, c.key, c.name, c.by, c.reason, kNow);
        ASSERT_EQ(number.has_value(), c.added);
        // The flag is set only by an add that succeeded, so a refused one does not lead to a
        // warning about unsaved changes.
        EXPECT_EQ(list.unsaved, c.added);
        if (!c.added) {
            EXPECT_TRUE(list.records.rows.empty());
            // A refused row must not use up a number either.
            EXPECT_EQ(list.records.last, 0u);
            continue;
        }
        EXPECT_EQ(*number, 1u);
        ASSERT_EQ(list.records.rows.size(), 1u);
        const Row& row = list.records.rows[0];
        EXPECT_EQ(row.key, text::lower_ascii(c.key));
        EXPECT_EQ(row.name, c.stored_name);
        EXPECT_EQ(row.by, c.stored_by);
        // An accepted reason is stored exactly as given, including blanks at its ends.
        EXPECT_EQ(row.reason, c.reason);
        EXPECT_EQ(row.unix, kNow);
    }
}

TEST(Bans, CheckMatchesAKeyInEitherCase) {
    RecordsFile list;
    ASSERT_TRUE(record_list::add(list, "ABCDEF" + std::string(58, '0'), "Ann", "console", "griefing", kNow));
    EXPECT_EQ(bans::check(list, "abcdef" + std::string(58, '0')), "Banned: griefing");
    EXPECT_EQ(bans::check(list, "AbCdEf" + std::string(58, '0')), "Banned: griefing");
    EXPECT_EQ(bans::check(list, key('b')), std::nullopt);
    // The key was first given in capitals. It is still a duplicate, because keys are compared in
    // lower case.
    EXPECT_FALSE(record_list::add(list, "abcdef" + std::string(58, '0'), "Ann", "console", "again", kNow));
}

TEST(Bans, NumbersGrowAndAreNeverReused) {
    RecordsFile list;
    ASSERT_EQ(record_list::add(list, key('1'), "a", "console", "x", kNow), 1u);
    ASSERT_EQ(record_list::add(list, key('2'), "b", "console", "x", kNow), 2u);
    EXPECT_FALSE(record_list::remove(list, 7));
    EXPECT_TRUE(record_list::remove(list, 2));
    EXPECT_FALSE(record_list::remove(list, 2));
    // Number 2 is free again, but the new row gets 3: numbers come from last, which removal does
    // not lower.
    EXPECT_EQ(record_list::add(list, key('3'), "c", "console", "x", kNow), 3u);
    EXPECT_EQ(list.records.rows.size(), 2u);

    // With last at 4294967295 there is no higher number left. The add is refused instead of
    // wrapping round to 0.
    list.records.last = std::numeric_limits<std::uint32_t>::max();
    EXPECT_FALSE(record_list::add(list, key('4'), "d", "console", "x", kNow));
}

TEST(Bans, DatesAreUtcCalendarDays) {
    struct Case {
        std::uint64_t unix;
        std::string date;
    };
    // 86399 is the last second of the first day and 86400 starts the next. The year 2000 is a leap
    // year and 2100 is not, so day 59 of 2100, counted from 0, is March 1. After 9999 the year
    // simply grows to five digits.
    const Case cases[] = {
        {0, "1970-01-01"},
        {86399, "1970-01-01"},
        {86400, "1970-01-02"},
        {951782400, "2000-02-29"},
        {1738281600, "2025-01-31"},
        {4107542400, "2100-03-01"},
        {253402300799, "9999-12-31"},
        {253402300800, "10000-01-01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unix);
        EXPECT_EQ(record_list::date_of(c.unix), c.date);
    }
}

TEST(Bans, ListPagesWithWarnings) {
    RecordsFile seven;
    for (std::uint32_t n = 1; n <= 7; ++n) {
        // The time is n times 365 days, which falls behind the calendar by a day for each leap day
        // passed. Ban 3 is at day 1095 and 1972 had 366 days, so it lands on 1972-12-31, not on
        // New Year's Day.
        seven.records.rows.push_back(Row{n, key(static_cast<char>('0' + n)), "P" + std::to_string(n), "console",
                                         86400ull * 365 * n, "r" + std::to_string(n)});
    }
    seven.records.last = 7;
    RecordsFile one;
    // last is 1 and the only row has time 0, which must print as a date and not as missing.
    one.records = {1, {Row{1, kKey, "Ann", "#3 Bob", 0, "spam"}}};
    RecordsFile unsaved = one;
    unsaved.unsaved = true;
    RecordsFile unreadable;
    unreadable.unreadable = true;

    struct Case {
        const char* what;
        // A reference, so the lists above must outlive the table. The RecordsFile{} written inside
        // it lives as long as the table does.
        const RecordsFile& list;
        std::uint32_t after;
        std::vector<std::string> lines;
    };
    // A page holds five bans with numbers above after. The closing line names the last number
    // shown, and passing that 5 back gives bans 6 and 7. An empty page reads "No more bans." if
    // the list has rows and "Nobody is banned." if it has none. A warning comes before the rows.
    const Case cases[] = {
        {"first page",
         seven,
         0,
         {"Ban 1: P1, on 1971-01-01 by console: r1", "Ban 2: P2, on 1972-01-01 by console: r2",
          "Ban 3: P3, on 1972-12-31 by console: r3", "Ban 4: P4, on 1973-12-31 by console: r4",
          "Ban 5: P5, on 1974-12-31 by console: r5", "There are more: bans 5"}},
        {"last page", seven, 5, {"Ban 6: P6, on 1975-12-31 by console: r6", "Ban 7: P7, on 1976-12-30 by console: r7"}},
        {"past the end", seven, 7, {"No more bans."}},
        {"time zero", one, 0, {"Ban 1: Ann, on 1970-01-01 by #3 Bob: spam"}},
        {"unsaved",
         unsaved,
         0,
         {"WARNING: Unsaved changes last only until restart.", "Ban 1: Ann, on 1970-01-01 by #3 Bob: spam"}},
        {"nobody", RecordsFile{}, 0, {"Nobody is banned."}},
        {"unreadable",
         unreadable,
         0,
         {"WARNING: Cannot read the ban list. Saved bans are not enforced. Changes last only until restart.",
          "Nobody is banned."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bans::list(c.list, c.after), c.lines);
    }
}

}  // namespace
}  // namespace norv_net::server
