/*
 * Checks the invitation list: who may join, the moderator's commands, and how changes reach the
 * disk. A command does not alter the live rules; it returns a changed copy and sets pending, save
 * writes the copy, and finish installs the edit or reports the failure and clears pending. While a
 * change is pending, joins follow the stricter rule. The setting and the list are two files beside
 * bans.json, and doubt about either one must keep players out rather than let them in.
 */
#include "server/records/whitelist.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace norv_net::server {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
constexpr std::uint64_t kNow = 1'800'000'000;  // when rows are added, in seconds since 1970
// Shared and const, so its time stands still; tests that need time to pass make a clock of their
// own.
const test_support::TestClock kClock;

std::string key(char c) { return std::string(64, c); }

// What the moderation handler does: the command under the lock, the save
// outside it, the result installed under it again.
std::vector<std::string> run(Whitelist& whitelist, std::string_view line, std::span<const CurrentPlayer> players) {
    whitelist::Reply reply = whitelist::command(whitelist, line, players, kClock);
    if (!reply.change) return reply.lines;
    // A reply with a change has one line, the text for success, which finish gives back or
    // replaces with its own on failure.
    EXPECT_EQ(reply.lines.size(), 1u);
    EXPECT_EQ(whitelist.pending, reply.change->invitations_on);
    std::optional<WhitelistState> saved = std::move(reply.change);
    // An empty state tells finish that nothing was saved, so the old rules stay.
    if (!whitelist::save(*saved)) saved.reset();
    return {whitelist::finish(whitelist, std::move(saved), reply.edit, reply.lines[0])};
}

// The guest has no 64-digit key and cannot be invited, so switching on adds two of these three
// players, and "add #1" is refused.
const std::vector<CurrentPlayer> kPlayers = {
    {1, "guest:" + std::string(32, '1'), "Guest"},
    {2, key('a'), "Ann"},
    {3, key('b'), "Bob"},
};

