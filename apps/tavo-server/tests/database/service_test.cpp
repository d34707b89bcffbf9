/*
 * Runs the database service with its real worker threads and checks answers, printed lines,
 * counters and open connections. A request goes to the worker that its file name maps to, so a
 * test picks file names to decide which worker it loads. Where a test needs requests to pile up,
 * it parks that worker in a maintenance job, waits until the job has started, queues the requests
 * and then releases it. Questions about a worker's own state are pushed as maintenance jobs as
 * well, so they run on the thread that owns the state, behind what was queued earlier. Closing
 * hands the service a promise; whether it is fulfilled or dropped tells if the threads ended in
 * order.
 */
#include "database/service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "temp_dir.hpp"

namespace tavo::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DbStatement statement(DbKind kind, std::string sql, bool mysql = false) {
    return DbStatement{kind, std::move(sql), {}, mysql};
}

// Database file names served by one worker, in order.
std::vector<std::string> names_on_worker(std::size_t worker, std::size_t count) {
    std::vector<std::string> names;
    // Tries d0.db, d1.db and so on, and keeps the names that map to the wanted worker. The loop
    // ends when enough are found, so `worker` must be an index that worker_of can return.
    for (int i = 0; names.size() < count; ++i) {
        std::string name = "d" + std::to_string(i) + ".db";
        if (worker_of(name) == worker) names.push_back(name);
    }
    return names;
}

// Holds a worker inside a maintenance job until released.
struct Hold {
    // The order of these members matters: `released` is initialised from `release`, which must
    // exist by then. The job keeps a pointer to this object, so the Hold has to outlive the job,
    // and the job can run once, as a promise takes one value.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    MaintenanceJob job() {
        return [this](WorkerState&) {
            // Signalled before the wait, so a test that has seen `started` knows the job has left
            // the queue and that later pushes stay behind it.
            started.set_value();
            released.wait();
        };
    }
};

// `database` is declared last and so destroyed first, while the directory and settings still
// exist. It is optional so that a test can end the service, work on the files and build it again
// on the same base.
struct ServiceTest : ::testing::Test {
    TempDir dir;
    Settings settings;
    std::optional<Database> database;

    std::filesystem::path base() const { return dir.path() / "data"; }
    void SetUp() override { database.emplace(base(), settings); }

    // `enqueued` can be set in the past to make a request look as if it had already waited. The
    // helper is for requests the service accepts; tests that expect a refusal call submit
    // themselves and read its error.
    std::future<DbResult<DbAnswer>> send(const std::string& file, std::vector<DbStatement> statements,
                                         bool transaction = false, Clock::time_point enqueued = Clock::now()) {
        DbRequest request{"race", file, std::move(statements), enqueued, transaction};
        auto queued = database->submit(std::move(request));
        EXPECT_TRUE(queued) << queued.error();
        return std::move(*queued);
    }
    // Blocks until the worker has answered. Calling it for a file whose worker is parked in a Hold
    // would hang, since the release comes from the same test thread.
    DbResult<DbAnswer> ask(const std::string& file, DbKind kind, std::string sql, bool mysql = false) {
        return send(file, {statement(kind, std::move(sql), mysql)}).get();
    }

    // Runs `look` on the worker of `file`, between its jobs.
    template <class Look>
    auto on_worker(const std::string& file, Look look) {
        using T = decltype(look(std::declval<WorkerState&>()));
        // Shared, because a promise cannot be copied and the closure that carries it may have to
        // be. `look` has to return a value, as its result is passed to set_value.
        auto seen = std::make_shared<std::promise<T>>();
        auto result = seen->get_future();
        database->worker(worker_of(file))->push(MaintenanceJob([seen, look](WorkerState& s) { seen->set_value(look(s)); }));
        return result.get();
    }
    // The files must belong to one worker, that of the first, and the list must not be empty. The
    // flags come back in the order of `files`.
    std::vector<bool> cached(const std::vector<std::string>& files) {
        return on_worker(files.front(), [files](WorkerState& s) {
            std::vector<bool> held;
            for (const auto& f : files) held.push_back(s.cache.holds(f));
            return held;
        });
    }

