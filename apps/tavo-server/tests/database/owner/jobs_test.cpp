/*
 * Runs list, backup, daily, restore and import jobs and checks their printed lines, the files in
 * the backup folder and the databases they refuse. Each test starts with tables t and a and one
 * row in t. State lasts across the jobs of one test: a quarantine mark or a running import left by
 * one job is met by the next. Days pass by advancing the fixture's clock, and the snapshot names
 * follow from today().
 */
#include "database/owner/jobs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "database/owner/names.hpp"
#include "database/maintenance_fixture.hpp"

namespace tavo::db {
namespace {

namespace fs = std::filesystem;
using norv_net::unix_seconds;
using std::chrono::seconds;

struct JobsTest : MaintenanceFixture {
    void SetUp() override {
        MaintenanceFixture::SetUp();
        raw("CREATE TABLE t(v TEXT); CREATE TABLE a(x); INSERT INTO t VALUES ('a')");
    }
    // Whole days since 1970, rounded down: 172799 seconds are day 1 and 172800 are day 2.
    std::uint64_t today() const { return unix_seconds(clock.wall_now()) / 86400; }
};

TEST_F(JobsTest, ABackupOfEveryDatabaseWithNoneYetOnlySaysEachWorkerFinished) {
    TempDir empty;
    // Nothing here creates this folder, so the workers find no databases and must still finish
    // without an error.
    state->base = empty.path() / "data";
    for (std::size_t worker = 0; worker < 4; ++worker) {
        auto [out, err] = printed(request("backup", "", std::nullopt), worker);
        EXPECT_EQ(out, "db backup worker " + std::to_string(worker) + " finished\n");
        EXPECT_EQ(err, "");
    }
}

TEST_F(JobsTest, AJobForEveryDatabaseTakesOnlyThoseOfItsWorker) {
    // Recent pages may still be in the WAL, and the copy below takes the main file alone; the
    // checkpoint moves them in first.
    raw("PRAGMA wal_checkpoint(TRUNCATE)");
    fs::copy_file(file(), base() / "db" / "group.shop.db");
    for (const char* name : {"notes.txt", "Big.db", "group..db"}) write_text(base() / "db" / name, "");
    for (std::size_t worker = 0; worker < 4; ++worker) {
        SCOPED_TRACE(worker);
        std::string out = printed(request("list", "", std::nullopt), worker).first;
        // Both sides are booleans: the name must appear in the output of its own worker and be
        // absent from the other three.
        for (const char* name : {"race.db", "group.shop.db"})
            EXPECT_EQ(out.find(std::string("db ") + name + " ") != std::string::npos, worker_of(name) == worker)
                << out;
        EXPECT_EQ(out.find("Big"), std::string::npos);
        EXPECT_EQ(out.find("group..db"), std::string::npos);
    }
}

TEST_F(JobsTest, AListTellsTheSizeTheTablesAndWhenTheLastBackupWasWritten) {
    auto [out, err] = printed(request("list"));
    // Table a is listed before t although t was created first.
    EXPECT_EQ(out, "db race.db 12288 bytes; last backup: never\n  a\n  t\ndb list worker 0 finished\n");
    EXPECT_EQ(err, "");

    printed(request("backup"));
    std::string manual = only("manual-");
    ASSERT_NE(manual, "");
    // Written 5 s before the clock's now.
    auto written = clock.wall_now() - seconds(5);
    timespec times[2];
    // UTIME_OMIT keeps the access time and makes the kernel ignore tv_sec, which is therefore left
    // unset.
    times[0].tv_nsec = UTIME_OMIT;
    // The file system stamps new files with the real time, not the test clock's, so the age in the
    // list is only predictable with a time set by hand.
    times[1].tv_sec = static_cast<time_t>(unix_seconds(written));
    times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (backups() / manual).c_str(), times, 0), 0);
    EXPECT_EQ(printed(request("list")).first,
              "db race.db 12288 bytes; last backup: 5 seconds ago\n  a\n  t\ndb list worker 0 finished\n");
}

