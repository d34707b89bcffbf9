/*
 * Runs short shell scripts in place of a server build and checks what probe_build makes of how
 * they end. A zero exit counts as success; otherwise the result carries a text with the exit code,
 * the signal or the system's error. The last test also hands in a clock and a wait callback, so
 * the 15 second limit passes in test time.
 */
#include "restart/probe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "restart/fakes.hpp"
#include "test_clock.hpp"

namespace tavo::restart {
namespace {

namespace fs = std::filesystem;

using testing::write_program;

TEST(ProbeBuild, ItMustEndWithZero) {
    TempDir dir;
    const fs::path program = dir.path() / "tavo-server";
    struct Case {
        std::string body;
        std::string result;
    } cases[] = {
        {"exit 0\n", "ok"},
        {"exit 3\n", "it ended with exit code: 3"},
        {"exit 255\n", "it ended with exit code: 255"},
        {"kill -9 $$\n", "it was ended by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        write_program(program, c.body);
        auto probed = probe_build(program);
        EXPECT_EQ(probed ? "ok" : probed.error(), c.result);
    }
    // This path held runnable scripts in the loop above, so the mode is set explicitly: without an
    // execute bit the start itself fails, before there is an exit code to report.
    write_text(program, "not a program");
    fs::permissions(program, fs::perms(0644));
    EXPECT_EQ(probe_build(program).error(), "it doesn't start: Permission denied (os error 13)");
    EXPECT_EQ(probe_build(dir.path() / "none").error(), "it doesn't start: No such file or directory (os error 2)");
}

TEST(ProbeBuild, ItIsAskedForItsHelpWithoutThePreviousProgram) {
    TempDir dir;
    const fs::path program = dir.path() / "tavo-server";
    testing::write_recorder(program, dir.path() / "ran");
    // Set in the test's own environment, which a child would normally inherit; "unset" below shows
    // that the probe takes it out.
    testing::ScopedEnv previous("TAVO_PREVIOUS", "/somewhere");
    ASSERT_TRUE(probe_build(program));
    EXPECT_EQ(read_text(dir.path() / "ran"), "--help\n");
    EXPECT_EQ(read_text(dir.path() / "ran.previous"), "unset");
}

TEST(ProbeBuild, AProgramThatDoesNotEndIsKilledAfter15Seconds) {
    TempDir dir;
    const fs::path program = dir.path() / "tavo-server";
    write_program(program, "sleep 60\n");
    norv_net::test_support::TestClock clock;
    int looks = 0;
    auto started = std::chrono::steady_clock::now();
    // Each look moves the test clock by the step asked for: 300 looks of 50 ms make 15 seconds,
    // while the real sleeps ask for about 0.3 seconds in total.
    auto probed = probe_build(program, clock, [&](norv_net::Clock::duration step) {
        ++looks;
        clock.advance(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(probed.error(), "it didn't answer in 15 seconds");
    EXPECT_EQ(looks, 300);  // every 50 ms
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tavo::restart