    // Closes the service and tells whether every thread confirmed.
    bool close() {
        // The promise moves into the service. If it is destroyed without a value, get() throws
        // future_error for the broken promise, and that is reported as false.
        std::promise<void> done;
        auto confirmed = done.get_future();
        database->close(std::move(done));
        try {
            confirmed.get();
            return true;
        } catch (const std::future_error&) {
            return false;
        }
    }
};

TEST_F(ServiceTest, TheNinthDatabaseOfAWorkerClosesTheOneUsedLongestAgo) {
    // Eight connections fit into one worker's cache, so nine files on the same worker force one
    // out.
    auto files = names_on_worker(2, 9);
    for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(ask(files[i], DbKind::scalar, "SELECT 1"));
    // Using the first file again makes files[1] the one unused for longest, which is why the ninth
    // file pushes out files[1] and not files[0].
    ASSERT_TRUE(ask(files[0], DbKind::scalar, "SELECT 1"));
    ASSERT_TRUE(ask(files[8], DbKind::scalar, "SELECT 1"));
    EXPECT_EQ(cached(files), (std::vector<bool>{true, false, true, true, true, true, true, true, true}));
    // Used again, it is opened again, in place of the next oldest.
    ASSERT_TRUE(ask(files[1], DbKind::scalar, "SELECT 1"));
    // Order of use is now 2, 3, 4, 5, 6, 7, 0, 8, so reopening files[1] drops files[2]. It also
    // shows that the earlier look into the cache did not count as use; otherwise files[0], looked
    // at first, would have gone.
    EXPECT_EQ(cached(files), (std::vector<bool>{true, true, false, true, true, true, true, true, true}));
    EXPECT_TRUE(close());
}

TEST_F(ServiceTest, AFailedRequestClosesItsConnectionAndRollsBackWhatItDid) {
    const std::string file = "race.db";
    ASSERT_TRUE(ask(file, DbKind::run, "CREATE TABLE t (id INTEGER PRIMARY KEY)"));
    EXPECT_EQ(cached({file}), std::vector<bool>{true});

    testing::internal::CaptureStderr();
    // The second insert repeats the key of the first. As both are in one transaction, the first
    // must vanish too, which the count of 0 below confirms.
    auto failed = send(file, {statement(DbKind::run, "INSERT INTO t VALUES (1)"),
                              statement(DbKind::run, "INSERT INTO t VALUES (1)")},
                       true)
                      .get();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "database race: UNIQUE constraint failed: t.id [INSERT INTO t VALUES (1)]\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(cached({file}), std::vector<bool>{false});

    // Runs on a connection opened anew, so the 0 is what the file holds and not the view of the
    // failed connection.
    auto count = ask(file, DbKind::scalar, "SELECT count(*) FROM t");
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, DbAnswer{DbSingle{std::int64_t{0}}});
    EXPECT_EQ(cached({file}), std::vector<bool>{true});
    EXPECT_TRUE(close());
}

