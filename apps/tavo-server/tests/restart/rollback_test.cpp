/*
 * Checks how a build fresh from a hand-over proves itself or gives way to the program it replaced.
 * The marker file carries the state from one start to the next: its first line is the previous
 * program's path or empty, and a second line says that a start was already tried. pending_previous
 * adds that second line, or acts on it when it is there, and started removes the marker. Calls
 * that may roll back run in a child process, because a rollback can end the process with its own
 * status.
 */
#include "restart/rollback.hpp"

#include <gtest/gtest.h>

#include <set>

#include "restart/fakes.hpp"
#include "restart/paths.hpp"
#include "restart/start_record.hpp"

namespace tavo::restart {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::write_program;

// A build that a hand-over started, beside the program it replaced.
class Rollback : public ::testing::Test {
protected:
    // The two scripts can be told apart afterwards: the failing build just exits, while the
    // recorder writes its name and arguments to the record file. The start record supplies the
    // path and the arguments that a rollback uses, which is why --time 25:00 turns up in the
    // records below.
    Rollback() {
        write_program(running, "exit 0\n");  // the failing build
        testing::write_recorder(previous, record, "previous");
        replace_start_record({running, {"--time", "25:00"}});
    }
    void mark(std::string_view text) { write_text(unproven_path(running), text); }