TEST(Whitelist, CommandTranscript) {
    TempDir dir;
    Whitelist wl = whitelist::load(dir.path() / "bans.json");
    // Refused attempts for "add r{n}": one per 3 seconds is noted.
    test_support::TestClock clock;
    // Set directly, because the command would also invite the current players. It goes back to
    // false below, so the transcript starts with the whitelist off.
    wl.state.invitations_on = true;
    RecordsFile no_bans;
    for (int i = 0; i < 4; ++i) {
        // The attempts by keys c, d, e and f become refusals r1 to r4, named Cat0 to Cat3.
        EXPECT_EQ(
            whitelist::check(wl, no_bans, key(static_cast<char>('c' + i)), "Cat" + std::to_string(i), false, clock),
            "This server is for invited players only.");
        clock.advance(seconds(3));
    }
    wl.state.invitations_on = false;
    ASSERT_EQ(wl.refused.records.rows.size(), 4u);
    // Fixed times replace the noted ones so the printed dates are known: r1 gets 31 days and 86399
    // seconds after the start of 1970, which is 1970-02-01 23:59:59.
    for (Row& row : wl.refused.records.rows)
        row.unix = 86399 + 86400ull * 31 * row.number;

    struct Step {
        std::string line;
        std::vector<std::string> reply;
    };
    // The steps build on each other. Invitations 1 and 2 come from the first "on"; r3 has key e,
    // already invited as 3, while r2 and r4 add keys d and f. A given name replaces the noted one,
    // so r2 is listed as Ann Lee and r4 keeps Cat3. Lists show five rows, and the number asked for
    // is the last one already seen, so "+5" starts at 6. Bob is connected when invitation 2 goes,
    // hence the longer reply. 4294967296 is one more than 32 bits hold.
    const Step steps[] = {
        {"", {"Whitelist off.", "No invitations to show."}},
        {"off", {"Whitelist off."}},
        {"refused",
         {"Whitelist off.", "r4: Cat3 (1970-05-05 23:59:59 UTC)", "r3: Cat2 (1970-04-04 23:59:59 UTC)",
          "r2: Cat1 (1970-03-04 23:59:59 UTC)", "r1: Cat0 (1970-02-01 23:59:59 UTC)"}},
        {"on", {"Whitelist on. Added 2 current players."}},
        {"on", {"Whitelist on."}},
        {"add " + std::string(64, 'E'), {"Added invitation 3."}},
        {"add " + key('e') + " Again", {"Already invited or list full."}},
        {"add r3", {"Already invited or list full."}},
        {"add r2  Ann   Lee ", {"Added invitation 4."}},
        {"add #3", {"Already invited or list full."}},
        {"add #1", {"Check the player, refusal number or key."}},
        {"add #9", {"Check the player, refusal number or key."}},
        {"add r99", {"Check the player, refusal number or key."}},
        {"add bob", {"Check the player, refusal number or key."}},
        {"add " + key('f').substr(1), {"Check the player, refusal number or key."}},
        {"add r4", {"Added invitation 5."}},
        {"add " + key('9'), {"Added invitation 6."}},
        {"",
         {"Whitelist on.", "Invitation 1: Ann", "Invitation 2: Bob", "Invitation 3: Unnamed", "Invitation 4: Ann Lee",
          "Invitation 5: Cat3", "More: whitelist 5"}},
        {"+5", {"Whitelist on.", "Invitation 6: Unnamed"}},
        {"6", {"Whitelist on.", "No invitations to show."}},
        {"remove 2", {"Removed invitation 2. They stay until they leave."}},
        {"remove 3", {"Removed invitation 3."}},
        {"remove 3", {"No such invitation."}},
        {"remove x", {"No such invitation."}},
        {"remove", {"Use whitelist [on|off|add #id/key/rnumber [name]|remove number|refused]."}},
        {"on off", {"Use whitelist [on|off|add #id/key/rnumber [name]|remove number|refused]."}},
        {"4294967296", {"Use whitelist [on|off|add #id/key/rnumber [name]|remove number|refused]."}},
        {"off", {"Whitelist off."}},
        {"",
         {"Whitelist off.", "Invitation 1: Ann", "Invitation 4: Ann Lee", "Invitation 5: Cat3",
          "Invitation 6: Unnamed"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("whitelist " + step.line);
        EXPECT_EQ(run(wl, step.line, kPlayers), step.reply);
        // Finish must clear pending after each change, or the next command would be held back.
        EXPECT_FALSE(wl.pending);
    }
    EXPECT_EQ(read_text(dir.path() / "whitelist-enabled.json"), "false");
    // Invitations 1, 4, 5 and 6 remain, so rows 1 and 2 are those taken from refusals r2 and r4.
    const auto& rows = wl.state.invitations.records.rows;
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].key, key('d'));
    EXPECT_EQ(rows[2].key, key('f'));
}

