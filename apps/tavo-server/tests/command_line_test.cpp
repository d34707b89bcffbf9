/*
 * Runs the built server in temporary folders and compares its exit status, output and error text
 * with exact expected text, then checks the command-line parser in-process. The first tests go
 * through run_program; where a started server's output is compared, stable and served are applied
 * first, and the expected text holds fixed words such as HH:MM:SS, PORT and KEY. The later tests
 * call parsed, which takes words through cli::parse and Args::from_parsed, or call the hash and
 * hold parsers directly. The program runs within one test share a folder, so files left by one run
 * shape what the next one prints.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>

#include "args.hpp"
#include "bundled/table.hpp"
#include "config/side_files.hpp"
#include "run_program.hpp"
#include "site.hpp"
#include "temp_dir.hpp"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// Reads an expected text from the test data folder and fits it to this build's default site, so
// one stored file serves builds with and without a public list.
std::string golden(const std::string& name) {
    std::string text = read_text(fs::path(TAVO_TEST_DATA) / name);
    // The golden files are of a build without a public list.
    std::string site = site::default_site();
    // The pattern escapes the parentheses so that they match as characters and do not form a
    // group; the replacement then supplies its own pair. A `$` in the site would be read as a
    // group reference here.
    if (!site.empty()) text = std::regex_replace(text, std::regex("\\(none in this build\\)"), "(" + site + ")");
    return text;
}

// Builds the complete error text of a refused command line: message, usage and help hint, with a
// blank line between them. The default usage is the top-level one; an error found after a
// subcommand's name passes that subcommand's usage, as `check --config x` does with "tavo-server
// check".
std::string usage_error(const std::string& message, const std::string& usage = "tavo-server [OPTIONS] [COMMAND]") {
    return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

std::string bot_error(const std::string& message) { return usage_error(message, "tavo-server bot [OPTIONS] <SERVER>"); }

// The first start in a folder installs the default resources in its resources folder.
const std::string kInstalled = "HH:MM:SS resources: build 192's default resources in resources: " +
                               std::to_string(bundled::default_files().size()) + " added\n";

// A server that came up, and the stop that the test's ctrl-c began.
const std::string kServing =
    "HH:MM:SS tavo-server on 0.0.0.0:PORT (UDP/QUIC); certificate sha256 KEY\n"
    "HH:MM:SS builds: min_build=192 old_builds=warn\n"
    "HH:MM:SS world: WORLD\n"
    "HH:MM:SS stopping; 0 players were in\n";

// The cases run in table order in one folder, and the order matters. The first start installs the
// default resources, so only that case expects kInstalled. `new derby` succeeds once and the same
// words then fail with "File exists". Moving or removing such a case changes what later ones must
// expect.
TEST(CommandLine, RealProgramExitCodesAndOutputs) {
    TempDir dir;
    // The folder is there but empty, and the first case still expects the default resources to be
    // added to it.
    fs::create_directory(dir.path() / "resources");
    // No case in this table writes a server.toml, so each one that starts the server expects this
    // line first. Leaving out the default file is only worth a note, unlike naming a missing one
    // with `--config`.
    const std::string no_settings =
        "HH:MM:SS no server.toml here: the defaults and flags (`tavo-server init` writes one)\n";
    // A start after the first case: the resources are already installed, so kInstalled is left
    // out.
    const std::string started = no_settings + kServing;
    // Listed on a site no heartbeat can go to (this build names no public list): said once after the start lines.
    auto listed_on = [&](const std::string& list) {
        // An empty list stands for a bare `--list`. A given value is quoted in the reason, which
        // is how the `--list check` case shows that `check` was taken as an address and not as the
        // subcommand.
        const std::string why = list.empty() ? "no server list is set; `--list <site>` names one"
                                             : "`" + list + "` is not an http or https address";
        // The listing lines belong between the start lines and the stop line, so the text is cut
        // where the stop line begins and joined again around them.
        const std::size_t stop = started.find("HH:MM:SS stopping");
        return started.substr(0, stop) + "HH:MM:SS not listed: the list: " + why + "\n" +
               "HH:MM:SS who can join: everyone; opening the way for them...\n" + started.substr(stop);
    };
    // Who chosen: the who-can-join report follows the start lines.
    auto reported = [&](const std::string& out) {
        // Searches the text passed in, not `started`: the caller has already replaced the build
        // line by "min_build=0 old_builds=refuse", which moves the position of the stop line.
        const std::size_t stop = out.find("HH:MM:SS stopping");
        return out.substr(0, stop) +
               "HH:MM:SS who can join: friends (private: not on the public server list); opening the way for "
               "them...\n" +
               out.substr(stop);
    };
    // A fight-rig option runs the rig, which refuses a server that is no loopback socket.
    const std::string no_fight = "Need --isolated-fight, a literal loopback socket and exactly one fight mode\n";
    // Checks passed: the bot starts up and stops at the path file that is not there.
    const std::string no_path = "none.csv: No such file or directory (os error 2)\n";
    struct Case {
        // The words after the program's name. How a leading dash is read depends on the option:
        // `--max-players -1` leaves the option without a value, while `--max-players=-1` hands it
        // -1, which then fails as a number. `--seat -1` is taken as a value even without the
        // equals sign.
        std::vector<std::string> args;
        // 2 is for a command line the parser refuses, 1 for one that parses but whose job then
        // fails, and 0 for the rest. `check` with a broken finding and `links` with an unknown
        // word still end with 0.
        int status;
        // Compared after stable and served, so it is written with the placeholders. It is empty
        // for the refused command lines: their whole message goes to the error stream.
        std::string out;
        // Compared exactly as run_program returns it, without placeholders. Boundary pairs pin the
        // ranges: `--seat 128` is refused by name of its range -128..=127, and `--lag 1000` gets
        // past the parser to the fight check while `--lag 1001` does not.
        std::string err;
    } cases[] = {
        // Defaults: the server starts with no settings file and makes its key where `--key` says.
        {{}, 0, no_settings + kInstalled + kServing, kPlainUdp},
        {{"--key", "sub/other.key", "--who", "private", "--traffic", "1", "--people", "0", "--max-players", "+5",
          "--min-build", "0", "--minute-ms=4294967295", "--admin", "a", "--admin", "b", "--old-builds", "refuse"},
         0,
         reported(std::regex_replace(started, std::regex("min_build=192 old_builds=warn"),
                                     "min_build=0 old_builds=refuse")),
         kPlainUdp},
        // Each value check.
        {{"--who", "Home"},
         2,
         "",
         usage_error("invalid value 'Home' for '--who <WHO>'\n  [possible values: home, friends, everyone]")},
        {{"--old-builds", "Warn"},
         2,
         "",
         usage_error("invalid value 'Warn' for '--old-builds <OLD_BUILDS>'\n  [possible values: warn, refuse]")},
        {{"--traffic", "1.01"},
         2,
         "",
         usage_error("invalid value '1.01' for '--traffic <TRAFFIC>': expected a number from 0 to 1")},
        {{"--traffic=-0.1"},
         2,
         "",
         usage_error("invalid value '-0.1' for '--traffic <TRAFFIC>': expected a number from 0 to 1")},
        {{"--people", "nan"},
         2,
         "",
         usage_error("invalid value 'nan' for '--people <PEOPLE>': expected a number from 0 to 1")},
        {{"--people", "x"},
         2,
         "",
         usage_error("invalid value 'x' for '--people <PEOPLE>': expected a number from 0 to 1")},
        {{"--max-players=-1"},
         2,
         "",
         usage_error("invalid value '-1' for '--max-players <MAX_PLAYERS>': invalid digit found in string")},
        {{"--max-players", "-1"},
         2,
         "",
         usage_error("a value is required for '--max-players <MAX_PLAYERS>' but none was supplied")},
        {{"--max-players="},
         2,
         "",
         usage_error("invalid value '' for '--max-players <MAX_PLAYERS>': cannot parse integer from empty string")},
        {{"--max-players", "18446744073709551616"},
         2,
         "",
         usage_error("invalid value '18446744073709551616' for '--max-players <MAX_PLAYERS>': number too large to fit "
                     "in target type")},
        {{"--min-build", "4294967296"},
         2,
         "",
         usage_error("invalid value '4294967296' for '--min-build <MIN_BUILD>': 4294967296 is not in 0..=4294967295")},
        {{"--minute-ms", "1.5"},
         2,
         "",
         usage_error("invalid value '1.5' for '--minute-ms <MINUTE_MS>': invalid digit found in string")},
        // Repeated options, unknown ones, flags with values, missing values.
        {{"--no-ambient", "--no-ambient"},
         2,
         "",
         usage_error("the argument '--no-ambient' cannot be used multiple times")},
        {{"--bind", "a", "--bind", "b"},
         2,
         "",
         usage_error("the argument '--bind <BIND>' cannot be used multiple times")},
        {{"--list", "--list"}, 2, "", usage_error("the argument '--list [<LIST>]' cannot be used multiple times")},
        {{"--no-ambient=yes"},
         2,
         "",
         usage_error("unexpected value 'yes' for '--no-ambient' found; no more were expected")},
        {{"--bogus"}, 2, "", usage_error("unexpected argument '--bogus' found")},
        {{"-x"}, 2, "", usage_error("unexpected argument '-x' found")},
        {{"--bind"}, 2, "", usage_error("a value is required for '--bind <BIND>' but none was supplied")},
        {{"serve"}, 2, "", usage_error("unrecognized subcommand 'serve'")},
        {{"--who", "\xff"}, 2, "", usage_error("invalid UTF-8 was detected in one or more arguments")},
        // `--list` alone, with a value, and followed by a word that names a subcommand.
        {{"--list"}, 0, listed_on(""), kPlainUdp},
        {{"--list", "--no-ambient"}, 0, listed_on(""), kPlainUdp},
        {{"--list=list.example"}, 0, listed_on("list.example"), kPlainUdp},
        {{"--list", "check"}, 0, listed_on("check"), kPlainUdp},
        // Subcommands: server options come first, the subcommand's own after its name.
        {{"--config", "elsewhere.toml", "check"},
         0,
         "fine: clock within 2026-2099 only; check automatic time sync if joins fail\n"
         "look at this: cannot read Windows Firewall here; check inbound UDP for this program on the active network\n"
         "broken: requested settings missing; check --config\n",
         ""},
        {{"check", "--config", "x"}, 2, "", usage_error("unexpected argument '--config' found", "tavo-server check")},
        {{"new"},
         2,
         "",
         usage_error("the following required arguments were not provided:\n  <NAME>", "tavo-server new <NAME>")},
        {{"new", "derby"}, 0, "created resources/derby\n", ""},
        {{"new", "derby"}, 1, "", "new: ./resources/derby: File exists\n"},
        {{"new", "Voice"}, 1, "", "new: use 1-48 ASCII letters, digits, - or _; no device names, voice or weapons\n"},
        {{"--resources", "elsewhere", "new", "cars"}, 1, "", "new: use the default resources folder\n"},
        {{"links", "reinstall"}, 0, "", "links: install | uninstall\n"},
        // No update folder: the image's own program.
        {{"pick-binary"}, 0, std::filesystem::canonical(TAVO_SERVER_BINARY).string() + "\n", ""},
        {{"bot"}, 2, "", bot_error("the following required arguments were not provided:\n  <SERVER>")},
        // Bot options and their rules.
        {{"bot", "127.0.0.1", "--path", "none.csv"}, 1, "", no_path},
        {{"bot", "127.0.0.1", "--hat", "5", "--stand", "--model", "1f", "--key", "."},
         1,
         "",
         ".: .: it is there but can't be read, and is left as it is: Is a directory (os error 21)\n"},
        {{"bot", "x", "--hat", "5"},
         2,
         "",
         bot_error("the following required arguments were not provided:\n  --stand\n  --model <MODEL>")},
        {{"bot", "x", "--hat", "5", "--stand"},
         2,
         "",
         bot_error("the following required arguments were not provided:\n  --model <MODEL>")},
        {{"bot", "x", "--hat", "5", "--stand", "--model", "1", "--walk"},
         2,
         "",
         bot_error("the argument '--hat <HAT>' cannot be used with '--walk'")},
        {{"bot", "x", "--hat", "5", "--stand", "--model", "1", "--path", "p.csv"},
         2,
         "",
         bot_error("the argument '--hat <HAT>' cannot be used with '--path <PATH>'")},
        {{"bot", "x", "--spar"}, 1, "", no_fight},
        {{"bot", "x", "--echo-fight"}, 1, "", no_fight},
        {{"bot", "x", "--spar", "--echo-fight"},
         2,
         "",
         bot_error("the argument '--spar' cannot be used with '--echo-fight'")},
        {{"bot", "x", "--seat", "-1", "--path", "none.csv"}, 1, "", no_path},
        {{"bot", "x", "--seat", "128"},
         2,
         "",
         bot_error("invalid value '128' for '--seat <SEAT>': 128 is not in -128..=127")},
        {{"bot", "x", "--seat", "-129"},
         2,
         "",
         bot_error("invalid value '-129' for '--seat <SEAT>': -129 is not in -128..=127")},
        {{"bot", "x", "--lag", "1000", "--loss", "100", "--hit", "4294967295"}, 1, "", no_fight},
        {{"bot", "x", "--lag", "1001"},
         2,
         "",
         bot_error("invalid value '1001' for '--lag <LAG>': 1001 is not in 0..=1000")},
        {{"bot", "x", "--loss", "101"},
         2,
         "",
         bot_error("invalid value '101' for '--loss <LOSS>': 101 is not in 0..=100")},
        {{"bot", "x", "--hit", "4294967296"},
         2,
         "",
         bot_error("invalid value '4294967296' for '--hit <HIT>': 4294967296 is not in 0..=4294967295")},
        {{"bot", "x", "--ping", "1", "--ping", "2"},
         2,
         "",
         bot_error("the argument '--ping <PING>' cannot be used multiple times")},
        {{"bot", "x", "--walk", "--walk"}, 2, "", bot_error("the argument '--walk' cannot be used multiple times")},
        {{"bot", "x", "--ping", "soon"},
         2,
         "",
         bot_error("invalid value 'soon' for '--ping <PING>': invalid float literal")},
        {{"bot", "x", "--ping", "1e300"},
         2,
         "",
         bot_error("invalid value '1e300' for '--ping <PING>': number out of range for a 32-bit float")},
        {{"bot", "x", "--seconds=-3.5e38"},
         2,
         "",
         bot_error("invalid value '-3.5e38' for '--seconds <SECONDS>': number out of range for a 32-bit float")},
        {{"bot", "x", "--at", "-5,5,0"}, 2, "", bot_error("a value is required for '--at <AT>' but none was supplied")},
        {{"bot", "x", "--at=-5,5,0", "--path", "none.csv"}, 1, "", no_path},
        {{"bot", "x", "--event-args", "[]"}, 2, "", bot_error("unexpected argument '--event-args' found")},
        {{"bot", "x", "--args", "[]"}, 1, "", "--args and --event-every need --event\n"},
        {{"bot", "x", "--weapon", "0x0x1F", "--path", "none.csv"}, 1, "", no_path},
        {{"bot", "x", "--weapon", "0X1F"},
         2,
         "",
         bot_error("invalid value '0X1F' for '--weapon <WEAPON>': invalid digit found in string")},
        {{"bot", "x", "--weapon", "0x"},
         2,
         "",
         bot_error("invalid value '0x' for '--weapon <WEAPON>': cannot parse integer from empty string")},
        {{"bot", "x", "--hold", "0x1F:11", "--path", "none.csv"}, 1, "", no_path},
        {{"bot", "x", "--hold", "1f:70000"},
         2,
         "",
         bot_error("invalid value '1f:70000' for '--hold <HOLD>': expected decimal bone")},
        {{"bot", "x", "--hold", "0:5"},
         2,
         "",
         bot_error("invalid value '0:5' for '--hold <HOLD>': use nonzero model and bone 0..4095")},
        {{"bot", "x", "--hold", ":3"},
         2,
         "",
         bot_error("invalid value ':3' for '--hold <HOLD>': expected hex object model")},
        {{"--name", "x", "bot", "x", "--name", "y", "--key", "b.key", "--people", "3", "--path", "none.csv"},
         1,
         "",
         no_path},
        {{"bot", "x", "--max-players", "3"}, 2, "", bot_error("unexpected argument '--max-players' found")},
        // Help.
        {{"-h"}, 0, golden("help-short.txt"), ""},
        {{"--help"}, 0, golden("help-long.txt"), ""},
        {{"help"}, 0, golden("help-long.txt"), ""},
        {{"--bogus", "--help"}, 2, "", usage_error("unexpected argument '--bogus' found")},
        {{"--who", "home", "--help"}, 0, golden("help-long.txt"), ""},
        {{"bot", "--help"}, 0, golden("help-bot-long.txt"), ""},
        {{"help", "bot"}, 0, golden("help-bot-long.txt"), ""},
    };
    for (const auto& c : cases) {
        // Brackets mark where each argument starts and ends, so an empty one or one with spaces
        // can be told apart in a failure: `--max-players +5` shows as "[--max-players] [+5] ".
        std::string shown;
        for (const auto& a : c.args)
            shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        Ran ran = run_program(c.args, dir.path());
        EXPECT_EQ(ran.status, c.status);
        // stable runs first and served works on its result; the expected strings are written for
        // the two in this order.
        EXPECT_EQ(served(stable(ran.out)), c.out);
        EXPECT_EQ(ran.err, c.err);
    }
    // The test never makes `sub`, so the program must have created the missing parent folder for
    // its key.
    EXPECT_TRUE(fs::exists(dir.path() / "sub" / "other.key"));
    // `--resources elsewhere new cars` is refused, and must leave neither the named folder nor a
    // `cars` resource in the default one.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    EXPECT_FALSE(fs::exists(dir.path() / "resources" / "cars"));
    // `pick-binary` works as a command but is kept out of both help texts. Checking the golden
    // files is enough, because the help cases above require the program's output to equal them.
    EXPECT_EQ(golden("help-short.txt").find("pick-binary"), std::string::npos);
    EXPECT_EQ(golden("help-long.txt").find("pick-binary"), std::string::npos);
}

// Shows the order of the start: command line first, then the settings file, then the key. Each
// refusal must come before the later steps leave anything behind.
TEST(CommandLine, UsageErrorsComeBeforeAnyFileIsRead) {
    TempDir dir;
    // The file parses as TOML but gives `who` a number, so any run that reads it fails with status
    // 1. The status 2 below therefore shows that `--bogus` was refused before the file was looked
    // at.
    std::ofstream(dir.path() / "server.toml") << "who = 1\n";
    Ran refused = run_program({"--bogus"}, dir.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, usage_error("unexpected argument '--bogus' found"));
    EXPECT_FALSE(fs::exists(dir.path() / "tavo-server.key"));

    // The same file, now with a command line that is fine, so its error does come out. Column 7 is
    // the `1` in `who = 1`: three letters, a space, the equals sign and another space stand before
    // it, and the caret is set under it.
    Ran broken = run_program({"--config", "server.toml"}, dir.path());
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_EQ(broken.err,
              "server.toml: TOML parse error at line 1, column 7\n  |\n1 | who = 1\n  |       ^\nwanted string or "
              "table\n\n");
    // A settings file that was named must exist; it does not fall back to the defaults as a start
    // without server.toml does.
    Ran missing = run_program({"--config", "none.toml"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "none.toml: No such file or directory (os error 2)\n");
    // Checked after all three runs: none of them got as far as making the default key.
    EXPECT_FALSE(fs::exists(dir.path() / "tavo-server.key"));
}

// Opening a pipe for reading normally waits for a writer, and /dev/zero has no end, so a program
// that simply read these paths could hang or fill its memory. The refusal has to come from the
// kind of file, before its contents are read.
TEST(CommandLine, PipesAndDevicesAreRefusedAtOnce) {
    TempDir dir;
    // An assertion that stops the test, because without the pipe the cases would report a missing
    // file instead.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--config", "pipe"}, "pipe: not a plain file\n"},
        {{"--config", "/dev/zero"}, "/dev/zero: not a plain file\n"},
        {{"--key", "pipe"}, "--key pipe: pipe: it is there but can't be read, and is left as it is: not a plain file\n"},
        {{"--key", "/dev/zero"},
         "--key /dev/zero: /dev/zero: it is there but can't be read, and is left as it is: not a plain file\n"},
    };
    for (const Case& c : cases) {
        // The path alone names the case, so each entry in the table needs at least two arguments.
        SCOPED_TRACE(c.args[1]);
        Ran ran = run_program(c.args, dir.path());
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, c.err);
    }
}

// A settings file's own bytes stand in the refusal: printed whole, a NUL and escapes shown, not obeyed.
TEST(CommandLine, AFatalErrorIsPrintedWholeWithItsControlsEscaped) {
    TempDir dir;
    // The length is given because the text holds a NUL: built from the literal alone, the string
    // would end after `x`. The 15 bytes are 8 up to and including `x`, the NUL, the escape byte,
    // `[2J`, the closing quote and the line break. Binary mode writes them unchanged.
    std::ofstream(dir.path() / "server.toml", std::ios::binary) << std::string("who = \"x\0\x1b[2J\"\n", 15);
    Ran ran = run_program({}, dir.path());
    EXPECT_EQ(ran.status, 1);
    // Neither control byte may reach the terminal raw: the escape byte followed by `[2J` would
    // clear the screen.
    EXPECT_EQ(ran.err.find('\0'), std::string::npos);
    EXPECT_EQ(ran.err.find('\x1b'), std::string::npos);
    EXPECT_NE(ran.err.find("\\0\\u{1b}[2J"), std::string::npos) << ran.err;
    EXPECT_TRUE(ran.err.ends_with("\n")) << ran.err;
    // Guards against a message cut off at the NUL, which sits in the quoted source line. The
    // comparable error in UsageErrorsComeBeforeAnyFileIsRead has six line breaks, so a text that
    // stopped at the quoted line would fall short of five.
    EXPECT_GE(std::count(ran.err.begin(), ran.err.end(), '\n'), 5) << ran.err;
}

// The cases share a folder and run in order, each with a fresh server.toml. The first start
// installs the resources, so the second expects no kInstalled line; it also shows that `--key`
// wins over the file's `key`.
TEST(CommandLine, SettingsFileFeedsTheStartAndItsChecksStopIt) {
    TempDir dir;
    fs::create_directory(dir.path() / "resources");
    struct Case {
        std::string file;
        std::vector<std::string> args;
        int status;
        // The two refused cases still expect the "settings from" line: their files are read and
        // parsed, and a later check of the values stops the start.
        std::string out;
        std::string err;
    } cases[] = {
        {"key = \"from-file.key\"\n", {}, 0, "HH:MM:SS settings from server.toml\n" + kInstalled + kServing,
         kPlainUdp},
        {"key = \"from-file.key\"\n", {"--key", "flag.key"}, 0, "HH:MM:SS settings from server.toml\n" + kServing,
         kPlainUdp},
        {"[admin_tag]\ntext = \"\"\n",
         {},
         1,
         "HH:MM:SS settings from server.toml\n",
         "[admin_tag] text: 1 to 16 characters, on one line\n"},
        {"name_filter = true\n",
         {},
         1,
         "HH:MM:SS settings from server.toml\n",
         "Cannot open names.txt beside the settings file.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Opening the file this way empties it first, so nothing of the previous case remains. The
        // unnamed stream closes at the end of the statement, which puts the text on disk before
        // the program runs.
        std::ofstream(dir.path() / "server.toml") << c.file;
        Ran ran = run_program(c.args, dir.path());
        EXPECT_EQ(ran.status, c.status);
        EXPECT_EQ(served(stable(ran.out)), c.out);
        EXPECT_EQ(ran.err, c.err);
    }
    EXPECT_TRUE(fs::exists(dir.path() / "from-file.key"));
    EXPECT_TRUE(fs::exists(dir.path() / "flag.key"));
    // The last two cases name no key and would use this default one, so its absence also shows
    // that their checks stop the start before a key is made.
    EXPECT_FALSE(fs::exists(dir.path() / "tavo-server.key"));
}

// Three runs of `init` in one folder: the first writes the files, the second must keep them, and
// the third is made to fail while writing one.
TEST(CommandLine, InitWritesIntoTheWorkingFolderAndThenKeeps) {
    TempDir dir;
    const std::string next = "next: look over server.toml, then run tavo-server (HOSTING.md has the rest)\n";
    // One line per default resource, whatever this build carries.
    auto resources = [](std::string_view what) {
        std::string lines;
        // The expected lines follow the order of the bundled table, so `init` must report the
        // resources in that order too.
        for (const tavo::bundled::BundledFile& file : tavo::bundled::default_files())
            lines += std::string(what) + " ./resources/" + std::string(file.path) + "\n";
        return lines;
    };
    // `--config` has no say in where `init` writes: the expected lines name ./server.toml, not
    // elsewhere/my.toml.
    Ran first = run_program({"--config", "elsewhere/my.toml", "init"}, dir.path());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "wrote ./server.toml\nwrote ./admins.txt\n" + resources("wrote") + next);
    EXPECT_EQ(first.err, "");
    std::string text = read_text(dir.path() / "server.toml");
    EXPECT_EQ(text, golden("init-server.toml"));

    // Appends an admin to what `init` wrote, as a host would, so that a second run that rewrote
    // the file would lose it.
    std::ofstream(dir.path() / "admins.txt", std::ios::binary | std::ios::app) << "abc\n";
    Ran second = run_program({"init"}, dir.path());
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "kept ./server.toml\nkept ./admins.txt\n" + resources("kept") + next);
    EXPECT_EQ(read_text(dir.path() / "server.toml"), text);
    // Exactly one entry comes back, which shows two things: the second run kept the added line,
    // and the text `init` itself put in the file counts as no admin.
    EXPECT_EQ(tavo::config::read_admins(dir.path() / "admins.txt"), std::set<std::string>{"abc"});

    // With server.toml gone too, `init` has two files to write again, yet the failed run below
    // must print no "wrote" line.
    fs::remove(dir.path() / "server.toml");
    // A folder takes the name of the temporary file that `init` writes before admins.txt. The
    // folder inside keeps it from being empty, so a plain remove could not clear it away.
    fs::create_directory(dir.path() / "admins.txt.new");
    fs::create_directory(dir.path() / "admins.txt.new" / "in-the-way");
    // Without this, `init` would find admins.txt and keep it, and the blocked name would not
    // matter.
    fs::remove(dir.path() / "admins.txt");
    Ran failed = run_program({"init"}, dir.path());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    // The error names the file, not its temporary sibling.
    EXPECT_EQ(failed.err.rfind("init: ./admins.txt: ", 0), 0u) << failed.err;
}

// Turns words into Args the way the program does, in two steps: cli::parse checks them against the
// definition, then Args::from_parsed converts them. On a failure it records the error and returns
// an empty Args, because the ASSERT macros cannot be used in a function that returns a value.
// `matches` may be null.
Args parsed(const std::vector<std::string>& words, cli::Matches* matches = nullptr) {
    auto m = cli::parse(Args::definition(), words);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text);
    if (!m.ok()) return {};
    auto args = Args::from_parsed(*m);
    EXPECT_TRUE(args.ok()) << (args.ok() ? "" : args.error());
    // The parse result is moved away only after from_parsed has read it.
    if (matches) *matches = std::move(m).value();
    return args.ok() ? *args : Args{};
}

TEST(CommandLine, DefaultsOfEveryServerOption) {
    Args a = parsed({});
    // Starts from a plain Args and sets only the options that have a default. The whole struct is
    // compared, so an option that wrongly gained a default would fail here as well.
    Args want;
    want.config = "server.toml";
    want.bind = "0.0.0.0:30120";
    want.max_players = 64;
    want.min_build = 192;
    want.old_builds = OldBuilds::warn;
    want.time = "12:00";
    want.minute_ms = 2000;
    want.traffic = 0.6;
    want.people = 1;
    want.name = "a tavo server";
    want.key = "tavo-server.key";
    want.resources = "resources";
    EXPECT_EQ(a, want);
}

// Checks how typed text becomes values: a plus sign is accepted in a count, repeated `--admin`
// values keep their order, and the spaces around " rain " are kept.
TEST(CommandLine, ValuesAsTheyAreTyped) {
    Args a = parsed({"--who",          "private", "--max-players", "+5",  "--admin",  "a", "--admin",   "b",
                     "--fluxer-trust", "k1",      "--traffic",     "1",   "--people", "0", "--weather", " rain ",
                     "--public",       "h:1",     "--list=x",      "bot", "s"});
    // `private` is accepted as another word for friends, although the message for a bad `--who`
    // lists only home, friends and everyone.
    EXPECT_EQ(a.who, Who::friends);
    EXPECT_EQ(a.max_players, 5u);
    EXPECT_EQ(a.admin, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(a.fluxer_trust, std::vector<std::string>{"k1"});
    EXPECT_EQ(a.traffic, 1.0);
    EXPECT_EQ(a.people, 0.0);
    EXPECT_EQ(a.weather, " rain ");
    EXPECT_EQ(a.public_, "h:1");
    EXPECT_EQ(a.list, "x");
    ASSERT_TRUE(a.subcommand);
    ASSERT_TRUE(std::holds_alternative<Command::Bot>(a.subcommand->job));

    // A bare `--list`, whether last or followed by another option, means the default site. A plain
    // word after it is taken as its value, even one that names a subcommand, so `--list check`
    // yields no subcommand.
    EXPECT_EQ(parsed({"--list"}).list, site::default_site());
    EXPECT_EQ(parsed({"--list", "--who", "home"}).list, site::default_site());
    EXPECT_EQ(parsed({"--list", "check"}).list, "check");
    EXPECT_FALSE(parsed({"--list", "check"}).subcommand);
    EXPECT_EQ(parsed({"pick-binary"}).subcommand, Command{Command::PickBinary{}});
    EXPECT_EQ(parsed({"pick-binary", "d"}).subcommand, Command{Command::PickBinary{"d"}});
    // The parser accepts any word here; `reinstall` is turned down only when the command runs, as
    // the table of real runs shows.
    EXPECT_EQ(parsed({"links", "reinstall"}).subcommand, Command{Command::Links{"reinstall"}});
    EXPECT_EQ(parsed({"new", "race"}).subcommand, Command{Command::New{"race"}});
    EXPECT_EQ(parsed({"open", "tavo://x"}).subcommand, Command{Command::Open{"tavo://x"}});
    EXPECT_EQ(parsed({"init"}).subcommand, Command{Command::Init{}});
    EXPECT_EQ(parsed({"--config", "c.toml", "check"}).subcommand, Command{Command::Check{}});
}

norv_net::proto::Prop prop(std::uint64_t model, std::uint16_t bone) {
    norv_net::proto::Prop p;
    p.model = model;
    p.bone = bone;
    return p;
}

TEST(CommandLine, BotDefaultsAndValues) {
    Args a = parsed({"bot", "127.0.0.1"});
    ASSERT_TRUE(a.subcommand);
    // Only the options with a default are set; the other fields must equal those of a plain
    // Command::Bot.
    Command::Bot want;
    want.server = "127.0.0.1";
    want.name = "bot";
    want.ping = 2;
    want.at = "-1739.3,-4256.4,2.6";
    want.chat_every = 15;
    want.hit_every = 3;
    want.damage = 25;
    want.people_churn = 3;
    // Wrapping the expected bot in the job's own variant type makes one comparison cover both
    // which subcommand was chosen and its values.
    EXPECT_EQ(a.subcommand->job, (decltype(Command::job){want}));

    // Values at the edges of what is accepted: 1000, 100 and 4294967295 are the highest allowed
    // for `--lag`, `--loss` and `--hit`. `--args` without `--event` passes here, because that rule
    // is applied when the bot runs.
    Args b = parsed({"bot",           "s",          "--seat",   "-1",  "--lag",  "1000",       "--loss", "100",
                     "--hit",         "4294967295", "--weapon", "+ff", "--hold", "0X1f:+7",    "--args", "[1]",
                     "--event-every", "0.5",        "--ping",   "inf", "--spar", "--at=-5,5,0"});
    const auto& bot = std::get<Command::Bot>(b.subcommand->job);
    EXPECT_EQ(bot.seat, -1);
    // The single true is `--spar`, the only fight flag given; the last two numbers are the lag and
    // the loss.
    EXPECT_EQ(bot.fight, (FightOptions{false, true, false, 1000, 100}));
    EXPECT_EQ(bot.hit, 4294967295u);
    EXPECT_EQ(bot.weapon, 255u);
    EXPECT_EQ(bot.hold, prop(31, 7));
    EXPECT_EQ(bot.event_args, "[1]");
    // 0.5 has an exact binary form, so comparing the floats for equality is sound.
    EXPECT_EQ(bot.event_every, 0.5f);
    // The word `inf` is accepted as infinity, whereas a finite number too large for the type, such
    // as 1e300, is refused.
    EXPECT_TRUE(std::isinf(bot.ping));
    EXPECT_EQ(bot.at, "-5,5,0");
}

// Tests the two parsers directly, because their rules on prefixes differ: a hash may repeat `0x`
// but not use `0X`, while a hold takes either form, once.
TEST(CommandLine, HexHashAndHoldValues) {
    struct HashCase {
        const char* text;
        // Empty when the text must be refused. "0x0x1F" loses both prefixes and leaves 1F, which
        // is 31; "0x" leaves nothing, hence the empty-string message. In "0X1F" the X stays and is
        // no digit. Sixteen F digits are the largest value, and a 1 with sixteen zeros is one more
        // than fits.
        std::optional<std::uint64_t> value;
        const char* reason;
    } hashes[] = {
        {"0x0x1F", 31, ""},
        {"+ff", 255, ""},
        {"FFFFFFFFFFFFFFFF", UINT64_MAX, ""},
        {"0X1F", std::nullopt, "invalid digit found in string"},
        {"0x", std::nullopt, "cannot parse integer from empty string"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"10000000000000000", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : hashes) {
        SCOPED_TRACE(c.text);
        auto v = parse_hex_hash(c.text);
        if (c.value) {
            ASSERT_TRUE(v.ok()) << v.error();
            EXPECT_EQ(*v, *c.value);
        } else {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error(), c.reason);
        }
    }
    struct HoldCase {
        const char* text;
        // Empty when the text must be refused. The text splits at the first colon into a hex model
        // and a decimal bone, and without a colon the bone is 0, so "1f" gives 31 and 0. Bone
        // 70000 is past what 16 bits hold and is reported as no decimal bone; 4096 reads as a
        // number and then fails the range, whose last value is 4095.
        std::optional<norv_net::proto::Prop> prop;
        const char* reason;
    } holds[] = {
        {"1f", prop(31, 0), ""},
        {"0x1F:11", prop(31, 11), ""},
        {"0X1f:+7", prop(31, 7), ""},
        {"1f:4095", prop(31, 4095), ""},
        {":3", std::nullopt, "expected hex object model"},
        {"0x0x1f", std::nullopt, "expected hex object model"},
        {"1f:", std::nullopt, "expected decimal bone"},
        {"1f:2:3", std::nullopt, "expected decimal bone"},
        {"1f:70000", std::nullopt, "expected decimal bone"},
        {"1f:-1", std::nullopt, "expected decimal bone"},
        {"0", std::nullopt, "use nonzero model and bone 0..4095"},
        {"0:5", std::nullopt, "use nonzero model and bone 0..4095"},
        {"1f:4096", std::nullopt, "use nonzero model and bone 0..4095"},
    };
    for (const auto& c : holds) {
        SCOPED_TRACE(c.text);
        auto v = parse_hold(c.text);
        if (c.prop) {
            ASSERT_TRUE(v.ok()) << v.error();
            EXPECT_EQ(*v, *c.prop);
        } else {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error(), c.reason);
        }
    }
}

}  // namespace
}  // namespace tavo