TEST_F(ServiceTest, AReadThatWaitedTooLongExpiresAndATransactionStillRuns) {
    const std::string file = "race.db";
    ASSERT_TRUE(ask(file, DbKind::run, "CREATE TABLE t (id INTEGER PRIMARY KEY)"));
    Hold hold;
    database->worker(worker_of(file))->push(hold.job());
    hold.started.get_future().wait();
    // One millisecond beyond the allowed wait, so these requests are overdue when they are queued
    // and the test need not sleep.
    auto late = Clock::now() - std::chrono::milliseconds(settings.wait_ms + 1);
    auto read = send(file, {statement(DbKind::one, "SELECT id FROM t")}, false, late);
    auto transaction = send(file, {statement(DbKind::run, "INSERT INTO t VALUES (1)")}, true, late);
    auto write = send(file, {statement(DbKind::run, "INSERT INTO t VALUES (2)")}, false, late);
    // Queued last with the current time: it has not expired, and it counts the rows after the
    // overdue transaction and the overdue write have both run, hence 2.
    auto fresh = send(file, {statement(DbKind::scalar, "SELECT count(*) FROM t")});
    // Capturing starts while the worker is still parked, so the line about the expired read cannot
    // be printed too early to be caught.
    testing::internal::CaptureStderr();
    hold.release.set_value();

    EXPECT_EQ(read.get().error(), "read queue expired");
    auto done = transaction.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, DbAnswer{DbTransactionDone{}});
    EXPECT_TRUE(write.get());
    auto count = fresh.get();
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, DbAnswer{DbSingle{std::int64_t{2}}});
    // Read after the last queued request has answered, when the worker is past the expired read. A
    // single line shows that the two late writes were not reported.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "database race: read queue expired\n");
    EXPECT_TRUE(close());
}

TEST_F(ServiceTest, CloseWaitsForWhatAWorkerHasQueued) {
    const std::string file = "race.db";
    Hold hold;
    database->worker(worker_of(file))->push(hold.job());
    hold.started.get_future().wait();
    auto queued = send(file, {statement(DbKind::run, "CREATE TABLE t (id INT)")});
    std::promise<void> done;
    auto confirmed = done.get_future();
    // Returns although the worker is still parked; finishing is announced through the promise
    // alone.
    database->close(std::move(done));
    EXPECT_EQ(confirmed.wait_for(0s), std::future_status::timeout);
    // The worker is alive and has work queued, yet new requests are turned away from the moment
    // close is called.
    EXPECT_EQ(database->submit(DbRequest{"race", file, {}, Clock::now()}).error(),
              "database requires a started resource");
    EXPECT_TRUE(*database->handle().closing);
    hold.release.set_value();
    // get() would throw if the promise had been dropped, so returning means the worker finished in
    // order, with the queued CREATE TABLE done before it.
    confirmed.get();
    EXPECT_TRUE(queued.get());
    EXPECT_EQ(database->pending()->load(), 0u);
    EXPECT_EQ(database->writes()->load(), 0u);
    EXPECT_EQ(database->queued()->load(), 0u);
}

TEST_F(ServiceTest, AWorkerThatDiedLeavesTheDrainUnconfirmed) {
    // The exception escapes on the worker's thread, which ends at some later moment. The loop
    // below therefore polls, up to 1000 times a millisecond apart, until a push is refused.
    database->worker(3)->push(MaintenanceJob([](WorkerState&) -> void { throw std::runtime_error("fault"); }));
    auto file = names_on_worker(3, 1).front();
    // The failed job's worker is gone: its queue takes nothing more.
    for (int i = 0; i < 1000 && database->worker(3)->push(MaintenanceJob([](WorkerState&) {})); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(database->submit(DbRequest{"race", file, {statement(DbKind::scalar, "SELECT 1")}, Clock::now()}).error(),
              "database worker stopped");
    // A refused request must not stay counted as pending, or the number would never return to
    // zero.
    EXPECT_EQ(database->pending()->load(), 0u);
    // The dead thread cannot confirm, so the promise breaks and close() gives false instead of
    // waiting for ever.
    EXPECT_FALSE(close());
}

TEST_F(ServiceTest, AFloodOfRequestsNeverQueuesMoreThanTheServiceTakes) {
    // Four files on one worker, so the limit reached here is that of the worker's queue and not of
    // a single database.
    auto files = names_on_worker(1, 4);
    Hold hold;
    database->worker(1)->push(hold.job());
    hold.started.get_future().wait();

    std::atomic<int> accepted{0}, full{0};
    std::mutex answers_lock;
    std::vector<std::future<DbResult<DbAnswer>>> answers;
    std::vector<std::thread> producers;
    for (int p = 0; p < 8; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 100; ++i) {
                // Each producer starts at a different offset, so the four files are mixed:
                // producer 1 sends to files 1, 2, 3, 0, 1 and so on.
                auto queued = database->submit(DbRequest{"race", files[(p + i) % files.size()],
                                                         {statement(DbKind::scalar, "SELECT 1")}, Clock::now()});
                if (!queued) {
                    EXPECT_EQ(queued.error(), "database queue full");
                    ++full;
                    continue;
                }
                ++accepted;
                // The lock protects the vector; the two counters are atomic and need none.
                std::lock_guard guard(answers_lock);
                answers.push_back(std::move(*queued));
            }
        });
    for (auto& p : producers) p.join();
    // The number is exact because the parked worker takes nothing out while the producers run: 8
    // times 100 requests are sent, 128 fit and 672 are refused.
    EXPECT_EQ(accepted, 128);
    EXPECT_EQ(full, 800 - 128);
    // The holding job has already been taken from the queue, so the 128 entries are the accepted
    // requests.
    EXPECT_EQ(database->worker(1)->size(), 128u);
    hold.release.set_value();
    for (auto& answer : answers) EXPECT_TRUE(answer.get());
    EXPECT_TRUE(close());
    EXPECT_EQ(database->queued()->load(), 0u);
}

