// The real program under another name in a temporary folder, as a hand-over
// leaves it: a build that has not proven itself, with the previous program beside it.

#include <gtest/gtest.h>

#include "restart/fakes.hpp"
#include "restart/paths.hpp"

namespace tavo::restart {
namespace {

namespace fs = std::filesystem;

// The folder is declared first because the other paths are built from it, and members are
// initialised in that order before the constructor body uses them.
class StagedProgram : public ::testing::Test {
protected:
    StagedProgram() {
        // A hard link can't cross file systems, so a temporary folder on another one gets a copy
        // instead.
        std::error_code no_link;
        fs::create_hard_link(TAVO_SERVER_BINARY, program, no_link);
        if (no_link) fs::copy_file(TAVO_SERVER_BINARY, program);
        testing::write_recorder(previous, record, "previous");
    }
    // A server that prints its world line would run on, so it is stopped with SIGINT. Without that
    // line no signal is sent, and finish reports how the program ended by itself.
    Ran run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        ServerProgram server(args, dir.path(), env, false, program);
        if (server.wait_for("world: ")) server.signal(SIGINT);
        return server.finish();
    }

    TempDir dir;
    fs::path program = dir.path() / "tavo-server";
    fs::path previous = dir.path() / "tavo-server.previous";
    fs::path record = dir.path() / "started";
};

// 25:00 is no valid time, so the start fails. The same arguments end with status 1 when the build
// is proven; the 0 here comes from the recorder that took over, which also shows that the
// arguments were passed on unchanged.
TEST_F(StagedProgram, AFatalStartOfAnUnprovenBuildGoesBackToThePreviousProgram) {
    write_text(unproven_path(program), previous.string() + "\n");
    Ran ran = run({"--time", "25:00", "--bind", "127.0.0.1:0"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.err.starts_with("--time: ")) << ran.err;
    EXPECT_TRUE(ran.err.ends_with("build 192 didn't start: going back to " + previous.string() + "\n")) << ran.err;
    EXPECT_EQ(read_text(record), "previous\n--time\n25:00\n--bind\n127.0.0.1:0\n");
    EXPECT_TRUE(fs::equivalent(dir.path() / "tavo-server.failed", TAVO_SERVER_BINARY));
    EXPECT_FALSE(fs::exists(unproven_path(program)));
}

// The marker's first line is empty, so it names no program to go back to. In the update folder the
// build's number goes into "failed" and the process ends with 75, leaving the next start to the
// supervisor.
TEST_F(StagedProgram, InTheUpdateFolderAFatalStartMarksTheBuildFailedForTheSupervisor) {
    write_text(unproven_path(program), "\n");
    Ran ran = run({"--time", "25:00", "--bind", "127.0.0.1:0"}, {"TAVO_UPDATE_DIR=" + dir.path().string()});
    EXPECT_EQ(ran.status, 75);
    EXPECT_TRUE(ran.err.ends_with("build 192 didn't start: the next start uses the image's own program\n")) << ran.err;
    EXPECT_EQ(read_text(dir.path() / "failed"), "192\n");
    EXPECT_FALSE(fs::exists(unproven_path(program)));
}

// TAVO_PREVIOUS alone doesn't cause a rollback: without the marker file the build counts as
// proven, and the bad time stays an ordinary error with status 1.
TEST_F(StagedProgram, AProvenBuildIsKeptAfterABadTime) {
    Ran ran = run({"--time", "25:00", "--bind", "127.0.0.1:0"}, {"TAVO_PREVIOUS=" + previous.string()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err.find("didn't start"), std::string::npos) << ran.err;
    EXPECT_TRUE(fs::equivalent(program, TAVO_SERVER_BINARY));
    EXPECT_FALSE(fs::exists(record));
}

// The arguments are good here, so the second marker line alone causes the rollback. The exact
// error text shows that it comes before anything else is reported there.
TEST_F(StagedProgram, ABuildThatEndedDuringItsFirstStartIsRolledBackAtTheNext) {
    write_text(unproven_path(program), previous.string() + "\nstarted once\n");
    Ran ran = run({"--bind", "127.0.0.1:0"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err,
              "build 192 ended before it had started, last time\n"
              "build 192 didn't start: going back to " + previous.string() + "\n");
    EXPECT_EQ(read_text(record), "previous\n--bind\n127.0.0.1:0\n");
}

// Listening removes the marker and the numbered download, but keeps the previous program on disk.
// The missing record shows that it was not started either.
TEST_F(StagedProgram, ABuildThatListensHasProvenItself) {
    write_text(unproven_path(program), previous.string() + "\n");
    write_text(dir.path() / "tavo-server.new3", "a download a stopped check left");
    Ran ran = run({"--bind", "127.0.0.1:0"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("world: "), std::string::npos);
    EXPECT_FALSE(fs::exists(unproven_path(program)));
    EXPECT_FALSE(fs::exists(dir.path() / "tavo-server.new3"));
    EXPECT_TRUE(fs::exists(previous));
    EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace tavo::restart
