/*
 * Runs the program's `check` command once for each row of a table and compares its exit status,
 * output and error output with exact text. The expected output is joined from constants, one for
 * each line or fixed group of lines, so the order of the additions in a row is the order the
 * report must keep. Each row gets its own folder, filled with the row's files before the run. Two
 * loopback sockets opened ahead of the table supply one port in use and one just given up, and
 * both must be set up before the rows are built, as their numbers go into arguments and expected
 * text.
 */
#include <gtest/gtest.h>

#include <map>

#include "loopback_port.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The loop puts these lines in front of every row's text. The first depends on the real clock, so
// the test passes only on a machine whose date lies within the window.
const std::string kHead =
    "fine: clock within 2026-2099 only; check automatic time sync if joins fail\n"
    "look at this: cannot read Windows Firewall here; check inbound UDP for this program on the active network\n";
// Expected when no server.toml exists and --config was not typed. With --config the same absence
// is an error that ends the report.
const std::string kNoFile = "fine: no default settings file; checking flags and defaults\n";
// Takes the place of kNoFile once a file was read. A bad value such as time = "25:00" still counts
// as parsed and gets its own line later.
const std::string kParsed = "fine: settings parsed; flags override file values\n";
// Nothing follows this line in the rows that use it: settings that can't be read end the report,
// because the later checks need them.
const std::string kUnreadable =
    "look at this: settings unreadable here; check a local relative UTF-8 file up to 128 KiB\n";
// Expected for a bind to port 0, where the system picks the number at start and there is none to
// test beforehand.
const std::string kAutomatic = "look at this: automatic port; type check after start for the chosen UDP port\n";
// Expected when who is unset or home. It comes even if a public address is given, so it wins over
// kPublicOverride.
const std::string kIntroductionsOff = "look at this: outside introductions off; choose who friends if intended\n";
// Replaces kPending when who is friends or everyone and a public address is set, even one whose
// port is bad.
const std::string kPublicOverride = "look at this: public override; verify its route separately\n";
const std::string kPending = "look at this: router and introductions pending; type check after start\n";
// Comes before the bind line and does not end the report, unlike a settings failure.
const std::string kBadPort = "broken: check the public port number\n";
// The temporary folder holds no resources, so all 59 files count as missing in each row that gets
// past the settings, apart from the one with --resources.
const std::string kFilesMissing =
    "look at this: bundled files missing 59, different 0, unchecked 0; compare with init in an empty folder, keep "
    "your edits\n";

// A settings file of exactly `size` bytes: one key and a comment to fill it up.
std::string settings_of_size(std::size_t size) {
    // This start takes 17 bytes, and the "#" turns the fill after it into a comment, so the file
    // stays valid at the sizes used.
    std::string text = "max_players = 4\n#";
    // For 131072 this adds 131072 - 17 - 1 = 131054 letters. The size must be at least 18, or the
    // unsigned subtraction wraps round.
    text += std::string(size - text.size() - 1, 'x');
    // The line end is the one byte held back above.
    return text + "\n";
}