TEST_F(ServiceTest, WritesCountUntilTheirRequestIsDone) {
    Hold hold;
    database->worker(worker_of("race.db"))->push(hold.job());
    hold.started.get_future().wait();
    auto write = send("race.db", {statement(DbKind::run, "CREATE TABLE t (id INT)")});
    auto read = send("race.db", {statement(DbKind::all, "SELECT 1 AS x")});
    // Both requests are pending but one of them writes. The maintenance job that holds the worker
    // is in neither count.
    EXPECT_EQ(database->writes()->load(), 1u);
    EXPECT_EQ(database->pending()->load(), 2u);
    hold.release.set_value();
    EXPECT_TRUE(write.get());
    EXPECT_TRUE(read.get());
    EXPECT_TRUE(close());
    // Checked after the close is confirmed, so the result does not depend on whether the count
    // drops before or after the answer is handed over.
    EXPECT_EQ(database->writes()->load(), 0u);
}

TEST_F(ServiceTest, DateAddByMonthsEndsAtTheMonthsLastDay) {
    // February has no 31st: MySQL goes back to the last day, the 29th in the leap year 2024, while
    // SQLite's own '+1 month' would run over to 2024-03-02.
    auto answer = ask("race.db", DbKind::scalar, "SELECT DATE_ADD('2024-01-31', INTERVAL 1 MONTH)", true);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, DbAnswer{DbSingle{std::string("2024-02-29")}});
    EXPECT_TRUE(close());
}

TEST_F(ServiceTest, ASortBeyondTheHeapLimitIsAnErrorNotAnAbort) {
    // The service is built again so that it starts with the changed setting.
    database.reset();
    settings.run_ms = 600'000;
    database.emplace(base(), settings);
    testing::internal::CaptureStderr();
    // The format pads each number to 2000 digits, so 200000 rows give about 400 MB to sort.
    auto answer = ask("race.db", DbKind::all,
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
                      "SELECT x, printf('%02000d', x) AS s FROM c ORDER BY s DESC");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().text.starts_with("out of memory")) << answer.error();
    // The same worker and file answer again, so running out of memory cost one request and not the
    // process or the thread.
    EXPECT_TRUE(ask("race.db", DbKind::scalar, "SELECT 1"));
    EXPECT_TRUE(close());
}

TEST_F(ServiceTest, InFlightCountersAreSharedWhileHeld) {
    auto first = database->in_flight("race");
    EXPECT_EQ(database->in_flight("race"), first);
    EXPECT_NE(database->in_flight("chat"), first);
    // A weak pointer does not keep the counter alive. That it expires with `first` shows that the
    // service holds no owning pointer of its own, so unused names do not keep counters.
    std::weak_ptr<std::atomic<std::uint64_t>> gone = first;
    first.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(close());
}

