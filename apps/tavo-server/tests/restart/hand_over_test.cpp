/*
 * Installs a signed staged build over an old program in a temporary folder, then checks which
 * files remain and which program starts next. The install tests build a Staging, damage one thing
 * or stop at one step, and compare the program, the previous copy, the build file and the failed
 * marker with what should be there. The HandOver tests fork first, because hand_over replaces or
 * ends its process; the child inherits the start record and the environment set up in the parent.
 * Fake programs write down their arguments, so the parent can tell afterwards which one ran and
 * how.
 */
#include "restart/hand_over.hpp"

#include <gtest/gtest.h>

#include "restart/fakes.hpp"
#include "restart/probe.hpp"
#include "restart/start_record.hpp"

namespace tavo::restart {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TestKey;
using testing::write_program;

// Bodies without the "#!/bin/sh" line: write_program puts it in front, so comparisons with a
// file's text have to add it again. Both exit 0, which lets either one pass as a program that
// runs.
const std::string kOld = "echo old\nexit 0\n";
const std::string kNew = "echo new\nexit 0\n";

// A program in place and a signed build staged for it, beside it or in an update folder.
struct Staging {
    // The staged program has to be on disk before the proof is made, since the proof hashes the
    // text read back from it, "#!/bin/sh" line included. With program_there false nothing is at
    // the program path, as on a first download into a folder.
    Staging(bool folder, bool program_there = true) {
        paths = folder ? UpdatePaths::in_folder(dir.path()) : UpdatePaths::beside(dir.path() / "tavo-server");
        // Replaces the default staged name with a tagged one: tavo-server becomes
        // tavo-server.new1.
        paths.staged = sibling(paths.program, "new1");
        if (program_there) write_program(paths.program, kOld);
        write_program(paths.staged, kNew);
        staged = {paths, key.proof(read_text(paths.staged)), 193};
        // A marker left from build 192, so that a test can see whether install clears it or leaves
        // it.
        if (folder) write_text(paths.failed, "192\n");
    }
    std::string program_text() const { return read_text(paths.program); }

    // The folder and the key belong to this one Staging, so cases can't see each other's files,
    // and the proof verifies only against this key's hex.
    TempDir dir;
    TestKey key;
    UpdatePaths paths;
    StagedBuild staged;
};

// The plain layout: the old program moves to the previous path, which install returns, and the
// staged file is used up by taking its place. There is no build file to write here.
TEST(Install, BesideTheProgram) {
    Staging s(false);
    auto installed = install(s.staged, s.key.hex);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, s.paths.previous);
    EXPECT_EQ(s.program_text(), "#!/bin/sh\n" + kNew);
    EXPECT_EQ(read_text(s.paths.previous), "#!/bin/sh\n" + kOld);
    EXPECT_FALSE(fs::exists(s.paths.staged));
}

// In a folder the signed proof is saved too, as the build file. It is written under the name
// build.new first, so that name must be gone once install succeeds.
TEST(Install, InTheUpdateFolderWithItsSignedManifest) {
    Staging s(true);
    write_program(s.paths.previous, "echo older\n");  // an older previous is replaced
    auto installed = install(s.staged, s.key.hex);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(s.program_text(), "#!/bin/sh\n" + kNew);
    EXPECT_EQ(read_text(s.paths.previous), "#!/bin/sh\n" + kOld);
    EXPECT_EQ(read_text(*s.paths.build), proof_json(s.staged.proof));
    EXPECT_FALSE(fs::exists(sibling(*s.paths.build, "new")));
    EXPECT_FALSE(fs::exists(s.paths.failed)) << "a successful hand-over clears the failed marker";
}

