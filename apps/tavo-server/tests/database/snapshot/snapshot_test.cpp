/*
 * Tests writing, checking, cancelling and restoring snapshots of a live SQLite database, with the
 * clock and the cancel flag in the test's hands. A backup grows in a file whose name starts with
 * "partial-" and appears under its final name when finished. A restore first checks the chosen
 * snapshot, then publishes the present content as a "before-" backup, and then copies the snapshot
 * over the live file. The tests follow these steps by watching the backup folder, and compare file
 * bytes or rows to see what a failure at each point left behind.
 */
#include "database/snapshot/snapshot.hpp"

#include <gtest/gtest.h>

#include "database/owner/names.hpp"
#include "database/snapshot/checks.hpp"
#include "database/maintenance_fixture.hpp"

namespace tavo::db {
namespace {

namespace fs = std::filesystem;

struct SnapshotTest : MaintenanceFixture {
    // The base set-up comes first, as raw() and backups() build on it. The rows 'a' and 'b' are
    // the "a;b;" that later checks expect.
    void SetUp() override {
        MaintenanceFixture::SetUp();
        raw("CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('a'), ('b')");
        fs::create_directories(backups());
    }
    // Calls snapshot directly, without going through a maintenance job. The context is made anew
    // for each call, so a changed size limit or cancel flag counts from the next write on.
    DbResult<void> write(std::string_view name) {
        SnapshotContext context{backups(), settings.file_bytes, *cancel, clock};
        return snapshot(context, connection->handle(), name);
    }
};

TEST_F(SnapshotTest, APublishedSnapshotIsOneCheckedFileInRollbackJournalMode) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(write("manual-1.db"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "db snapshot race.db/manual-1.db\n");
    // One name in the folder means that neither a partial file nor a sidecar was left.
    EXPECT_EQ(names_in(backups()), std::vector<std::string>{"manual-1.db"});
    auto opened = open_snapshot(backups() / "manual-1.db", settings.file_bytes, *cancel);
    ASSERT_TRUE(opened) << opened.error();
    auto mode = query_journal_mode(opened->handle());
    ASSERT_TRUE(mode);
    // "delete" is SQLite's rollback-journal mode. A database in WAL mode would want -wal and -shm
    // files beside it, and the backup could not be handled as one file.
    EXPECT_EQ(*mode, "delete");
    EXPECT_EQ(rows(opened->handle()), "a;b;");
    EXPECT_TRUE(looks_like_database(backups() / "manual-1.db"));
}

TEST_F(SnapshotTest, ATakenNameFailsAtPublishingAndLeavesTheFirstCopyAlone) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(write("manual-1.db"));
    std::string first = read_text(backups() / "manual-1.db");
    // Makes the second copy differ from the first, so that an overwrite would show in the byte
    // comparison below.
    raw("INSERT INTO t VALUES ('c')");
    clock.advance(std::chrono::seconds(1));
    auto second = write("manual-1.db");
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "database storage: entity already exists");
    EXPECT_EQ(read_text(backups() / "manual-1.db"), first);
    // The failed second copy must also clear away what it had written before publishing.
    EXPECT_EQ(names_in(backups()), std::vector<std::string>{"manual-1.db"});
}