// Reads in binary mode, so the comparison is byte for byte. A file that cannot be opened gives an
// empty string.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ServiceTest, ACorruptDatabaseIsQuarantinedAloneAndLeftAsItIs) {
    // Both files are on worker 0, so the good one also shows that the worker goes on serving after
    // it met the corrupt one.
    auto files = names_on_worker(0, 2);
    const std::string& bad = files[0];
    const std::string& good = files[1];
    for (const auto& f : files) {
        ASSERT_TRUE(ask(f, DbKind::run, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
        ASSERT_TRUE(ask(f, DbKind::run, "INSERT INTO t(name) VALUES ('a'), ('b')"));
    }
    // Closed and destroyed before the file is altered, so no open connection can answer from a
    // page it has cached.
    ASSERT_TRUE(close());
    database.reset();

    // The table's root is the second page.
    const std::filesystem::path path = base() / "db" / bad;
    {
        // Opened for reading and writing, because writing alone would truncate the file. With
        // pages of 4096 bytes, offset 4096 starts page 2; page 1 with the schema stays intact, so
        // the failure appears when the table is read.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(4096);
        out << std::string(4096, '\xa5');
    }
    // Taken after the damage, so the comparison at the end shows that the service neither repaired
    // nor changed the file.
    const std::string before = file_bytes(path);
    database.emplace(base(), settings);

    testing::internal::CaptureStderr();
    const std::string select = "SELECT name FROM t";
    EXPECT_EQ(ask(bad, DbKind::all, select).error(),
              "database corrupt: preserve file and journal for owner [" + select + "]");
    EXPECT_EQ(ask(bad, DbKind::all, select).error(), "database quarantined until restart");
    EXPECT_EQ(ask(bad, DbKind::run, "DELETE FROM t").error(), "database quarantined until restart");
    auto other = ask(good, DbKind::all, select);
    EXPECT_TRUE(other) << other.error();
    EXPECT_TRUE(close());
    std::string printed = testing::internal::GetCapturedStderr();

    const std::string line = "database " + bad +
                             ": quarantined until restart. Nothing deleted. Preserve the file and journal; verify "
                             "storage, then restart the server\n";
    // The order is part of the check: the quarantine notice comes first, then the failing read,
    // then the two requests refused without touching the file. The good database adds no line.
    EXPECT_EQ(printed, line + "database race: database corrupt: preserve file and journal for owner [" + select +
                           "]\n" + "database race: database quarantined until restart\n" +
                           "database race: database quarantined until restart\n");
    EXPECT_TRUE(database->gates()->quarantined(bad));
    EXPECT_FALSE(database->gates()->quarantined(good));
    EXPECT_EQ(file_bytes(path), before);
}

TEST_F(ServiceTest, AnImportKeepsItsDatabaseAndAFailedOneQuarantinesIt) {
    const std::string file = "shop.db";
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    on_worker(file, [&](WorkerState& s) {
        // The import waits for `released` while the worker goes on to refuse the request below, so
        // it does not run on the worker's thread. The future is captured by value and stays usable
        // after this lambda has returned.
        start_import(s, file, [released]() -> DbResult<void> {
            released.wait();
            return Err{DbFailure{FailureKind::commit_unknown, "database commit: import not confirmed"}};
        });
        // on_worker needs a result to put into its promise, so a value is returned that nobody
        // reads.
        return 0;
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(ask(file, DbKind::scalar, "SELECT 1").error(), "shop.db is under maintenance; retry when finished");
    // Must come before close(), which waits for the import to end; the two lines printed by then
    // carry its result.
    release->set_value();
    EXPECT_TRUE(close());
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("db import shop.db: database commit: import not confirmed\n"), std::string::npos);
    EXPECT_NE(printed.find("db shop.db: reconcile before reopening\n"), std::string::npos);
    EXPECT_TRUE(database->gates()->quarantined(file));
}

}  // namespace
}  // namespace tavo::db