// Each case breaks one thing in a fresh Staging, then checks the exact error and the files left
// behind. The faults run from the earliest check, a wrong hash or build number, to the last step,
// replacing the build file, where more has to be undone.
TEST(Install, EveryFailureLeavesTheProgramThatWasThere) {
    struct Case {
        std::string name;
        bool folder;
        bool program_there;
        std::function<void(Staging&)> arrange;
        std::string error;  // "{dir}" stands for the folder
        std::string program;  // what is at the program path afterwards; empty: nothing
    } cases[] = {
        {"the staged file removed", true, true, [](Staging& s) { fs::remove(s.paths.staged); },
         "couldn't put build 193 in place: {dir}/tavo-server.new1 is gone", kOld},
        {"the staged file changed", false, true, [](Staging& s) { write_program(s.paths.staged, "exit 1\n"); },
         "tavo-server does not match its signed hash", kOld},
        {"a proof of another build", false, true, [](Staging& s) { s.staged.build = 194; },
         "unexpected staged build", kOld},
        {"no previous can be kept", false, true,
         [](Staging& s) {
             // A folder with something in it can't be removed by a plain delete or replaced by a
             // file, so the old program can't be kept there and install must stop before touching
             // the program.
             fs::create_directories(s.paths.previous / "x");
         },
         "couldn't put build 193 in place: File exists (os error 17)", kOld},
        {"build.new can't be written", true, true,
         [](Staging& s) { fs::create_directories(sibling(*s.paths.build, "new") / "x"); },
         "couldn't write {dir}/build.new: Is a directory (os error 21)", kOld},
        {"the build file can't be replaced", true, true,
         [](Staging& s) { fs::create_directories(*s.paths.build / "x"); },
         "couldn't write {dir}/build: Is a directory (os error 21)", kOld},
        {"the build file can't be replaced, no program before", true, false,
         [](Staging& s) { fs::create_directories(*s.paths.build / "x"); },
         "couldn't write {dir}/build: Is a directory (os error 21)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Staging s(c.folder, c.program_there);
        c.arrange(s);
        auto installed = install(s.staged, s.key.hex);
        ASSERT_FALSE(installed);
        std::string error = c.error;
        // The temporary folder's name differs from run to run, so it is filled in here. The 5 is
        // the length of "{dir}", and one replacement is enough because no message holds it twice.
        if (auto at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, s.dir.path().string());
        EXPECT_EQ(installed.error(), error);
        if (c.program.empty()) {
            EXPECT_FALSE(fs::exists(s.paths.program));
        } else {
            EXPECT_EQ(s.program_text(), "#!/bin/sh\n" + c.program);
        }
        if (s.paths.build) {
            // Asks for a regular file, not for mere existence, because one case puts a folder at
            // build.new itself and that folder stays.
            EXPECT_FALSE(fs::is_regular_file(sibling(*s.paths.build, "new")));
            EXPECT_TRUE(fs::exists(s.paths.failed)) << "the failed marker stays until a hand-over succeeds";
        }
        // Matches the two cases whose names start this way, not "build.new can't be written". In
        // these the new program was already in place when the failure came, so install has to drop
        // it and move the old one back, or leave the path empty if there was none.
        if (c.name.starts_with("the build file")) {
            EXPECT_FALSE(fs::exists(s.paths.staged)) << "the download is not tried again";
            EXPECT_FALSE(fs::exists(s.paths.previous)) << "the previous program went back in place";
        }
    }
}

// Stands in for a kill by having the callback return false, which makes install stop where it is
// without undoing anything. Whatever step that is, the program path must hold a complete old or
// new program that passes the probe.
TEST(Install, AKillAfterAnyStepLeavesAProgramThatRuns) {
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "in the update folder" : "beside the program");
        int steps = 0;
        {
            // A first full run counts how often install calls back; the comma expression counts
            // and then returns true to go on.
            Staging s(folder);
            ASSERT_TRUE(install(s.staged, s.key.hex, [&] { return ++steps, true; }));
        }
        // Pins the number of steps, so a step added to install without a callback count to match
        // is noticed here and the loop below covers them all.
        EXPECT_EQ(steps, folder ? 4 : 2);
        for (int killed_after = 1; killed_after <= steps; ++killed_after) {
            SCOPED_TRACE(killed_after);
            Staging s(folder);
            int step = 0;
            // With killed_after 3 the callback returns true, true, then false, so install ends at
            // its third step; with 1 it ends at the first.
            auto installed = install(s.staged, s.key.hex, [&] { return ++step < killed_after; });
            EXPECT_FALSE(installed);
            EXPECT_TRUE(probe_build(s.paths.program));
            std::string text = s.program_text();
            EXPECT_TRUE(text == "#!/bin/sh\n" + kOld || text == "#!/bin/sh\n" + kNew);
            // The program in place is the one the build file names, or the build file is not yet written.
            if (folder && fs::exists(*s.paths.build)) {
                EXPECT_EQ(text, "#!/bin/sh\n" + kNew);
            }
        }
    }
}

TEST(Install, ARenameThatFailsTakesBackThePreviousItMade) {
    Staging s(false);
    // The staged file goes once the previous program is kept: its rename fails.
    auto installed = install(s.staged, s.key.hex, [&] { return fs::remove(s.paths.staged), true; });
    // The undo differs from a kill: here install is still running when the rename fails, so it
    // removes the previous copy it had just made and the folder looks as it did before.
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "couldn't put build 193 in place: No such file or directory (os error 2)");
    EXPECT_EQ(s.program_text(), "#!/bin/sh\n" + kOld);
    EXPECT_FALSE(fs::exists(s.paths.previous));
}

// hand_over ends the process: each case runs in a child of its own.
class HandOver : public ::testing::Test {
protected:
    // Runs after the members below are set up, so the paths and the cleared variables are ready.
    // The recorder prints "running" first, which tells it apart from a staged program, and "two
    // words" shows that an argument with a space stays one argument.
    HandOver() {
        testing::write_recorder(running, record, "running");
        replace_start_record({running, {"--bind", "127.0.0.1:0", "two words"}});
    }
    std::string recorded() const { return read_text(record); }
    std::string previous_seen() const { return read_text(record.string() + ".previous"); }

