/*
 * Hands firewall_line small shell scripts as the probe and checks the one line it makes of them.
 * The exit code carries the whole answer: 40 to 45 pick one of six findings, and other codes, a
 * signal or a file that can't be started give the cannot-read line. Two further tests hold the
 * conditions a probe runs under, namely its environment and streams, and the time after which it
 * is killed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "check/firewall.hpp"
#include "temp_dir.hpp"

namespace tavo::check {
namespace {

namespace fs = std::filesystem;

const std::string kCannotRead =
    "look at this: cannot read Windows Firewall here; check inbound UDP for this program on the active network";

fs::path fake_probe(const TempDir& dir, const std::string& name, const std::string& body) {
    fs::path path = dir.path() / name;
    // The first line names the shell, so the script can be started directly like a program.
    write_text(path, "#!/bin/sh\n" + body + "\n");
    // Starting a script needs the execute permission, which this adds for the owner.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The state and the rule vary apart from each other, three by two, which makes the six findings.
std::string found(const char* state, const char* rule) {
    return std::string("look at this: Windows Firewall ") + state + "; " + rule +
           " this program; verify inbound UDP on the active network";
}

TEST(FirewallProbe, ExitCodesBecomeTheLine) {
    TempDir dir;
    // The codes count in pairs from 40: the pair gives the state, the odd code means a rule was
    // found. 43 is 3 past 40, so the second state, enabled, with a rule. 39 and 46 test the codes
    // just outside the range.
    struct Case {
        std::string body;
        std::string line;
    } cases[] = {
        {"exit 40", found("off on active profiles", "no exact rule found for")},
        {"exit 41", found("off on active profiles", "a rule names")},
        {"exit 42", found("enabled on active profiles", "no exact rule found for")},
        {"exit 43", found("enabled on active profiles", "a rule names")},
        {"exit 44", found("mixed across active profiles", "no exact rule found for")},
        {"exit 45", found("mixed across active profiles", "a rule names")},
        {"exit 1", kCannotRead},
        {"exit 39", kCannotRead},
        {"exit 46", kCannotRead},
        {"exit 0", kCannotRead},
        {"kill -9 $$", kCannotRead},
    };
    // Numbers the scripts so that each row has a file of its own.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(firewall_line(fake_probe(dir, "probe" + std::to_string(n++), c.body)), c.line);
    }
    EXPECT_EQ(firewall_line(dir.path() / "no-such-probe"), kCannotRead);
    // This text has no "#!" line and skips the permissions step of fake_probe, so it must not pass
    // for exit code 40.
    write_text(dir.path() / "not-a-program", "exit 40\n");
    EXPECT_EQ(firewall_line(dir.path() / "not-a-program"), kCannotRead);
    // With the default argument the answer must be the same here, where there is no Windows
    // Firewall to read.
    EXPECT_EQ(firewall_line(), kCannotRead);
}

TEST(FirewallProbe, TheProbeKnowsThisProgramAndHasNoConsole) {
    TempDir dir;
    // The link leads to the running test binary, so that is the path the probe has to be given.
    std::string own = fs::read_symlink("/proc/self/exe").string();
    // 43 only with this program's path in TAVO_CHECK_EXE, input at its end at once and output to nothing.
    auto probe = fake_probe(dir, "probe",
                            "[ \"$TAVO_CHECK_EXE\" = '" + own +
                                "' ] || exit 1\n"
                                "read line && exit 2\n"
                                "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] || exit 3\n"
                                "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] || exit 4\n"
                                "exit 43");
    // Each condition in the script has its own exit code, 1 to 4, but all of those become the
    // cannot-read line. To see which one failed, run the script's checks apart.
    EXPECT_EQ(firewall_line(probe), found("enabled on active profiles", "a rule names"));
}

// The one slow test: a probe that hangs is killed at the first poll after 5 whole seconds.
TEST(FirewallProbe, AHangingProbeIsKilledAfterSixSeconds) {
    TempDir dir;
    // exec puts sleep in place of the shell under the same process id, so the id in the file is
    // that of the process that hangs. Without it the shell could be killed while sleep ran on
    // under another id.
    auto probe = fake_probe(dir, "probe", "echo $$ > " + (dir.path() / "pid").string() + "\nexec sleep 60");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(firewall_line(probe), kCannotRead);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(6));
    // Leaves half a second for starting the script and ending it.
    EXPECT_LT(took, std::chrono::milliseconds(6500));
    std::string pid = read_text(dir.path() / "pid");
    // echo ends the id with a line end. Left in, the path below would never exist and the check
    // would always pass. An empty file leaves "/proc/", which exists, so that fails as it should.
    pid.erase(pid.find_last_not_of('\n') + 1);
    // A killed process keeps its /proc entry until its parent waits for it, so this also shows
    // that the probe was waited for.
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the probe still runs";
}

}  // namespace
}  // namespace tavo::check
