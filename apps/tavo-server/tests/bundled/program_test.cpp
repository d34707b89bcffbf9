/*
 * Runs the server program three times in one temporary folder: init fills it, check compares it
 * with what the build carries, and a plain start has to leave it as it is. The runs need this
 * order, since the later two work on what init left on disk. The record read after init is the
 * yardstick for the last run.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "bundled/records.hpp"
#include "bundled/table.hpp"
#include "check/report.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace tavo::bundled {
namespace {

namespace fs = std::filesystem;

TEST(DefaultResourcesProgram, InitWritesThemCheckFindsThemAndAStartWritesNothing) {
    TempDir dir;
    Ran init = run_program({"init"}, dir.path());
    ASSERT_EQ(init.status, 0) << init.err;
    // The whole output is compared as one string, so init must name these two files first and then
    // the resources in the order of default_files().
    std::string wrote = "wrote ./server.toml\nwrote ./admins.txt\n";
    for (const BundledFile& file : default_files()) {
        wrote += "wrote ./resources/" + std::string(file.path) + "\n";
        EXPECT_EQ(read_text(dir.path() / "resources" / file.path), file.content) << file.path;
    }
    EXPECT_EQ(init.out, wrote + "next: look over server.toml, then run tavo-server (HOSTING.md has the rest)\n");
    EXPECT_EQ(init.err, "");
    const std::string record = read_text(dir.path() / "resources/.bundled.json");
    auto read = read_record(record);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->build, 192u);
    EXPECT_EQ(read->files.size(), default_files().size());

    // Every checked file this build carries is found the same; those it doesn't carry yet count as missing.
    std::size_t carried = 0;
    for (const check::CheckedFile& file : check::checked_files())
        carried += file.text.has_value();
    // With 10 checked files of which 8 are carried, the line must say missing 2.
    const std::string line = carried == check::checked_files().size()
                                 ? "fine: bundled files match; use resources to check what started"
                                 : "look at this: bundled files missing " +
                                       std::to_string(check::checked_files().size() - carried) +
                                       ", different 0, unchecked 0";
    // Port 0 lets the system pick a free port.
    Ran check = run_program({"--bind", "127.0.0.1:0", "check"}, dir.path());
    EXPECT_NE(check.out.find(line), std::string::npos) << check.out;

    Ran again = run_program({"--bind", "127.0.0.1:0"}, dir.path(), {"TAVO_PLAIN_UDP=1"});
    // The installer says nothing; the resources thread finds no resource to run.
    EXPECT_EQ(stable(again.out).find("resources: "), std::string::npos) << again.out;
    // Compared as text, so even a rewrite that changed only the spacing would fail.
    EXPECT_EQ(read_text(dir.path() / "resources/.bundled.json"), record);
}

}  // namespace
}  // namespace tavo::bundled