    // Has to stay above running and record, whose initial values are built from its path.
    TempDir dir;
    fs::path running = dir.path() / "tavo-server";
    fs::path record = dir.path() / "started";
    TestKey key;
    // Both variables are cleared so that the environment the tests are run from can't choose
    // another folder or turn a restart into an exit. They get their old values back when the
    // fixture goes.
    ScopedEnv no_folder{"TAVO_UPDATE_DIR", std::nullopt};
    ScopedEnv no_exit{"TAVO_RESTART", std::nullopt};
};

// An exit code of 0 alone would prove little, as in_child also gives 0 when the body returns; the
// recorded arguments show that the program was started. TAVO_PREVIOUS is set beforehand to show
// that a restart without a new build removes it.
TEST_F(HandOver, NoBuildStartsTheRunningProgramAgainWithItsArguments) {
    ScopedEnv previous("TAVO_PREVIOUS", "/old");
    Ran ran = testing::in_child([] { hand_over({std::nullopt, "updates are off (TAVO_SERVER_UPDATE=off)"}, ""); });
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(stable(ran.out), "HH:MM:SS restarting on build 192 (updates are off (TAVO_SERVER_UPDATE=off))\n");
    EXPECT_EQ(recorded(), "running\n--bind\n127.0.0.1:0\ntwo words\n");
    EXPECT_EQ(previous_seen(), "unset");
}

// The recorder is written before the proof is made, because the proof covers its text. The path of
// the previous program reaches the new one in TAVO_PREVIOUS and is also stored in the unproven
// marker beside it.
TEST_F(HandOver, AStagedBuildTakesThePlaceAndStartsWithThePreviousNamed) {
    UpdatePaths paths = UpdatePaths::beside(running);
    paths.staged = sibling(running, "new1");
    testing::write_recorder(paths.staged, record, "new");
    StagedBuild staged{paths, key.proof(read_text(paths.staged)), 193};
    Ran ran = testing::in_child([&] { hand_over({staged, ""}, key.hex); });
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(stable(ran.out), "HH:MM:SS restarting on build 193 (signed; the previous program is kept as " +
                                   paths.previous.string() + ")\n");
    EXPECT_EQ(recorded(), "new\n--bind\n127.0.0.1:0\ntwo words\n");
    EXPECT_EQ(previous_seen(), paths.previous.string());
    EXPECT_EQ(read_text(unproven_path(running)), paths.previous.string());
}

// The proof is for a file that was not written, so install fails and the reason joins the log
// line. The old program still starts, and no unproven marker may be left, since no new build is on
// trial.
TEST_F(HandOver, AFailedHandOverStartsTheCurrentBuild) {
    UpdatePaths paths = UpdatePaths::beside(running);
    paths.staged = sibling(running, "new1");
    StagedBuild staged{paths, key.proof("#!/bin/sh\n"), 193};  // its file is gone
    Ran ran = testing::in_child([&] { hand_over({staged, ""}, key.hex); });
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(stable(ran.out), "HH:MM:SS restarting on build 192: couldn't put build 193 in place: " +
                                   paths.staged.string() + " is gone\n");
    EXPECT_EQ(recorded().substr(0, 8), "running\n");
    EXPECT_FALSE(fs::exists(unproven_path(running)));
}

// TAVO_RESTART counts as "exit" whatever its case and surrounding spaces, but "exit now" does not,
// so that case starts the program as usual. Code 75 asks for a start from outside; code 1 reports
// that the start itself failed.
TEST_F(HandOver, EndingForASupervisorOrForAProgramThatCantStart) {
    struct Case {
        std::string name;
        std::optional<std::string> restart_variable;
        bool program_known;
        bool program_runs;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"TAVO_RESTART", " EXIT ", true, true, 75,
         "HH:MM:SS restarting on build 192 (why)\n"
         "HH:MM:SS exiting with code 75 for start.bat or the restart policy to start it again\n",
         ""},
        {"TAVO_RESTART other", "exit now", true, true, 0, "HH:MM:SS restarting on build 192 (why)\n", ""},
        {"no program path", std::nullopt, false, true, 75,
         "HH:MM:SS restarting on build 192 (why)\n"
         "HH:MM:SS where this program is isn't known: start it again by hand\n",
         ""},
        {"a program that can't start", std::nullopt, true, false, 1, "HH:MM:SS restarting on build 192 (why)\n",
         "couldn't start " + running.string() + " again: Permission denied (os error 13)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Covers the fixture's cleared value for one round and puts it back at the end of the
        // round.
        ScopedEnv restart("TAVO_RESTART", c.restart_variable);
        replace_start_record({c.program_known ? std::optional<fs::path>(running) : std::nullopt, {}});
        // Set in each round, so a case doesn't inherit the mode of the one before. Mode 0644 has
        // no execute bit, which gives the "Permission denied" of the last case.
        fs::permissions(running, c.program_runs ? fs::perms(0755) : fs::perms(0644));
        Ran ran = testing::in_child([] { hand_over({std::nullopt, "why"}, ""); });
        EXPECT_EQ(ran.status, c.status);
        EXPECT_EQ(stable(ran.out), c.out);
        EXPECT_EQ(ran.err, c.err);
    }
}

}  // namespace
}  // namespace tavo::restart