TEST_F(JobsTest, OnlyAPublishedBackupNameCanBeRestored) {
    // A name needs a known prefix and a plain number without sign or leading zero that fits 64
    // bits: 18446744073709551615 still does, one more does not. Well-formed names get as far as
    // looking for the file and fail there, as none exists.
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"race.db", "not a published backup"},
        {"manual-007.db", "not a published backup"},
        {"manual-+7.db", "not a published backup"},
        {"manual-.db", "not a published backup"},
        {"day-18446744073709551616.db", "not a published backup"},
        {"manual-7.db", "invalid snapshot: database storage: entity not found"},
        {"day-18446744073709551615.db", "invalid snapshot: database storage: entity not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, err] = printed(request("restore", c.name));
        EXPECT_EQ(err, std::string("db restore race.db: ") + c.error + "\n");
    }
}

TEST_F(JobsTest, ADatabaseThatIsNoRegularFileIsNotTouched) {
    fs::create_directory(base() / "db" / "folder.db");
    fs::create_symlink(file(), base() / "db" / "link.db");
    // Opening a pipe for reading waits for a writer, and none ever comes here: a job that opened
    // it that way before checking its type would hang.
    ASSERT_EQ(::mkfifo((base() / "db" / "pipe.db").c_str(), 0600), 0);
    for (const char* name : {"folder.db", "link.db", "pipe.db"}) {
        SCOPED_TRACE(name);
        for (const char* command : {"list", "backup", "daily"}) {
            auto done = job(command, "", name);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().text, name == std::string("link.db") ? "database reparse point" : "not a regular file");
        }
    }
    EXPECT_EQ(job("list", "", "gone.db").error().text, "database missing");
}

TEST_F(JobsTest, ACorruptDatabaseIsQuarantinedForTheRestOfTheRun) {
    // A full 4096 bytes, but without the header that every SQLite file starts with.
    std::string garbage(4096, 'x');
    write_text(base() / "db" / "shop.db", garbage);
    auto [out, err] = printed(request("backup", "", "shop.db"));
    EXPECT_EQ(err, "db backup shop.db: database corrupt: preserve file and journal for owner\n");
    EXPECT_TRUE(gates->quarantined("shop.db"));
    // A job of another kind meets the mark too: it reports the quarantine and lists nothing, but
    // the worker still finishes.
    auto [out2, err2] = printed(request("list", "", "shop.db"));
    EXPECT_EQ(out2, "db list worker 0 finished\n");
    EXPECT_EQ(err2, "db shop.db quarantined\n");
    EXPECT_EQ(read_text(base() / "db" / "shop.db"), garbage);
}

TEST_F(JobsTest, TheDailySnapshotKeepsTheNewestSevenAndReportsWhatIsNoDatabase) {
    // The manual backup is a valid database to copy, so the made-up daily snapshots below can pass
    // as real ones.
    printed(request("backup"));
    std::string manual = only("manual-");
    // Eight older days and today's new snapshot make nine. The newest seven are days 0 to 6 back,
    // so 7 and 8 are removed.
    for (std::uint64_t back = 1; back <= 8; ++back)
        fs::copy_file(backups() / manual, backups() / day_name(today() - back));
    // Older than any snapshot kept, but not a database, so it is reported and left in place
    // instead of deleted.
    write_text(backups() / day_name(today() - 20), std::string(600, 'x'));
    // Later than today and of other names: never touched.
    fs::copy_file(backups() / manual, backups() / day_name(today() + 1));
    fs::copy_file(backups() / manual, backups() / "day-01.db");

    auto [out, err] = printed(request("daily"));
    EXPECT_EQ(out, "db snapshot race.db/" + day_name(today()) + "\n");
    std::string report = "db race.db: keeping unverified daily snapshot " + std::to_string(today() - 20) +
                         " for inspection\n";
    EXPECT_EQ(err, report);
    std::vector<std::string> kept = {"day-01.db", manual};
    kept.push_back(day_name(today() + 1));
    // The unverified one, 20 days back, stays in addition to the seven and does not count as one
    // of them.
    for (std::uint64_t back : {20, 6, 5, 4, 3, 2, 1, 0}) kept.push_back(day_name(today() - back));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(backups()), kept);

    // Today's is there: nothing more. Tomorrow's is there too (made by hand).
    EXPECT_EQ(printed(request("daily")), std::make_pair(std::string(), std::string()));
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(printed(request("daily")), std::make_pair(std::string(), std::string()));
    // Now two days on, with no snapshot for this day yet. The folder held 11 names; one is added
    // and two go, which leaves 10. The two removed were 5 and 6 days back at the start and are 7
    // and 8 back now.
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(printed(request("daily")).second, report);
    // One more, and the two oldest of the seven before gone.
    EXPECT_EQ(names_in(backups()).size(), kept.size() - 1);
    EXPECT_FALSE(fs::exists(backups() / day_name(today() - 7)));
    EXPECT_FALSE(fs::exists(backups() / day_name(today() - 8)));
}

