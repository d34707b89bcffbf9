/*
 * Tests the server's admin and moderation helpers, first as plain functions over tables: who
 * counts as an admin, the notice for old builds, and the status and label texts. The ban tests
 * then work on shared server state behind a lock, with a list kept in a temporary folder, and
 * follow its unsaved mark through good, failed, overlapping and outdated writes. The last group
 * calls the handle's own methods and looks at the state under the same lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/access.hpp"
#include "server/admin/admin.hpp"
#include "server/handle.hpp"
#include "server/moderation.hpp"
#include "server/server_fixture.hpp"
#include "temp_dir.hpp"

namespace norv_net::server {
namespace {

const std::string kKey = std::string(64, 'a');

TEST(AdminTest, Table) {
    AdminSet admins;
    // The entries differ on purpose from what they are matched with: "FLUXER:123" has to match the
    // account id " 123 ", so letter case and surrounding blanks must not count.
    admins.entries = {admin_entry(kKey), admin_entry("FLUXER:123"), admin_entry("guest:" + std::string(32, 'c'))};
    fluxer::Account listed{" 123 ", "ann", std::nullopt, std::nullopt};
    fluxer::Account other{"124", "bob", std::nullopt, std::nullopt};
    struct Case {
        const char* name;
        std::string key;
        std::optional<fluxer::Account> account;
        bool admin;
    };
    // A guest key never gives admin rights here, even though the same text is in the list. An
    // account can give them although its player key is unlisted.
    const Case cases[] = {
        {"listed key", kKey, std::nullopt, true},
        {"listed key in capitals", std::string(64, 'A'), std::nullopt, true},
        {"unlisted key", std::string(64, 'b'), std::nullopt, false},
        {"a guest even when listed", "guest:" + std::string(32, 'c'), std::nullopt, false},
        {"listed account with blanks", std::string(64, 'b'), listed, true},
        {"unlisted account", std::string(64, 'b'), other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_admin(admins, c.key, c.account), c.admin);
    }
    EXPECT_EQ(admin_key_of_fluxer("  42\t"), "fluxer:42");
}

TEST(BuildAgeNotice, Table) {
    auto text = [](std::string which, int minimum) {
        return "Your Tavo" + which + " is older than build " + std::to_string(minimum) +
               ". Leave the server to let it update, or type `update now` in F9, then restart the game.";
    };
    struct Case {
        std::uint32_t min_build;
        std::optional<std::uint32_t> build;
        std::optional<std::string> notice;
    };
    // The minimum in force is the smaller of min_build and 192, so 500 with build 150 names 192 in
    // the notice, and 500 with build 192 gives none. A minimum of 0 turns the check off, even for
    // an unknown build; otherwise an unknown build counts as too old. A build equal to the minimum
    // passes.
    const Case cases[] = {
        {0, 10, std::nullopt},
        {0, std::nullopt, std::nullopt},
        {500, 150, text(" (build 150)", 192)},
        {192, std::nullopt, text("", 192)},
        {500, 192, std::nullopt},
        {100, 99, text(" (build 99)", 100)},
        {100, 100, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.min_build);
        EXPECT_EQ(build_age_notice(c.min_build, c.build), c.notice);
    }
    EXPECT_EQ(clamp_min_build(500), 192u);
    EXPECT_EQ(clamp_min_build(7), 7u);
}

TEST(RulesStatus, Table) {
    Rules off;
    // The words are counted in the status even while the filter is off.
    off.words = {"a", "b", "c"};
    EXPECT_EQ(rules_status(off), "welcome: off; name_filter: off (3 words)");
    Rules on{"hi {name}", {}, true};
    EXPECT_EQ(rules_status(on), "welcome: on; name_filter: on (0 words)");
}

TEST(ActorLabel, PlayerOrConsole) {
    Player ann;
    ann.set_info({0, "Ann", "", std::nullopt});
    EXPECT_EQ(actor_label(&ann, 7), "#7 Ann");
    // Without a player the number is ignored, so 7 doesn't appear.
    EXPECT_EQ(actor_label(nullptr, 7), "console");
}

class SaveBans : public test_support::ServerFixture {
protected:
    TempDir dir;
    void SetUp() override {
        // The folder is new, so the list starts out empty, with bans.json as the file that later
        // saves write.
        with_lock(handle, [&](ServerState& s) { s.bans = record_list::load(dir.path() / "bans.json"); });
    }
    // Changes only the list in memory, under the state lock; writing it out is left to the save
    // under test.
    std::uint32_t ban(std::string_view key) {
        return with_lock(handle,
                         [&](ServerState& s) { return *record_list::add(s.bans, key, "x", "console", "rude", 0); });
    }
    bool unsaved() {
        return with_lock(handle, [](ServerState& s) { return s.bans.unsaved; });
    }
};

TEST_F(SaveBans, AGoodSaveClearsTheMark) {
    ban(kKey);
    EXPECT_EQ(moderation::save_bans(handle, lock(handle), 3, "Banned."), "Banned.");
    EXPECT_FALSE(unsaved());
    EXPECT_EQ(record_list::load(dir.path() / "bans.json").records.rows.size(), 1u);
    EXPECT_EQ(lines.all(), std::vector<std::string>{"#3: Banned."});
}

TEST_F(SaveBans, AFailedWriteKeepsTheMark) {
    ban(kKey);
    // The parent folder doesn't exist, so the write fails while the ban itself stays in force.
    with_lock(handle, [&](ServerState& s) { s.bans.path = dir.path() / "missing" / "bans.json"; });
    EXPECT_EQ(moderation::save_bans(handle, lock(handle), 3, "Banned."),
              "Banned. Not saved: change lasts only until restart.");
    EXPECT_TRUE(unsaved());
}

// A change that comes in while the copy is being written: the copy is
// written, but the mark stays for the change it does not hold.
TEST_F(SaveBans, AChangeBetweenCopyAndWriteKeepsTheMark) {
    ban(kKey);
    // The write lock lives in `known`, so this pointer is fetched under the state lock and used
    // after that lock is released.
    auto known = with_lock(handle, [](ServerState& s) { return s.bans.known; });
    std::string reply;
    {
        std::unique_lock hold_writes(known->lock);
        std::thread saver([&] { reply = moderation::save_bans(handle, lock(handle), 3, "Banned."); });
        // The saver copies the list and then waits for the write lock held here.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // This call needs the state lock, so the saver must have let go of it before waiting to
        // write. If it kept it, both threads would wait for each other forever.
        ban(std::string(64, 'b'));
        // Must come before the join, as the saver can't finish while the write lock is held here.
        hold_writes.unlock();
        saver.join();
    }
    EXPECT_EQ(reply, "Banned.");
    EXPECT_TRUE(unsaved());
    // The file has one row, the first ban, because the copy was taken before the second. The mark
    // above is what gets the second one written later.
    EXPECT_EQ(record_list::load(dir.path() / "bans.json").records.rows.size(), 1u);
}

TEST_F(SaveBans, AnOlderCopyIsNotWrittenOverANewerOne) {
    ban(kKey);
    // A copy with one row, taken before the second ban. Saving it after the newer list reports
    // success but must leave the two rows on disk.
    RecordsFile older = with_lock(handle, [](ServerState& s) { return s.bans; });
    ban(std::string(64, 'b'));
    moderation::save_bans(handle, lock(handle), 3, "Banned.");
    EXPECT_TRUE(record_list::save(older));
    EXPECT_EQ(record_list::load(dir.path() / "bans.json").records.rows.size(), 2u);
}

}  // namespace
}  // namespace norv_net::server

namespace norv_net::server {
namespace {

using Handle = test_support::ServerFixture;

TEST_F(Handle, SetRulesStoresThemAndGivesTheirStatus) {
    Rules rules{"Welcome, {name}", {"x", "y"}, true};
    EXPECT_EQ(handle.set_rules(rules), "welcome: on; name_filter: on (2 words)");
    EXPECT_EQ(handle.welcome_status(), "welcome: on; name_filter: on (2 words)");
    with_lock(handle, [&](ServerState& s) { EXPECT_EQ(s.rules, rules); });
}

TEST_F(Handle, ResetAliveSinceForgetsEveryPlayerOfTheKey) {
    add_player(1, 0);
    add_player(2, 0);
    with_lock(handle, [&](ServerState& s) {
        // Both players get the same values, so a reset that ignored the key would also clear #2
        // and fail the last check.
        for (auto& [n, p] : s.players) {
            p.alive_since = clock.now();
            p.step_pair_1 = std::pair<std::uint32_t, std::uint32_t>{1, 2};
            p.step_pair_2 = std::pair<std::uint32_t, std::uint32_t>{3, 4};
        }
    });
    handle.reset_alive_since(key_of(1));
    with_lock(handle, [&](ServerState& s) {
        EXPECT_FALSE(s.players.at(1).alive_since || s.players.at(1).step_pair_1 || s.players.at(1).step_pair_2);
        EXPECT_TRUE(s.players.at(2).alive_since && s.players.at(2).step_pair_1 && s.players.at(2).step_pair_2);
    });
}

TEST_F(Handle, AGuestOrAClosedConnectionIsNotInvitable) {
    auto a = add_player(1, 0);
    add_player(2, 0);
    with_lock(handle, [&](ServerState& s) {
        EXPECT_TRUE(s.players.at(1).is_invitable());
        set_key(s.players.at(2), "guest:" + std::string(32, 'f'));
        EXPECT_FALSE(s.players.at(2).is_invitable());
    });
    // The player stays in the table after the close, as the lookup below relies on; only the
    // invitation is ruled out.
    a.connection->close(3, "kicked");
    with_lock(handle, [&](ServerState& s) { EXPECT_FALSE(s.players.at(1).is_invitable()); });
}

}  // namespace
}  // namespace norv_net::server