TEST(Whitelist, LoadFailsClosed) {
    const std::string valid = R"({"last":1,"rows":[{"number":1,"key":")" + key('a') +
                              R"(","name":"Ann","by":"","unix":0,"reason":"invited"}]})";
    const std::string broken = "{\"last\":";
    // An empty optional means the file is not created at all, which differs from an empty file.
    const std::optional<std::string> missing;
    struct Case {
        const char* what;
        std::optional<std::string> enabled, list;
        bool on, uncertain, unusable;
    };
    // The setting must be exactly "true" or "false"; a line break or other letter case leaves it
    // uncertain, and uncertain counts as on. A missing list is fine beside "false" or when neither
    // file exists, but unusable when the whitelist is on.
    const Case cases[] = {
        {"true, valid list", "true", valid, true, false, false},
        {"true, missing list", "true", missing, true, false, true},
        {"true, broken list", "true", broken, true, false, true},
        {"false, valid list", "false", valid, false, false, false},
        {"false, broken list", "false", broken, false, false, true},
        {"false, missing list", "false", missing, false, false, false},
        {"neither file", missing, missing, false, false, false},
        {"setting missing beside a list", missing, valid, true, true, false},
        {"setting missing beside a broken list", missing, broken, true, true, true},
        {"true and a line break", "true\n", valid, true, true, false},
        {"other word", "yes", valid, true, true, false},
        {"other word, no list", "TRUE", missing, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.enabled) write_text(dir.path() / "whitelist-enabled.json", *c.enabled);
        if (c.list) write_text(dir.path() / "whitelist.json", *c.list);
        // Load gets the path of the ban file and finds the two whitelist files in the same folder;
        // bans.json itself need not exist.
        Whitelist wl = whitelist::load(dir.path() / "bans.json");
        EXPECT_EQ(wl.state.invitations_on, c.on);
        EXPECT_EQ(wl.state.uncertain, c.uncertain);
        EXPECT_EQ(wl.state.invitations.unreadable, c.unusable);
        // With neither file present nothing is in doubt, yet there is no known setting either, so
        // c.enabled has to be asked as well.
        const bool settled = !c.uncertain && c.enabled;
        EXPECT_EQ(wl.state.enabled_known.has_value(), settled);

        // Invited or not, only admins pass while anything is in doubt; a broken
        // list beside "false" leaves invitations off.
        RecordsFile bans;
        // With invitations off everybody passes. With them on, key a passes when the setting is
        // certain and the list usable, which among the cases that are on leaves "true, valid
        // list".
        const bool admits_invited = !c.on || (!c.uncertain && !c.unusable);
        EXPECT_EQ(!whitelist::check(wl, bans, key('a'), "Ann", false, kClock).has_value(), admits_invited);
        // Key c is on no list here, so being an admin is what lets it in, in every case of the
        // table.
        EXPECT_FALSE(whitelist::check(wl, bans, key('c'), "Cat", true, kClock).has_value());

        // Nothing is changed while the files are in doubt.
        auto reply = whitelist::command(wl, "add " + key('d'), kPlayers, kClock);
        EXPECT_EQ(reply.change.has_value(), !c.uncertain && !c.unusable);
        // The first warning says that joining is limited to admins, so it belongs to the cases
        // that are on; a broken list beside "false" gets the milder one.
        if (c.uncertain || (c.unusable && c.on)) {
            EXPECT_EQ(reply.lines.back(),
                      "WARNING: Cannot read invitations or their setting. Only admins can join. Repair and restart.");
        } else if (c.unusable) {
            EXPECT_EQ(reply.lines.back(), "WARNING: Invitations unreadable. Whitelist off. Repair and restart.");
        }
        // Neither the load nor the command may touch a list, above all one that has to be repaired
        // by hand.
        if (c.list) {
            EXPECT_EQ(read_text(dir.path() / "whitelist.json"), *c.list);
        }
    }
}

TEST(Whitelist, JoinCheckOrder) {
    RecordsFile bans;
    ASSERT_TRUE(record_list::add(bans, key('b'), "Bad", "console", "griefing", kNow));
    Whitelist on;
    on.state.invitations_on = true;
    ASSERT_TRUE(record_list::add(on.state.invitations, key('a'), "Ann", "", "invited", kNow));
    ASSERT_TRUE(record_list::add(on.state.invitations, key('b'), "Bad", "", "invited", kNow));
    // Copied after the invitations are added, so key a is invited in each copy and the single
    // field set afterwards makes the difference.
    Whitelist broken = on;
    broken.state.uncertain = true;
    Whitelist unusable = on;
    unusable.state.invitations.unreadable = true;
    Whitelist off;
    Whitelist turning_on = off;
    // A pending value can make the rule stricter but not looser: true enforces invitations while
    // the live state is still off, and false does not open the server while it is still on.
    turning_on.pending = true;
    Whitelist turning_off = on;
    turning_off.pending = false;

    const std::string invited_only = "This server is for invited players only.";
    struct Case {
        const char* what;
        Whitelist& whitelist;
        std::string key;
        bool admin;
        std::optional<std::string> refusal;
    };
    // A ban comes first and beats an invitation, admin rights and a whitelist that is off. After
    // it, an admin passes even when the files are broken. Letter case in keys does not matter to
    // either list.
    Case cases[] = {
        {"banned though invited", on, key('b'), false, "Banned: griefing"},
        {"banned though admin", off, std::string(64, 'B'), true, "Banned: griefing"},
        {"invited", on, key('a'), false, std::nullopt},
        {"invited, key in capitals", on, std::string(64, 'A'), false, std::nullopt},
        {"not invited", on, key('c'), false, invited_only},
        {"admin while the files are broken", broken, key('c'), true, std::nullopt},
        {"invited while the setting is unsure", broken, key('a'), false, invited_only},
        {"invited while the list is unusable", unusable, key('a'), false, invited_only},
        {"off admits anybody", off, key('c'), false, std::nullopt},
        {"being switched on enforces", turning_on, key('c'), false, invited_only},
        {"being switched off still enforces", turning_off, key('c'), false, invited_only},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(whitelist::check(c.whitelist, bans, c.key, "Name", c.admin, kClock), c.refusal);
    }
}

