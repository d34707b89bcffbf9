/*
 * Runs maintenance jobs inside the test process, on a database the test keeps open, and reads back
 * what they leave. A request can go straight to maintain through job, which returns the result, or
 * through run_maintenance_job in printed, which returns the captured output. The other helpers
 * list the backup folder and read rows from the live database or from a file.
 */
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/owner/jobs.hpp"
#include "database/snapshot/checks.hpp"
#include "database/database_fixture.hpp"
#include "test_clock.hpp"

namespace tavo::db {

// A live "race.db" with a worker's state over its data folder, for running
// maintenance jobs as a worker runs them.
struct MaintenanceFixture : DatabaseFixture {
    // Jobs take their time from here, so a test can move to the next day without waiting.
    norv_net::test_support::TestClock clock;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // Shared with the state, so a test can take a hold itself or see which database a job
    // quarantined.
    std::shared_ptr<DbGates> gates = std::make_shared<DbGates>();
    std::unique_ptr<WorkerState> state;

    std::filesystem::path backups() const { return base() / "backups" / "race.db"; }

    void SetUp() override {
        DatabaseFixture::SetUp();
        // Built after the base SetUp, since it needs the folder and the settings. The state gets a
        // copy of the settings: a later change to them reaches job but not printed.
        state = std::make_unique<WorkerState>(WorkerState{base(), std::make_shared<const Settings>(settings), gates,
                                                          std::make_shared<std::atomic<std::uint64_t>>(0), {}, {}, {}});
    }

    MaintenanceRequest request(std::string command, std::string argument = "",
                               std::optional<std::string> target = "race.db") {
        // Every request shares the one cancel flag. An empty target stands for all databases of
        // the worker.
        return {std::move(command), std::move(argument), std::move(target), cancel, nullptr, nullptr};
    }
    DbResult<void> job(std::string command, std::string argument = "", const std::string& file = "race.db") {
        return maintain(request(std::move(command), std::move(argument), file), base(), settings, file, clock);
    }
    // What a worker prints for the job: standard output, then standard error.
    std::pair<std::string, std::string> printed(const MaintenanceRequest& r, std::size_t worker = 0) {
        // GoogleTest allows one capture per stream at a time, so printed must not be called while
        // a test captures either stream.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run_maintenance_job(r, worker, *state, clock);
        std::string out = testing::internal::GetCapturedStdout();
        return {out, testing::internal::GetCapturedStderr()};
    }

    std::vector<std::string> names_in(const std::filesystem::path& folder) const {
        std::vector<std::string> names;
        // With an error code a missing folder gives an empty list instead of an exception.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified; sorting lets tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The only published backup of a kind.
    std::string only(std::string_view prefix) const {
        std::string found;
        for (const std::string& name : names_in(backups()))
            if (name.starts_with(prefix)) {
                // A second match fails the test without ending it; no match gives an empty string,
                // which callers check.
                EXPECT_TRUE(found.empty()) << found << " and " << name;
                found = name;
            }
        return found;
    }
    // The rows of t in order, as one text.
    static std::string rows(sqlite3* db) {
        std::string out;
        sqlite3_exec(
            db, "SELECT v FROM t ORDER BY v",
            [](void* into, int, char** values, char**) {
                *static_cast<std::string*>(into) += std::string(values[0] ? values[0] : "NULL") + ";";
                // Anything but 0 would make SQLite stop after this row.
                return 0;
            },
            &out, nullptr);
        return out;
    }
    // Needs the fixture's connection open, and so also sees rows of its uncommitted transaction.
    std::string live_rows() { return rows(connection->handle()); }
    static std::string file_rows(const std::filesystem::path& path) {
        auto opened = open_file(path, SQLITE_OPEN_READONLY);
        EXPECT_TRUE(opened) << opened.error();
        return opened ? rows(opened->handle()) : "";
    }
};

}  // namespace tavo::db
