/*
 * Checks the replies to `db` console lines against a real database and its workers in a temporary
 * folder. A reply comes back as soon as a job is queued or refused, while the job itself runs
 * later on a worker. The tests therefore look at the immediate answer and then push a marker job
 * to each worker to wait for the rest. The refusals covered are wrong form, resources holding the
 * database, maintenance already under way and too many jobs in flight.
 */
#include "console/db_line.hpp"

#include <gtest/gtest.h>

#include <future>

#include "database/owner/names.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace tavo::console {
namespace {

const std::string kQueued = "database job queued; see server log";
const std::string kUsage =
    "db list | backup [name] | export <name> | restore <name> <snapshot.db> | import <resource> <dump.sql>";

struct DbLineTest : ::testing::Test {
    TempDir dir;
    norv_net::test_support::TestClock clock;
    Settings settings = [] {
        Settings s;
        s.groups["shop"] = {"store", "till"};
        return s;
    }();
    // Built from `dir` and `settings`, so it must stay declared after both. Destruction runs
    // backwards, which stops the database before its folder is removed.
    db::Database database{dir.path() / "data", settings};
    db::DbHandle handle = database.handle();

    std::string line(std::string_view rest) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string reply = db_line(handle, clock, rest);
        // The output capture must still be open while the jobs print, so the workers are drained
        // before it ends. Draining also returns the job's place: without it the ten queued cases
        // of the first test would run into the busy answer.
        settle();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return reply;
    }
    // Waits until every worker is past what was queued before.
    void settle() {
        for (auto& worker : handle.workers) {
            // The job shares ownership of the promise, which keeps it alive until `set_value` has
            // returned on the worker, even when this loop has already moved on.
            auto passed = std::make_shared<std::promise<void>>();
            auto seen = passed->get_future();
            worker->push(db::MaintenanceJob([passed](db::WorkerState&) { passed->set_value(); }));
            seen.wait();
        }
    }
};

// Blanks and tabs separate words, and extra words are refused. The number in a snapshot name may
// have leading zeros (`manual-007.db`) but no sign (`manual-+7.db`). A capital in a database name
// gets its own hint instead of the usage.
TEST_F(DbLineTest, OnlyTheFormsOfTheUsageAreQueued) {
    struct Case {
        const char* rest;
        std::string reply;
    } cases[] = {
        {"list", kQueued},
        {"  list  ", kQueued},
        {"backup", kQueued},
        {"backup race", kQueued},
        {"backup\tstore", kQueued},
        {"backup group.shop", kQueued},
        {"export race", kQueued},
        {"restore race manual-7.db", kQueued},
        {"restore race manual-007.db", kQueued},
        {"import race race.sql", kQueued},
        {"", kUsage},
        {"list race", kUsage},
        {"backup race more", kUsage},
        {"export", kUsage},
        {"restore race", kUsage},
        {"restore race manual-+7.db", kUsage},
        {"restore race manual-7.sql", kUsage},
        {"restore race .db", kUsage},
        {"restore race ../x.db", kUsage},
        {"import race race.db", kUsage},
        {"import group.shop shop.sql", kUsage},
        {"import race ../x.sql", kUsage},
        {"LIST", kUsage},
        {"vacuum race", kUsage},
        {"backup Race", "use a lowercase resource name for the database"},
        {"backup group.Shop", "use a lowercase resource name for the database"},
        {"backup ../race", "use a lowercase resource name for the database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        EXPECT_EQ(line(c.rest), c.reply);
    }
}

TEST_F(DbLineTest, RestoreAndImportTakeTheDatabaseFromItsResources) {
    // Both results must stay alive to the end of the test, since they are what keeps the database
    // in use. A backup is still queued meanwhile.
    auto store = handle.gates->acquire("group.shop.db", "store");
    ASSERT_TRUE(store);
    auto till = handle.gates->acquire("group.shop.db", "till");
    ASSERT_TRUE(till);
    EXPECT_EQ(line("restore store manual-1.db"), "group.shop.db in use; first run: stop store, stop till");
    EXPECT_EQ(line("import till till.sql"), "group.shop.db in use; first run: stop store, stop till");
    EXPECT_EQ(line("backup store"), kQueued);
}

TEST_F(DbLineTest, AFifthJobInFlightIsBusy) {
    // Keeps every worker inside a job, so that the queued ones stay in flight.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (auto& worker : handle.workers) worker->push(db::MaintenanceJob([released](db::WorkerState&) { released.wait(); }));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::vector<std::string> replies;
    // `list` reaches all four workers yet takes one place, so list, backup, restore and export
    // fill four places and the fifth line is refused.
    for (const char* rest : {"list", "backup race", "restore race manual-1.db", "export race", "backup"})
        replies.push_back(db_line(handle, clock, rest));
    // The restore holds the database until its job is done.
    replies.push_back(db_line(handle, clock, "restore race manual-1.db"));
    // Must come before `settle`, whose marker jobs wait behind the blocked ones.
    release.set_value();
    settle();
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The sixth line names the maintenance rather than the busy state although four jobs are in
    // flight, so the database's own state is tested before the places are counted.
    EXPECT_EQ(replies, (std::vector<std::string>{kQueued, kQueued, kQueued, kQueued, "database maintenance busy",
                                                 "race.db is under maintenance; retry when finished"}));
    // Every place came back.
    EXPECT_EQ(handle.jobs->load(), 0u);
    EXPECT_EQ(line("restore race manual-1.db"), kQueued);
    for (std::size_t worker = 0; worker < 4; ++worker)
        EXPECT_NE(out.find("db list worker " + std::to_string(worker) + " finished"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavo::console