TEST(Whitelist, RefusalsAreNotedSparinglyAndFew) {
    Whitelist wl;
    wl.state.invitations_on = true;
    RecordsFile bans;
    test_support::TestClock clock;
    const Clock::time_point t = clock.now();
    // Makes player n try to join at the given time. The key ends in n as two hex digits, so each n
    // is a different player; the clock moves by the difference, so the times must not go
    // backwards.
    auto attempt = [&](int n, Clock::time_point at) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", n);
        clock.advance(at - clock.now());
        EXPECT_TRUE(whitelist::check(wl, bans, std::string(62, '0') + digits, "P" + std::to_string(n), false, clock));
    };
    // The wait of 3 seconds counts from the last refusal that was noted. Of these four attempts
    // the first and the last are noted, as rows 1 and 2.
    attempt(0, t);
    attempt(1, t + seconds(1));  // too soon after the last: not noted
    attempt(0, t + seconds(3));  // already noted: not again
    attempt(2, t + seconds(4));  // the failed note above did not restart the wait
    ASSERT_EQ(wl.refused.records.rows.size(), 2u);
    // Twelve more, 10 seconds apart, are all noted, which makes 14. The list keeps the newest ten,
    // so rows 5 to 14 remain, and the last attempt, 14, ends in 0e.
    for (int i = 3; i < 15; ++i)
        attempt(i, t + seconds(10 * i));
    const auto& rows = wl.refused.records.rows;
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.front().number, 5u);  // the oldest went first
    EXPECT_EQ(rows.back().number, 14u);
    EXPECT_EQ(rows.back().key, std::string(62, '0') + "0e");
    EXPECT_EQ(rows.back().name, "P14");
    EXPECT_EQ(rows.back().reason, "refused");
}

TEST(Whitelist, FirstSwitchOnWritesTheSettingBeforeTheList) {
    TempDir dir;
    Whitelist wl = whitelist::load(dir.path() / "bans.json");
    // No files exist yet, so the change carries no known setting from the disk; the second save
    // below depends on that.
    whitelist::Reply reply = whitelist::command(wl, "on", kPlayers, kClock);
    ASSERT_TRUE(reply.change);
    ASSERT_EQ(wl.pending, true);

    // While the save is under way joins already need an invitation, and a
    // second change waits.
    RecordsFile bans;
    EXPECT_EQ(whitelist::check(wl, bans, key('c'), "Cat", false, kClock), "This server is for invited players only.");
    // The reply gives the live state, which stays off until finish installs the change.
    EXPECT_EQ(whitelist::command(wl, "off", kPlayers, kClock).lines, std::vector<std::string>{"Whitelist off."});
    EXPECT_FALSE(whitelist::command(wl, "add " + key('d'), kPlayers, kClock).change);

    // The setting file is written "false" first, so a crash before the list is
    // written never leaves a list that nothing keeps off.
    fs::path enabled = dir.path() / "whitelist-enabled.json";
    // Imitates the first half of the real save: with the setting off and the list marked as saved,
    // the setting file alone is written.
    WhitelistState next = *reply.change;
    next.invitations_on = false;
    next.invitations.unsaved = false;
    ASSERT_TRUE(whitelist::save(next).ok());
    EXPECT_EQ(read_text(enabled), "false");
    EXPECT_FALSE(fs::exists(dir.path() / "whitelist.json"));

    // This copy was made when there was no setting file, and now one holds "false". Save compares
    // the file with what the copy knows and refuses.
    ASSERT_TRUE(whitelist::save(*reply.change).ok() == false);  // its known setting is stale now
    EXPECT_EQ(whitelist::finish(wl, std::nullopt, reply.edit, reply.lines[0]),
              "Could not save invitations. Previous rules still apply here. Check storage and restart.");
    EXPECT_FALSE(wl.pending);
    EXPECT_FALSE(wl.state.invitations_on);
}

