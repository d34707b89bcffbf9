/*
 * Runs the real program's `links install` and `links uninstall` with a shell script named `reg`
 * standing in for the Windows tool, and checks the exact registry calls and the printed outcome.
 * Each case gets its own folder: fake_reg writes the script there, with_path puts it first on
 * PATH, and the script logs to `calls`, which the test reads after the run. The exit status is 0
 * in each case, so a failure shows on standard error alone.
 */
#include <gtest/gtest.h>

#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A `reg` on PATH that writes each call's arguments, one a line, and
// fails with `complaint` on standard error at call number `fail_at`.
fs::path fake_reg(const TempDir& dir, int fail_at, const std::string& complaint) {
    fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    // The script counts the `--` lines logged so far, so that count plus one is the number of the
    // current call; on the first call there is no log, `n` is empty and counts as 0. Brackets keep
    // an empty argument visible as `[]`. `complaint` becomes printf's format inside single quotes,
    // so its backslash escapes turn into bytes there, and it must hold no single quote or percent
    // sign.
    write_text(bin / "reg",
               "#!/bin/sh\n"
               "log=" +
                   (dir.path() / "calls").string() +
                   "\n"
                   "n=$(grep -c '^--$' \"$log\" 2>/dev/null)\n"
                   "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$log\"; done\n"
                   "echo -- >> \"$log\"\n"
                   "echo 'The operation completed successfully.'\n"
                   "if [ $((n + 1)) -eq " +
                   std::to_string(fail_at) + " ]; then printf '" + complaint +
                   "' >&2; exit 1; fi\n"
                   "exit 0\n");
    fs::permissions(bin / "reg", fs::perms::owner_all);
    return bin;
}

// The system folders stay on PATH because the script itself needs grep.
std::string with_path(const fs::path& bin) { return bin.string() + ":/usr/bin:/bin"; }

TEST(LinksCommand, RegCallsAndTheirFailures) {
    // Resolved to a full path without symbolic links, the form expected in the third call and in
    // the success text.
    const std::string program = fs::canonical(TAVO_SERVER_BINARY).string();
    const std::string first = "[add]\n[HKCU\\Software\\Classes\\tavo]\n[/ve]\n[/d]\n[URL:tavo]\n[/f]\n--\n";
    const std::string second = "[add]\n[HKCU\\Software\\Classes\\tavo]\n[/v]\n[URL Protocol]\n[/d]\n[]\n[/f]\n--\n";
    const std::string third = "[add]\n[HKCU\\Software\\Classes\\tavo\\shell\\open\\command]\n[/ve]\n[/d]\n[\"" +
                              program + "\" open \"%1\"]\n[/f]\n--\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int fail_at;  // 0: never
        std::string complaint;
        std::string out, err, calls;
    } cases[] = {
        {"install",
         {"links", "install"},
         0,
         "",
         "tavo:// links now open with " + program + " (for this Windows user; `links uninstall` undoes it)\n",
         "",
         first + second + third},
        {"the second call fails: the first stays done",
         {"links", "install"},
         2,
         "  ERROR: Access is denied.\\r\\n\\n",
         "",
         "links: ERROR: Access is denied.\n",
         first + second},
        {"the third call fails", {"links", "install"}, 3, "no\\n", "", "links: no\n", first + second + third},
        {"uninstall",
         {"links", "uninstall"},
         0,
         "",
         "tavo:// links no longer open here\n",
         "",
         "[delete]\n[HKCU\\Software\\Classes\\tavo]\n[/f]\n--\n"},
        {"uninstall of a missing key",
         {"links", "uninstall"},
         1,
         "ERROR: The system was unable to find the specified registry key or value.\\n",
         "",
         "links: ERROR: The system was unable to find the specified registry key or value.\n",
         "[delete]\n[HKCU\\Software\\Classes\\tavo]\n[/f]\n--\n"},
        {"bytes that are not UTF-8",
         {"links", "uninstall"},
         1,
         "bad \\377 byte",
         "",
         "links: bad \xEF\xBF\xBD byte\n",
         "[delete]\n[HKCU\\Software\\Classes\\tavo]\n[/f]\n--\n"},
        {"only two words", {"links", "Install"}, 0, "", "", "links: install | uninstall\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path bin = fake_reg(dir, c.fail_at, c.complaint);
        Ran ran = run_program(c.args, dir.path(), {"PATH=" + with_path(bin)});
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out, c.out);
        // The complaint comes out trimmed and with one line feed: the blanks and the carriage
        // return around `ERROR: Access is denied.` are gone, and the byte \377 has become the
        // three bytes of U+FFFD.
        EXPECT_EQ(ran.err, c.err);
        // A failed call must be the last: with `fail_at` 2 the log ends after the second block.
        EXPECT_EQ(read_text(dir.path() / "calls"), c.calls);
    }
}

TEST(LinksCommand, WithoutRegItCanOnlyFail) {
    TempDir dir;
    // PATH is the empty folder alone, so starting `reg` itself fails.
    Ran ran = run_program({"links", "install"}, dir.path(), {"PATH=" + dir.path().string()});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "links: reg: No such file or directory (os error 2)\n");
}

}  // namespace
