// The db command at the console of the real program on 127.0.0.1, in a
// temporary folder.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "database/sqlite/connection.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace tavo::db {
namespace {

namespace fs = std::filesystem;

const std::string kQueued = "database job queued; see server log\n";

// data/db/race.db with a table of `rows` rows of 1000 bytes.
void make_race_db(const fs::path& folder, int rows) {
    auto opened = open(folder / "data", Settings{}, "race.db");
    ASSERT_TRUE(opened) << opened.error();
    // The recursion starts at 1 and adds a number while x < rows, so it ends at exactly `rows` of
    // them. With 20000 rows the file is a little over 20 MB, which keeps a backup running long
    // enough to be caught at work.
    std::string fill = "CREATE TABLE laps(v BLOB); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                       "WHERE x < " + std::to_string(rows) + ") INSERT INTO laps SELECT randomblob(1000) FROM c";
    ASSERT_TRUE(exec(*opened, fill.c_str()));
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec passed, a folder that can't be opened gives an empty list instead of an exception.
    // Directory order is unspecified, so the names are sorted before they are compared or picked
    // by position.
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads on until `n` more lines hold `part` after `from`.
bool wait_count(ServerProgram& server, const std::string& part, std::size_t n, std::size_t from) {
    for (std::size_t seen = 0; seen < n; ++seen) {
        if (!server.wait_for(part, from)) return false;
        // Moving past the match makes the next round wait for a new line instead of counting the
        // same one again.
        from = server.output().find(part, from) + part.size();
    }
    return true;
}

TEST(DbConsole, ARunningServerListsBacksUpAndRestoresAtItsConsole) {
    TempDir dir;
    make_race_db(dir.path(), 20000);
    ServerProgram server({"--bind", "127.0.0.1:0"}, dir.path(), {}, true);
    ASSERT_TRUE(server.wait_for("world: "));
    server.type("db list");
    // The workers finish in no fixed order, so the listing is whole only when all four have said
    // so.
    for (int worker = 0; worker < 4; ++worker)
        ASSERT_TRUE(server.wait_for("db list worker " + std::to_string(worker) + " finished\n"));
    EXPECT_TRUE(std::regex_search(server.output(),
                                  std::regex("db race\\.db [0-9]+ bytes; last backup: never\n  laps\n")))
        << server.output();

    // One line each, faster than a backup of 20 MB: the fifth finds four in flight.
    std::size_t from = server.output().size();
    server.type("db backup race\ndb backup race\ndb backup race\ndb backup race\ndb backup race");
    ASSERT_TRUE(server.wait_for("database maintenance busy\n", from));
    // The refusal can come while the four accepted backups still run. Their worker lines are
    // awaited before the output is counted and the folder is listed.
    ASSERT_TRUE(wait_count(server, "db backup worker", 4, from));
    std::string backups = server.output().substr(from);
    EXPECT_EQ(count_of(backups, kQueued), 4u) << backups;
    EXPECT_EQ(count_of(backups, "database maintenance busy\n"), 1u) << backups;

    auto published = names_in(dir.path() / "data" / "backups" / "race.db");
    ASSERT_FALSE(published.empty());
    from = server.output().size();
    server.type("db restore race " + published.front());
    EXPECT_TRUE(server.wait_for("db race.db restored\n", from));
    server.signal(SIGINT);
    Ran ran = server.finish();
    EXPECT_EQ(ran.status, 0);
    // Four accepted backups make four manual- snapshots. The one before- snapshot comes from the
    // restore, which keeps a copy of its own.
    EXPECT_EQ(count_of(ran.out, "db snapshot race.db/manual-"), 4u) << ran.out;
    EXPECT_EQ(count_of(ran.out, "db snapshot race.db/before-"), 1u) << ran.out;
    EXPECT_EQ(ran.err, kPlainUdp);
}

TEST(DbConsole, AKilledBackupLeavesThePublishedCopiesAndALaterListAsTheyWere) {
    TempDir dir;
    make_race_db(dir.path(), 20000);
    fs::path backups = dir.path() / "data" / "backups" / "race.db";
    std::string first;
    {
        ServerProgram server({"--bind", "127.0.0.1:0"}, dir.path(), {}, true);
        ASSERT_TRUE(server.wait_for("world: "));
        server.type("db backup race");
        ASSERT_TRUE(server.wait_for("db snapshot race.db/manual-"));
        ASSERT_TRUE(server.wait_for("db backup worker"));
        // Read after the worker's line, when the first backup is done, so the name and the bytes
        // kept here are those of a published copy.
        first = names_in(backups).at(0);
        std::string kept = read_text(backups / first);

        server.type("db backup race");
        std::string partial;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The partial- file is there only while the copy runs, hence the poll each millisecond.
        // After 10 s the loop gives up and the assertion below fails.
        while (partial.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& name : names_in(backups))
                if (name.starts_with("partial-")) partial = name;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(partial.empty());
        // SIGKILL can't be caught, so the program gets no chance to tidy up. It has to land before
        // the copy is published, or the last check of this block would find two manual- names.
        server.signal(SIGKILL);
        server.finish();
        EXPECT_EQ(read_text(backups / first), kept);
        for (const std::string& name : names_in(backups))
            if (name.starts_with("partial-")) { EXPECT_TRUE(fs::remove(backups / name)) << name; }
        EXPECT_EQ(names_in(backups), std::vector<std::string>{first});
    }
    ServerProgram again({"--bind", "127.0.0.1:0"}, dir.path(), {}, true);
    ASSERT_TRUE(again.wait_for("world: "));
    again.type("db list");
    for (int worker = 0; worker < 4; ++worker)
        ASSERT_TRUE(again.wait_for("db list worker " + std::to_string(worker) + " finished\n"));
    // 20000 rows of 1000 bytes need more than 20,000,000 bytes, hence eight digits. The age shows
    // that a new process still finds the first backup, which it didn't make itself.
    EXPECT_TRUE(std::regex_search(again.output(),
                                  std::regex("db race\\.db [0-9]{8} bytes; last backup: [0-9]+ seconds ago\n  laps\n")))
        << again.output();
    again.signal(SIGINT);
    Ran ran = again.finish();
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, kPlainUdp);
}

}  // namespace
}  // namespace tavo::db