TEST(Whitelist, ASaveOverAChangedFileFailsAndKeepsTheOldRules) {
    struct Case {
        const char* what;
        const char* file;
        std::string edit;
    };
    // Each case disturbs one file after a good save. The setting was saved as "true" and the list
    // with two rows, so both edits differ from what the live state knows; a leftover .new file
    // blocks the write even though it is empty.
    const Case cases[] = {
        {"setting edited", "whitelist-enabled.json", "false"},
        {"list edited", "whitelist.json", "{}"},
        {"list .new left behind", "whitelist.json.new", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Whitelist wl = whitelist::load(dir.path() / "bans.json");
        ASSERT_EQ(run(wl, "on", kPlayers), std::vector<std::string>{"Whitelist on. Added 2 current players."});
        const std::string list_before = read_text(dir.path() / "whitelist.json");

        write_text(dir.path() / c.file, c.edit);
        EXPECT_EQ(run(wl, "add " + key('d'), kPlayers),
                  std::vector<std::string>{
                      "Could not save invitations. Previous rules still apply here. Check storage and restart."});
        // The live list still has the two players from "on", so the failed add left no trace in
        // memory.
        EXPECT_EQ(wl.state.invitations.records.rows.size(), 2u);
        EXPECT_TRUE(wl.state.invitations_on);
        EXPECT_FALSE(wl.pending);
        // Where the list is the file edited, it differs by design, and the last check covers it:
        // the disturbed file keeps the foreign text.
        if (std::string(c.file) != "whitelist.json") {
            EXPECT_EQ(read_text(dir.path() / "whitelist.json"), list_before);
        }
        EXPECT_EQ(read_text(dir.path() / c.file), c.edit);
    }
}

// The saved change is applied as that one edit, so an invitation removed
// from the live list while the write was under way stays removed.
TEST(Whitelist, ASavedChangeKeepsWhatChangedMeanwhile) {
    TempDir dir;
    Whitelist wl = whitelist::load(dir.path() / "bans.json");
    ASSERT_EQ(run(wl, "on", kPlayers), std::vector<std::string>{"Whitelist on. Added 2 current players."});
    whitelist::Reply reply = whitelist::command(wl, "add " + key('d'), kPlayers, kClock);
    ASSERT_TRUE(reply.change);
    // Changes the live list directly, after the copy with invitations 1, 2 and 3 was made and
    // before it is installed.
    ASSERT_TRUE(record_list::remove(wl.state.invitations, 1));
    std::optional<WhitelistState> saved = std::move(reply.change);
    ASSERT_TRUE(whitelist::save(*saved).ok());
    EXPECT_EQ(whitelist::finish(wl, std::move(saved), reply.edit, reply.lines[0]), "Added invitation 3.");
    std::vector<std::uint32_t> numbers;
    for (const Row& row : wl.state.invitations.records.rows)
        numbers.push_back(row.number);
    // Installing the whole saved copy would bring back invitation 1 and give 1, 2, 3; applying the
    // one edit adds 3 to the live 2.
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{2, 3}));
    // The file still holds invitation 1, so the live list counts as unsaved.
    EXPECT_TRUE(wl.state.invitations.unsaved);
    EXPECT_TRUE(wl.state.invitations_on);
}

}  // namespace
}  // namespace norv_net::server
