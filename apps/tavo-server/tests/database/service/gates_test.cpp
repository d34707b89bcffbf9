/*
 * Tests the rules for who may use a database at a given time, and the daily snapshots that depend
 * on them. Holders acquire a guard by database and name, where an empty name means maintenance:
 * resources share a database, while maintenance needs it alone. A snapshot instead makes a claim,
 * which resources don't block and which is cancelled through a flag. The later tests follow those
 * claims through a daily pass and the closing of the service, and the last one covers publishing a
 * finished file.
 */
#include "database/service/gates.hpp"

#include <gtest/gtest.h>

#include "database/service/service.hpp"
#include "temp_dir.hpp"

namespace tavo::db {
namespace {

// Stays false in all these tests, so a refused claim has some other cause than closing.
std::atomic<bool> not_closing{false};

TEST(GatesTest, MaintenanceAndResourcesNeverHoldOneDatabaseTogether) {
    auto gates = std::make_shared<DbGates>();
    {
        // Acquired out of order and with `a` twice, to show that the refusal below sorts the names
        // and lists each one once.
        auto c = gates->acquire("race.db", "c");
        auto a = gates->acquire("race.db", "a");
        auto b = gates->acquire("race.db", "b");
        auto again = gates->acquire("race.db", "a");
        ASSERT_TRUE(c && a && b && again);
        EXPECT_EQ(gates->acquire("race.db", "").error(), "race.db in use; first run: stop a, stop b, stop c");
        // Gates are kept per database, so holders of race.db don't matter here. The guard is a
        // temporary and is released at the end of the statement.
        EXPECT_TRUE(gates->acquire("chat.db", ""));
    }
    // Every guard released: the entry is gone.
    auto maintenance = gates->acquire("race.db", "");
    ASSERT_TRUE(maintenance);
    // Maintenance shuts out resources and a second maintenance alike, with the same message.
    EXPECT_EQ(gates->acquire("race.db", "race").error(), "race.db is under maintenance; retry when finished");
    EXPECT_EQ(gates->acquire("race.db", "").error(), "race.db is under maintenance; retry when finished");
}

// After the move `race` holds chat.db. Its old hold on race.db must be released at that moment,
// not when the guard dies, or maintenance would stay locked out.
TEST(GatesTest, AGuardMovedOverAnotherGivesBackWhatItHeld) {
    auto gates = std::make_shared<DbGates>();
    auto race = gates->acquire("race.db", "race");
    auto chat = gates->acquire("chat.db", "chat");
    ASSERT_TRUE(race && chat);
    *race = std::move(*chat);
    EXPECT_TRUE(gates->acquire("race.db", ""));
    EXPECT_EQ(gates->acquire("chat.db", "").error(), "chat.db in use; first run: stop chat");
}

TEST(GatesTest, TheDailyClaimGivesWayToMaintenanceQuarantineAndClosing) {
    auto shared = std::make_shared<DbGates>();
    {
        auto resource = shared->acquire("race.db", "race");
        auto claim = shared->claim_daily("race.db", not_closing);
        ASSERT_TRUE(claim) << "resource holders don't stop a snapshot";
        EXPECT_FALSE(shared->claim_daily("chat.db", not_closing)) << "one snapshot at a time";
    }
    struct Case {
        const char* name;
        std::function<void(DbGates&)> act;
        bool cancelled;
    };
    // Keeps the guard that a case acquires alive after its function returns, so that the hold
    // still stands when the flag is checked.
    auto held = std::make_shared<std::optional<GateGuard>>();
    const Case cases[] = {
        {"maintenance of the database", [&](DbGates& g) { held->emplace(*g.acquire("race.db", "")); }, true},
        {"maintenance of another", [&](DbGates& g) { held->emplace(*g.acquire("chat.db", "")); }, false},
        {"quarantine of the database", [](DbGates& g) { g.quarantine("race.db"); }, true},
        {"quarantine of another", [](DbGates& g) { g.quarantine("chat.db"); }, false},
        {"closing", [](DbGates& g) { g.cancel_current(); }, true},
        {"a resource starting", [&](DbGates& g) { held->emplace(*g.acquire("race.db", "race")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gates = std::make_shared<DbGates>();
        auto claim = gates->claim_daily("race.db", not_closing);
        ASSERT_TRUE(claim);
        c.act(*gates);
        // The claim leads to a shared flag that the snapshot is meant to watch. Only events that
        // concern its own database, or the closing of everything, set it.
        EXPECT_EQ(**claim, c.cancelled);
        EXPECT_EQ(check_cancel(**claim).ok(), !c.cancelled);
        // Releases the guard before the next case, which starts with gates of its own.
        held->reset();
    }

    auto gates_closing = std::make_shared<DbGates>();
    std::atomic<bool> closing{true};
    // Three separate reasons to refuse a claim: the closing flag here, then a quarantined
    // database, then one under maintenance. chat.db is used for the last because race.db is
    // already refused for its quarantine.
    EXPECT_FALSE(gates_closing->claim_daily("race.db", closing));
    gates_closing->quarantine("race.db");
    EXPECT_FALSE(gates_closing->claim_daily("race.db", not_closing));
    auto maintenance = gates_closing->acquire("chat.db", "");
    EXPECT_FALSE(gates_closing->claim_daily("chat.db", not_closing));
}

TEST(GatesTest, WaitingForASnapshotEndsWithItsCancelFlag) {
    auto gates = std::make_shared<DbGates>();
    std::atomic<bool> cancel{false};
    // Returns at once when no snapshot runs, and also below, when the running one belongs to
    // another database.
    EXPECT_TRUE(gates->wait_current("race.db", cancel));
    auto claim = gates->claim_daily("chat.db", not_closing);
    EXPECT_TRUE(gates->wait_current("race.db", cancel));
    // Set before the call, since the claim on chat.db is never cleared here and the wait could
    // otherwise not end.
    cancel = true;
    EXPECT_EQ(gates->wait_current("chat.db", cancel).error(), "maintenance cancelled");
}

TEST(GatesTest, TheDailyPassSkipsWhatItCannotClaim) {
    auto gates = std::make_shared<DbGates>();
    gates->quarantine("b.db");
    auto maintenance = gates->acquire("c.db", "");
    std::vector<std::string> made;
    // The first function lists the databases to save and the second saves one. The pass makes a
    // claim for each name before it calls the second.
    DailyJobs jobs{
        [](const std::filesystem::path&, const std::atomic<bool>&) -> Result<std::vector<std::string>> {
            return std::vector<std::string>{"a.db", "b.db", "c.db", "d.db"};
        },
        [&](const std::string& database, const std::atomic<bool>&) -> Result<void> {
            made.push_back(database);
            if (database == "d.db") return norv_net::Err{"disk full"};
            return {};
        }};
    testing::internal::CaptureStderr();
    daily_pass(jobs, "data", *gates, not_closing);
    // Only the failed snapshot is logged. The quarantined b.db and the c.db under maintenance are
    // skipped without a message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "db daily d.db: disk full\n");
    EXPECT_EQ(made, (std::vector<std::string>{"a.db", "d.db"}));
    // Each claim was cleared after its snapshot.
    EXPECT_TRUE(gates->claim_daily("a.db", not_closing));

    jobs.candidates = [](const std::filesystem::path&, const std::atomic<bool>&) -> Result<std::vector<std::string>> {
        return norv_net::Err{"maintenance cancelled"};
    };
    testing::internal::CaptureStderr();
    daily_pass(jobs, "data", *gates, not_closing);
    // If the listing itself fails, the pass ends with a single message that names no database.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "db automatic backup: maintenance cancelled\n");
}

TEST(GatesTest, ClosingTheServiceCancelsTheRunningSnapshot) {
    TempDir dir;
    // Atomic because the pass runs on the database's own thread, not on this one.
    std::atomic<int> passes{0};
    DailyJobs jobs{[&](const std::filesystem::path&, const std::atomic<bool>&) -> Result<std::vector<std::string>> {
                       ++passes;
                       return std::vector<std::string>{};
                   },
                   [](const std::string&, const std::atomic<bool>&) -> Result<void> { return {}; }};
    testing::internal::CaptureStderr();
    std::optional<Database> running(std::in_place, dir.path() / "data", Settings{}, jobs);
    Database& database = *running;
    // Stands in for a snapshot in progress, so that closing has something to cancel.
    auto claim = database.gates()->claim_daily("race.db", *database.closing());
    ASSERT_TRUE(claim);
    std::promise<void> done;
    auto confirmed = done.get_future();
    database.close(std::move(done));
    EXPECT_TRUE(**claim);
    // Clears the claim first, so that the refusal below can only come from closing and not from a
    // snapshot still being registered.
    database.gates()->clear_current();
    EXPECT_FALSE(database.gates()->claim_daily("race.db", *database.closing()));
    // The daily thread acknowledged too, before any pass was due.
    confirmed.get();
    // Destroyed before the capture ends, so that anything written during shutdown is caught as
    // well.
    running.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(passes, 0);
}

TEST(GatesTest, PublishingNeverReplacesAFile) {
    TempDir dir;
    auto from = dir.path() / "partial";
    auto to = dir.path() / "day-1.db";
    write_text(from, "new");
    write_text(to, "old");
    // The refusal must leave both files as they were: the old text is still in place, and the same
    // source can be published once the target is gone.
    EXPECT_EQ(publish_file(from, to).error(), EEXIST);
    EXPECT_EQ(read_text(to), "old");
    std::filesystem::remove(to);
    ASSERT_TRUE(publish_file(from, to));
    EXPECT_EQ(read_text(to), "new");
}

}  // namespace
}  // namespace tavo::db