TEST(CheckCommand, TheReportInItsOrder) {
    // Stays open until the test ends, so the port is still in use when the program tries to bind
    // it.
    LoopbackPort taken;
    LoopbackPort freed;
    // Only the socket goes: port() still gives the number, which the rows need for the argument
    // and the expected line.
    freed.release();
    // Port 0 keeps the bind line the same on every machine, whatever ports are in use there.
    const std::string auto_bind[] = {"--bind", "0.0.0.0:0"};
    auto with_auto_bind = [&](std::vector<std::string> args) {
        args.insert(args.begin(), std::begin(auto_bind), std::end(auto_bind));
        return args;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // File name to text, written into the row's folder before the program starts.
        std::map<std::string, std::string> files;
        std::string out;                                    // after the clock and firewall lines
        // The default lets the rows without a link leave this out.
        std::optional<std::string> link_to = std::nullopt;  // server.toml is a link to this file
    } cases[] = {
        {"no default file", with_auto_bind({"check"}), {}, kNoFile + kAutomatic + kIntroductionsOff + kFilesMissing},
        {"a typed default path is required",
         with_auto_bind({"--config", "server.toml", "check"}),
         {},
         "broken: requested settings missing; check --config\n"},
        {"a device name",
         with_auto_bind({"--config", "con.toml", "check"}),
         {{"con.toml", "who = \"home\"\n"}},
         kUnreadable},
        {"an absolute path", with_auto_bind({"--config", "/etc/hostname", "check"}), {}, kUnreadable},
        {"128 KiB is read",
         with_auto_bind({"check"}),
         {{"server.toml", settings_of_size(131072)}},
         kParsed + kAutomatic + kIntroductionsOff + kFilesMissing},
        {"one byte more is not", with_auto_bind({"check"}), {{"server.toml", settings_of_size(131073)}}, kUnreadable},
        {"not UTF-8", with_auto_bind({"check"}), {{"server.toml", "name = \"caf\xe9\"\n"}}, kUnreadable},
        {"a parse error on line 4",
         with_auto_bind({"check"}),
         {{"server.toml", "# a\n\nmax_players = 4\nwho = \"nobody\"\n"}},
         "broken: settings near line 4; check spelling, types and quotes\n"},
        {"a link", with_auto_bind({"check"}), {{"real.toml", "who = \"home\"\n"}}, kUnreadable, "real.toml"},
        {"file values under the flags",
         {"--who", "friends", "check"},
         {{"server.toml", "bind = \"0.0.0.0:0\"\nwho = \"home\"\ntime = \"25:00\"\nweather = \"0x\"\n"}},
         kParsed + "broken: set time to HH:MM, for example 12:00\nbroken: check weather; try cycle\n" + kAutomatic +
             kPending + kFilesMissing},
        {"a blank weather typed",
         with_auto_bind({"--weather", " ", "check"}),
         {},
         kNoFile + "broken: check weather; try cycle\n" + kAutomatic + kIntroductionsOff + kFilesMissing},
        {"a list site makes who everyone",
         {"--list", "--bind", "0.0.0.0:0", "check"},
         {},
         kNoFile + kAutomatic + kPending + kFilesMissing},
        {"a list site is dropped for home",
         with_auto_bind({"--who", "home", "--list=x", "check"}),
         {},
         kNoFile + kAutomatic + kIntroductionsOff + kFilesMissing},
        {"no router opening",
         with_auto_bind({"--who", "friends", "--no-open-port", "check"}),
         {},
         kNoFile + kAutomatic + "look at this: automatic router opening disabled; check introductions after start\n" +
             kFilesMissing},
        {"public with a plus",
         with_auto_bind({"--who", "friends", "--public", "example:+30120", "check"}),
         {},
         kNoFile + kAutomatic + kPublicOverride + kFilesMissing},
        {"public without a port",
         with_auto_bind({"--who", "friends", "--public", "example:", "check"}),
         {},
         kNoFile + kBadPort + kAutomatic + kPublicOverride + kFilesMissing},
        {"public port too big",
         with_auto_bind({"--public", "example:65536", "check"}),
         {},
         kNoFile + kBadPort + kAutomatic + kIntroductionsOff + kFilesMissing},
        {"public IPv6 is not checked",
         with_auto_bind({"--public", "[2001:db8::1]:x", "check"}),
         {},
         kNoFile + kAutomatic + kIntroductionsOff + kFilesMissing},
        {"public from the file",
         {"check"},
         {{"server.toml", "bind = \"0.0.0.0:0\"\nwho = \"everyone\"\n[list]\npublic = \"example:x\"\n"}},
         kParsed + kBadPort + kAutomatic + kPublicOverride + kFilesMissing},
        {"a free loopback port",
         {"--bind", "127.0.0.1:" + freed.port(), "check"},
         {},
         kNoFile + "fine: UDP " + freed.port() + " bound and released; not reserved or tested from outside\n" +
             "look at this: bind is local to this PC; check bind for friends\n" + kIntroductionsOff + kFilesMissing},
        {"a taken port",
         {"--bind", "127.0.0.1:" + taken.port(), "check"},
         {},
         kNoFile + "look at this: UDP " + taken.port() +
             " in use; choose another port or verify the actual one after start\n" +
             "look at this: bind is local to this PC; check bind for friends\n" + kIntroductionsOff + kFilesMissing},
        {"a name is not looked up",
         {"--bind", "localhost:30120", "check"},
         {},
         kNoFile + "look at this: use a numeric bind for the UDP check; no name lookup performed\n" +
             kIntroductionsOff + kFilesMissing},
        {"resources elsewhere",
         with_auto_bind({"--resources", "/tmp", "check"}),
         {},
         kNoFile + kAutomatic + kIntroductionsOff +
             "look at this: bundled files missing 0, different 0, unchecked 59; compare with init in an empty "
             "folder, keep your edits\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew inside the loop, so a server.toml from one row can't be picked up by the next.
        TempDir dir;
        for (const auto& [name, text] : c.files)
            write_text(dir.path() / name, text);
        // The target is relative, so it is looked up from the folder that holds the link, which is
        // where real.toml was written.
        if (c.link_to) fs::create_symlink(*c.link_to, dir.path() / "server.toml");
        // The folder is passed along because the settings and resources paths in the rows are
        // mostly relative to it.
        Ran ran = run_program(c.args, dir.path());
        // The status is 0 for the "broken" rows too: findings are told in the text, not by the
        // exit code.
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out, kHead + c.out);
        EXPECT_EQ(ran.err, "");
        // A row that put no file there must not find a server.toml afterwards: the check may
        // report a missing file but not create it.
        EXPECT_FALSE(fs::exists(dir.path() / "server.toml") && c.files.empty() && !c.link_to) << "check wrote";
    }
}

}  // namespace