TEST_F(JobsTest, TheDailySnapshotNeedsAWalDatabaseAndLeavesCandidatesForLater) {
    auto none = daily_candidates(base(), *cancel, clock);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::vector<std::string>{"race.db"});
    ASSERT_TRUE(job("daily"));
    // A database is a candidate only until it has a snapshot for the day.
    EXPECT_TRUE(daily_candidates(base(), *cancel, clock)->empty());

    // With no connection open and so no WAL beside it.
    connection.reset();
    ASSERT_FALSE(fs::exists(file().string() + "-wal"));
    // With a snapshot of the day in place a daily job does nothing, so each attempt needs a new
    // day.
    clock.advance(std::chrono::hours(24));
    auto alone = job("daily");
    EXPECT_TRUE(alone) << alone.error();

    reopen();
    raw("PRAGMA journal_mode=DELETE");
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(job("daily").error().text, "database WAL unavailable");
}

TEST_F(JobsTest, AnImportRunsOnAThreadOfItsOwnAndTheNextJobWithTheHoldReapsIt) {
    auto with_hold = [&](MaintenanceRequest r) {
        // The import's thread holds the database until it ends.
        auto hold = gates->acquire("race.db", "");
        // At most 5000 waits of 1 ms, so an import that never lets go fails the test instead of
        // blocking it.
        for (int tries = 0; !hold && tries < 5000; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            hold = gates->acquire("race.db", "");
        }
        EXPECT_TRUE(hold);
        // The hold moves into the request and lives as long as something shares it, which lets it
        // outlast this lambda.
        if (hold) r.gate = std::make_shared<const GateGuard>(std::move(*hold));
        return r;
    };
    testing::internal::CaptureStdout();
    // Stderr stays captured across both jobs, because the import's thread may write its error at
    // any moment until it ends.
    testing::internal::CaptureStderr();
    run_maintenance_job(with_hold(request("import", "race.sql")), 0, *state, clock);
    std::string started = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    // The argument is evaluated first, so the list job starts only once the import's thread has
    // given up its hold.
    run_maintenance_job(with_hold(request("list")), 0, *state, clock);
    std::string listed = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, "");
    EXPECT_TRUE(listed.starts_with("db race.db ")) << listed;
    EXPECT_FALSE(state->imports.contains("race.db"));
    EXPECT_EQ(err, "db import race.db: dump missing\n");
}

// Closing any descriptor of a file drops every POSIX lock this process holds
// on it, SQLite's among them: maintenance reads live files' metadata only.
TEST_F(JobsTest, AListLeavesTheLocksOfAnOpenWriteTransactionInPlace) {
    // IMMEDIATE takes the write lock at once and not at the first write.
    raw("BEGIN IMMEDIATE; INSERT INTO t VALUES ('held')");
    auto write_lock_held_elsewhere = [&] {
        // F_GETLK does not report locks of the asking process, and a child does not inherit them,
        // so only a child can see this one. It leaves by _exit, which skips the parent's exit
        // handlers and buffered output.
        pid_t child = ::fork();
        if (child == 0) {
            // The WAL write lock: the first lock byte of the shared-memory file.
            int fd = ::open((file().string() + "-shm").c_str(), O_RDWR);
            struct flock lock {};
            // The call overwrites l_type with F_UNLCK when nothing stands in the way; any other
            // value means the lock is held, and the child exits with 0.
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = 120;
            lock.l_len = 1;
            ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // Shows that the probe sees the lock at all; otherwise the checks after each job would prove
    // nothing.
    ASSERT_TRUE(write_lock_held_elsewhere());
    for (const char* command : {"list", "backup"}) {
        SCOPED_TRACE(command);
        auto [out, err] = printed(request(command));
        EXPECT_EQ(err, "");
        EXPECT_TRUE(write_lock_held_elsewhere());
    }
    raw("COMMIT");
    // The transaction outlived both jobs, so its row is there next to the first.
    EXPECT_EQ(live_rows(), "a;held;");
}

}  // namespace
}  // namespace tavo::db