TEST_F(SnapshotTest, AFileThatIsNoGoodSnapshotIsRefusedBeforeItIsRead) {
    // The SQLite file header starts with 15 characters and a closing zero byte. Copying 15
    // characters over 16 zeros leaves that last byte in place.
    std::string header(16, '\0');
    std::copy_n("SQLite format 3", 15, header.begin());
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* error;
        bool looks_like_database;
    } cases[] = {
        {"a stale WAL beside it",
         [this](const fs::path& p) {
             ASSERT_TRUE(write(p.filename().string()));
             // The snapshot itself is good and the sidecar is empty; its mere presence is enough
             // for a refusal.
             write_text(p.string() + "-wal", "");
         },
         "snapshot has sidecar", false},
        {"100 bytes", [](const fs::path& p) { write_text(p, std::string(100, 'x')); }, "snapshot size", false},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "snapshot size", false},
        {"a link", [this](const fs::path& p) {
             // The link leads to a valid snapshot, so it is refused for being a link and not for
             // its content.
             ASSERT_TRUE(write("manual-9.db"));
             fs::create_symlink(backups() / "manual-9.db", p);
         },
         "database reparse point", false},
        {"over the size limit",
         [this](const fs::path& p) {
             // The table has two rows here, so this adds two blobs of 4000 bytes. The copy is
             // written under the normal limit, which is then lowered to 4096 so that opening it
             // fails. looks_like_database takes no limit and still says yes.
             raw("INSERT INTO t SELECT randomblob(4000) FROM t");
             ASSERT_TRUE(write(p.filename().string()));
             settings.file_bytes = 4096;
         },
         "snapshot size", true},
        {"a header and garbage", [&](const fs::path& p) { write_text(p, header + std::string(1000, 'x')); },
         "database corrupt: preserve file and journal for owner", true},
        {"missing", [](const fs::path&) {}, "database storage: entity not found", false},
    };
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        fs::path path = backups() / ("day-" + std::to_string(i) + ".db");
        cases[i].make(path);
        auto opened = open_snapshot(path, settings.file_bytes, *cancel);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text, cases[i].error);
        EXPECT_EQ(looks_like_database(path), cases[i].looks_like_database);
        // One case lowers the limit; without this the following cases could fail for size instead
        // of their own reason.
        settings.file_bytes = Settings{}.file_bytes;
    }
    testing::internal::GetCapturedStdout();
}

// Sets the cancel flag once a file of the backup folder passes `ready`.
struct Canceller {
    // Declared before `thread`, since the thread starts during construction and reads the flag at
    // once.
    std::atomic<bool> done = false;
    std::thread thread;
    template <class Ready>
    Canceller(SnapshotTest& test, Ready ready)
        : thread([this, &test, ready] {
              // Looks through the folder again and again, until a file qualifies or the destructor
              // ends the search.
              while (!done)
                  for (const std::string& name : test.names_in(test.backups()))
                      if (ready(test.backups() / name)) {
                          *test.cancel = true;
                          return;
                      }
          }) {}
    ~Canceller() {
        // Set before the join, so the thread also ends when no file ever matched. A std::thread
        // destroyed while still joinable would terminate the program.
        done = true;
        thread.join();
    }
};

TEST_F(SnapshotTest, ACancelledCopyLeavesNoPartialAndTheLiveFileAsItWas) {
    // About 50 MB, so that the copy takes many steps.
    raw("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50000) "
        "INSERT INTO t SELECT randomblob(1000) FROM c");
    // Moves the WAL's content into the main file and empties the WAL, so that the bytes read next
    // hold the complete table.
    raw("PRAGMA wal_checkpoint(TRUNCATE)");
    std::string before = read_text(file());
    std::pair<std::string, std::string> printed_backup;
    {
        // Once the copy has started to write its partial file.
        Canceller canceller(*this, [](const fs::path& path) {
            // The file may be gone between listing and looking, so a failed stat counts as not
            // ready. Beyond 1 MiB the copy is under way, with most of the 50 MB still to come.
            struct stat st;
            return path.filename().string().starts_with("partial-") && ::stat(path.c_str(), &st) == 0 &&
                   st.st_size > (1 << 20);
        });
        printed_backup = printed(request("backup"));
    }
    // The worker reports that it finished even though its one backup was cancelled; the failure is
    // in the error output.
    EXPECT_EQ(printed_backup.first, "db backup worker 0 finished\n");
    EXPECT_EQ(printed_backup.second, "db backup race.db: backup copy failed: maintenance cancelled\n");
    EXPECT_TRUE(names_in(backups()).empty());
    EXPECT_EQ(read_text(file()), before);

    // A restore's copy cancelled: said as it is, and nothing of it stays.
    *cancel = false;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(job("backup"));
    testing::internal::GetCapturedStdout();
    std::string manual = only("manual-");
    // Makes the live rows differ from the snapshot, so a restore that went through would be
    // noticed.
    raw("DELETE FROM t WHERE rowid % 2 = 0");
    std::string rows_before = live_rows();
    clock.advance(std::chrono::seconds(1));
    std::pair<std::string, std::string> printed_restore;
    {
        // Once the preimage is published: the copy comes next.
        Canceller canceller(*this, [](const fs::path& path) { return path.filename().string().starts_with("before-"); });
        printed_restore = printed(request("restore", manual));
    }
    EXPECT_EQ(printed_restore.second, "db restore race.db: maintenance cancelled\n");
    EXPECT_EQ(live_rows(), rows_before);
    // The worker's own state and the shared gates are both checked: a restore stopped before it
    // changed the file must leave the database open for use.
    EXPECT_FALSE(state->quarantined.contains("race.db"));
    EXPECT_FALSE(gates->quarantined("race.db"));
}