    TempDir dir;
    fs::path running = dir.path() / "tavo-server";
    fs::path previous = dir.path() / "tavo-server.previous";
    fs::path record = dir.path() / "started";
    // These three are unset so that values from the shell running the tests can't steer a
    // rollback. A test that needs one sets it with a ScopedEnv of its own.
    ScopedEnv no_folder{"TAVO_UPDATE_DIR", std::nullopt};
    ScopedEnv no_previous{"TAVO_PREVIOUS", std::nullopt};
    ScopedEnv no_exit{"TAVO_RESTART", std::nullopt};
};

// The note goes on the second line even when the first is empty, so "" becomes a blank line
// followed by "started once". A marker without a final line break gets one first, or the note
// would run into the path.
TEST_F(Rollback, TheFirstStartNotesItself) {
    mark(previous.string());
    pending_previous();
    EXPECT_EQ(read_text(unproven_path(running)), previous.string() + "\nstarted once\n");
    fs::remove(unproven_path(running));
    pending_previous();
    EXPECT_FALSE(fs::exists(unproven_path(running))) << "no marker, nothing to note";
    mark("");
    pending_previous();
    EXPECT_EQ(read_text(unproven_path(running)), "\nstarted once\n");
}

TEST_F(Rollback, ABuildThatEndedDuringItsStartGoesBackToThePreviousOne) {
    // Windows line endings are read like plain ones: the path in the message below has no carriage
    // return, and the second line is still recognised.
    mark(previous.string() + "\r\nstarted once\r\n");
    Ran ran = testing::in_child([] { pending_previous(); });
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "build 192 ended before it had started, last time\n"
                       "build 192 didn't start: going back to " + previous.string() + "\n");
    EXPECT_EQ(read_text(record), "previous\n--time\n25:00\n") << "the previous program started with the same arguments";
    EXPECT_EQ(read_text(record.string() + ".previous"), "unset");
    // The files have changed places: the running path now holds the recorder, the build that
    // failed is kept as tavo-server.failed, and the .previous name is free again.
    EXPECT_EQ(read_text(running).substr(0, 10), "#!/bin/sh\n");
    EXPECT_NE(read_text(running).find("previous"), std::string::npos);
    EXPECT_EQ(read_text(dir.path() / "tavo-server.failed"), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_FALSE(fs::exists(unproven_path(running)));
}

// The files are exchanged as in a normal rollback, but the previous program isn't started from
// here: status 75 leaves that to the supervisor, so there is no record. The value is accepted with
// a capital letter too.
TEST_F(Rollback, WithTavoRestartExitASupervisorStartsThePreviousOne) {
    mark(previous.string() + "\nstarted once\n");
    ScopedEnv exit_code("TAVO_RESTART", "Exit");
    Ran ran = testing::in_child([] { pending_previous(); });
    EXPECT_EQ(ran.status, 75);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_NE(read_text(running).find("previous"), std::string::npos);
}

// With no program to go back to, the start is reported and then goes on. The marker is removed, so
// this build is not held back by the same note again.
TEST_F(Rollback, AnEmptyFirstLineAndNoPreviousVariableStartNormally) {
    mark("\nstarted once\n");
    Ran ran = testing::in_child([] { pending_previous(); });
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "build 192 ended before it had started, last time\n");
    EXPECT_FALSE(fs::exists(unproven_path(running)));
    EXPECT_EQ(read_text(running), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(fs::exists(record));
}

// Both name a program that exists, so the record tells which one was taken. The marker's own
// candidate stays where it was.
TEST_F(Rollback, ThePreviousVariableWinsOverTheMarker) {
    const fs::path other = dir.path() / "other";
    testing::write_recorder(other, record, "other");
    mark(previous.string() + "\nstarted once\n");
    ScopedEnv named("TAVO_PREVIOUS", other.string());
    Ran ran = testing::in_child([] { pending_previous(); });
    EXPECT_EQ(read_text(record), "other\n--time\n25:00\n");
    EXPECT_TRUE(fs::exists(previous));
}

TEST_F(Rollback, AProvenBuildIsNotUndoneByAnotherStartUpError) {
    // There is no marker in this test, so the variable is the one hint of an earlier program. The
    // "kept" line proves that check_previous returned to its caller instead of ending the process.
    ScopedEnv named("TAVO_PREVIOUS", previous.string());  // left from the hand-over that started it
    Ran ran = testing::in_child([] {
        if (!check_previous()) std::fputs("kept\n", stdout);
    });
    EXPECT_EQ(ran.out, "kept\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(read_text(running), "#!/bin/sh\nexit 0\n");
    EXPECT_TRUE(fs::exists(previous));
}

TEST_F(Rollback, InTheUpdateFolderTheBuildIsMarkedFailed) {
    const fs::path folder = dir.path() / "updates";
    fs::create_directory(folder);
    write_program(folder / "tavo-server", "exit 0\n");
    replace_start_record({folder / "tavo-server", {}});
    write_text(unproven_path(folder / "tavo-server"), "\nstarted once\n");
    // The trailing slash must not keep the folder from being recognised as the one that holds the
    // program.
    ScopedEnv in_folder("TAVO_UPDATE_DIR", folder.string() + "/");
    Ran ran = testing::in_child([] { pending_previous(); });
    EXPECT_EQ(ran.status, 75);
    EXPECT_EQ(ran.err, "build 192 ended before it had started, last time\n"
                       "build 192 didn't start: the next start uses the image's own program\n");
    EXPECT_EQ(read_text(folder / "failed"), "192\n");
    EXPECT_FALSE(fs::exists(unproven_path(folder / "tavo-server")));
}

// The marker still names the path, but nothing is there. The running program must then stay in
// place, since moving it aside would leave nothing to start.
TEST_F(Rollback, APreviousProgramThatIsGoneIsNoRollback) {
    fs::remove(previous);
    mark(previous.string() + "\nstarted once\n");
    Ran ran = testing::in_child([] { pending_previous(); });
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "build 192 ended before it had started, last time\n");
    EXPECT_EQ(read_text(running), "#!/bin/sh\nexit 0\n");
}

// A leftover is "tavo-server.new" plus digits, with at most one more ".new" after them. So new1,
// new22 and new5.new go, while new, newx, new1x and new6.newx stay, as do files of another
// program.
TEST_F(Rollback, StartedProvesTheBuildAndRemovesLeftoverDownloads) {
    mark(previous.string());
    for (const char* name : {"tavo-server.new1", "tavo-server.new22", "tavo-server.new5.new", "tavo-server.new",
                             "tavo-server.newx", "tavo-server.new1x", "tavo-server.new.new", "tavo-server.new6.newx",
                             "other.new1", "other.new1.new"})
        write_text(dir.path() / name, "x");
    // These two names fit the pattern, but one is a folder and the other a link, and both must
    // survive.
    fs::create_directory(dir.path() / "tavo-server.new3");
    fs::create_symlink(running, dir.path() / "tavo-server.new4");
    started();
    EXPECT_FALSE(fs::exists(unproven_path(running)));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"tavo-server", "tavo-server.previous", "tavo-server.new",
                                           "tavo-server.newx", "tavo-server.new1x", "tavo-server.new.new",
                                           "tavo-server.new6.newx", "other.new1", "other.new1.new",
                                           "tavo-server.new3", "tavo-server.new4"}));
}

}  // namespace
}  // namespace tavo::restart