TEST_F(SnapshotTest, ARestoreBringsBackTheSnapshotAndKeepsWhatItReplacedAsARestorableBackup) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(job("backup"));
    std::string manual = only("manual-");
    raw("DELETE FROM t; INSERT INTO t VALUES ('z')");
    clock.advance(std::chrono::seconds(1));
    auto restored = job("restore", manual);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(live_rows(), "a;b;");
    // Looked up now, because the second restore keeps a preimage of its own.
    std::string before = only("before-");
    EXPECT_TRUE(is_published_backup(before));
    EXPECT_EQ(file_rows(backups() / before), "z;");

    clock.advance(std::chrono::seconds(1));
    // The preimage is restored like an ordinary backup, which makes the first restore reversible:
    // from "a;b;" back to "z;".
    ASSERT_TRUE(job("restore", before));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(live_rows(), "z;");
    EXPECT_NE(out.find("db race.db restored\n"), std::string::npos) << out;
}

TEST_F(SnapshotTest, ARestoreFromABadSnapshotChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* error;
    } cases[] = {
        {"a stale WAL beside it",
         [this](const fs::path& p) {
             ASSERT_TRUE(write(p.filename().string()));
             write_text(p.string() + "-wal", "");
         },
         "invalid snapshot: snapshot has sidecar"},
        {"100 bytes", [](const fs::path& p) { write_text(p, std::string(100, 'x')); }, "invalid snapshot: snapshot size"},
    };
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Gives manual-10.db and manual-11.db, names that the restore job takes as backups.
        std::string name = "manual-" + std::to_string(i + 10) + ".db";
        cases[i].make(backups() / name);
        auto restored = job("restore", name);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().text, cases[i].error);
        EXPECT_FALSE(restored.error().quarantines());
        EXPECT_EQ(live_rows(), "a;b;");
        // An empty name means no "before-" file exists: the snapshot is rejected before the
        // present content is saved, and long before the live file is written.
        EXPECT_EQ(only("before-"), "");
    }
    testing::internal::GetCapturedStdout();
}

TEST(RestoreFailureTextTest, OnlyCopiesThatLeftTheFileUntouchedAreReportedAsTheyAre) {
    struct Case {
        const char* error;
        const char* reported;
        bool quarantines;
    } cases[] = {
        {"backup busy", "backup busy", false},
        {"maintenance cancelled", "maintenance cancelled", false},
        {"backup refused: out of memory", "backup refused: out of memory", false},
        {"database storage unavailable", "database commit: restore not confirmed; preimage retained", true},
        {"attempt to write a readonly database", "database commit: restore not confirmed; preimage retained", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Errors known to come before a change keep their text. With the others the file may be
        // half written, so the outcome is reported as unconfirmed and the database is quarantined.
        DbFailure reported = restore_failure_text(DbFailure(c.error));
        EXPECT_EQ(reported.text, c.reported);
        EXPECT_EQ(reported.quarantines(), c.quarantines);
    }
}

}  // namespace
}  // namespace tavo::db
