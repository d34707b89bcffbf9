/*
 * Calls the functions behind the check report directly and compares the exact lines they return or
 * hand to a callback. The tests go from the single checks, which are settings file, public port,
 * bind, clock, router and bundled files, to console_report, which joins several of them. Tests
 * that touch files first move into a fresh folder, because the paths are relative. Clock times and
 * the table of bundled files are passed in where a test needs fixed ones.
 */
#include <gtest/gtest.h>

#include "check/report.hpp"
#include "in_folder.hpp"
#include "loopback_port.hpp"
#include "proto/read_say.hpp"

namespace tavo::check {
namespace {

namespace fs = std::filesystem;

const std::string kFirewall =
    "look at this: cannot read Windows Firewall here; check inbound UDP for this program on the active network";
const std::string kUnreadable =
    "look at this: settings unreadable here; check a local relative UTF-8 file up to 128 KiB";

std::vector<std::string> collected(const std::function<void(const Lines&)>& report) {
    std::vector<std::string> lines;
    // Copies each line, since a string_view need not stay valid after the call returns.
    report([&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(SettingsProbe, MissingUnreadableAndBrokenFiles) {
    InFolder here;
    write_text("good.toml", "max_players = 4\n");
    write_text("con.toml", "max_players = 4\n");
    write_text("value.toml", "max_players = 4\n\n# who\nwho = \"nobody\"\n");
    write_text("syntax.toml", "max_players = 4\n[list]\nname = \"x\"\nx = = 1\n");
    // Has no final line end, so the error is also found on an unfinished last line.
    write_text("key.toml", "\n\n\nmax_player = 4");
    write_text("latin1.toml", "name = \"caf\xe9\"\n");
    fs::create_symlink("good.toml", "link.toml");
    struct Case {
        std::string path;
        // True if the path was typed by the user. It matters only for a missing file, which is
        // then a failure; an unreadable file fails either way.
        bool given;
        std::optional<std::string> failure;  // none: read (or no file)
        // Tells the two successes apart: a file that was read and no file at all.
        bool read = false;
    } cases[] = {
        {"server.toml", false, {}},
        {"server.toml", true, "broken: requested settings missing; check --config"},
        {"good.toml", false, {}, true},
        {"good.toml", true, {}, true},
        {"con.toml", true, kUnreadable},
        {"con.toml", false, kUnreadable},
        {(here.path() / "good.toml").string(), true, kUnreadable},
        {"../good.toml", true, kUnreadable},
        {"link.toml", true, kUnreadable},
        {"latin1.toml", true, kUnreadable},
        {"value.toml", true, "broken: settings near line 4; check spelling, types and quotes"},
        {"syntax.toml", true, "broken: settings near line 4; check spelling, types and quotes"},
        {"key.toml", true, "broken: settings near line 4; check spelling, types and quotes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto probed = settings_probe(c.path, c.given);
        if (c.failure) {
            ASSERT_FALSE(probed);
            EXPECT_EQ(probed.error(), *c.failure);
        } else {
            // The message is built only if the assertion fails, so error() is not called on a
            // success.
            ASSERT_TRUE(probed) << probed.error();
            // The result has two layers: the outer one says whether it went well, the inner one
            // whether there was a file.
            ASSERT_EQ(probed->has_value(), c.read);
            if (c.read) {
                EXPECT_EQ((*probed)->max_players, 4u);
            }
        }
    }
}

TEST(PublicPort, OnlyAPortAfterTheOneColonIsChecked) {
    // An optional, so that it can be compared directly with the result, where empty means nothing
    // to report.
    const std::optional<std::string> broken = "broken: check the public port number";
    // One plus and leading zeros are let through and 0 counts as a port: 030120 reads as 30120,
    // which is within 65535. A minus, a blank, a second plus or a letter after the digits is not.
    struct Case {
        std::string public_address;
        // With no colon, or several as in [2001:db8::1]:x, the port is not judged and there is no
        // line, although x is no number.
        std::optional<std::string> line;
    } cases[] = {
        {"example:+30120", {}},    {"example:0", {}},       {"example:65535", {}}, {"example:030120", {}},
        {"example", {}},           {"[2001:db8::1]:x", {}}, {"::1", {}},           {"example:", broken},
        {"example:65536", broken}, {"example:-1", broken},  {"example:+", broken}, {"example:++1", broken},
        {"example: 1", broken},    {"example:1x", broken},  {":", broken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.public_address);
        EXPECT_EQ(public_port_line(c.public_address), c.line);
    }
}

TEST(BindCheck, NumericAddressesAreBoundAndReleased) {
    LoopbackPort taken;
    LoopbackPort freed;
    freed.release();
    // Follows the first line for loopback addresses whether or not the bind succeeded, as the
    // taken port shows.
    const std::string local = "look at this: bind is local to this PC; check bind for friends";
    struct Case {
        std::string bind;
        std::vector<std::string> lines;
    } cases[] = {
        {"127.0.0.1:" + freed.port(),
         {"fine: UDP " + freed.port() + " bound and released; not reserved or tested from outside", local}},
        {"127.0.0.1:" + taken.port(),
         {"look at this: UDP " + taken.port() + " in use; choose another port or verify the actual one after start",
          local}},
        {"192.0.2.1:5000", {"look at this: cannot bind UDP 5000; check the local interface, port and permissions"}},
        {"0.0.0.0:0", {"look at this: automatic port; type check after start for the chosen UDP port"}},
        {"[::]:0", {"look at this: automatic port; type check after start for the chosen UDP port"}},
        {"127.0.0.1", {"look at this: UDP 30120 in use; choose another port or verify the actual one after start"}},
        {"localhost:30120", {"look at this: use a numeric bind for the UDP check; no name lookup performed"}},
        {"::1", {"look at this: use a numeric bind for the UDP check; no name lookup performed"}},
        {"127.0.0.01:5000", {"look at this: use a numeric bind for the UDP check; no name lookup performed"}},
        {"", {"look at this: use a numeric bind for the UDP check; no name lookup performed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        auto lines = bind_lines(c.bind);
        if (c.bind == "127.0.0.1") {
            // Port 30120 may be free or taken on this machine; what matters is the port and the loopback line.
            ASSERT_EQ(lines.size(), 2u);
            // The row lists only the "in use" wording, so the "bound" wording is accepted beside
            // it.
            EXPECT_TRUE(lines[0].starts_with("fine: UDP 30120 bound") || lines[0] == c.lines[0]) << lines[0];
            EXPECT_EQ(lines[1], local);
            continue;
        }
        EXPECT_EQ(lines, c.lines);
    }
    // The check released the port it bound.
    EXPECT_EQ(bind_lines("127.0.0.1:" + freed.port())[0].substr(0, 9), "fine: UDP");
}

TEST(ClockWindow, From2026To2099) {
    using std::chrono::seconds;
    using std::chrono::system_clock;
    const std::string fine = "fine: clock within 2026-2099 only; check automatic time sync if joins fail";
    const std::string off = "look at this: clock outside 2026-2099; check date and time sync";
    struct Case {
        // 1,767,225,600 is the first second of 2026 in UTC and 4,102,444,800 the first of 2100.
        // Each edge is tested from both sides: the start belongs to the window, the end does not.
        long long since_1970;
        std::string line;
    } cases[] = {
        {1'767'225'599, off}, {1'767'225'600, fine}, {4'102'444'799, fine}, {4'102'444'800, off}, {0, off}, {-1, off}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since_1970);
        // The time is an argument, so the result does not depend on the machine's clock.
        EXPECT_EQ(clock_line(system_clock::time_point(seconds(c.since_1970))), c.line);
    }
    // Half a second before 1970 is before 1970, not the first second of it.
    EXPECT_EQ(clock_line(system_clock::time_point(std::chrono::milliseconds(-500))), off);
}

TEST(RouterLines, SocketMappingReportAndClock) {
    // Takes the value without a check, so every address in the table has to parse.
    auto at = [](const std::string& text) { return *norv_net::proto::parse_socket_addr(text); };
    // Taken once and used for both the expected line and the call, so the two can't fall on
    // different sides of a window edge.
    const auto now = std::chrono::system_clock::now();
    const std::string clock = clock_line(now);
    // Both phrases in this order count as a direct route. The rows with only "who can join:", or
    // with the phrases the other way round, stay unconfirmed.
    const std::string direct =
        "who can join: friends with the code. Players are led to you directly; nothing else to do.";
    const std::string strict = "PEOPLE OUTSIDE YOUR HOME MAY NOT BE ABLE TO JOIN: your network is a strict one; ...";
    // Expected only while a mapping is wanted and has no answer: who is friends or everyone,
    // open_port is on and there is no public override.
    const std::string awaiting = "look at this: awaiting router reply; retry shortly";
    // Covers a mapping that failed as well as one that was not wanted, which is why it names
    // several settings to check.
    const std::string none = "look at this: no automatic mapping recorded; check who, open_port and manual forwarding";
    const std::string unconfirmed =
        "look at this: outside access unconfirmed; check who and any public override, then retry";
    struct Case {
        const char* what;
        // In order: who may join, open_port, whether a public override is set, the state of the
        // mapping, and the introducer's text.
        RouterView reach;
        std::string local;
        // The port asked for, compared with the one in local: 30120 against 30121 means it moved.
        // 0 asked for any port, so 51000 is not a move.
        std::uint16_t requested;
        // Each row has four lines in a fixed order: the port, the mapping, the introducer's
        // report, the clock.
        std::vector<std::string> lines;
    } cases[] = {
        {"moved to the next port",
         {Who::friends, true, false, NoMappingYet{}, direct},
         "0.0.0.0:30121",
         30120,
         {"look at this: UDP 30120 unavailable; check forwarding for active UDP 30121", awaiting,
          "fine: introducer reports a direct route; confirm with a friend", clock}},
        {"loopback wins over a moved port",
         {Who::everyone, true, false, Mapped{40000}, strict},
         "127.0.0.1:30121",
         30120,
         {"look at this: UDP 30121 on this PC only; check bind",
          "fine: router reported a mapping on UDP 40000; confirm outside access separately",
          "look at this: strict network; check forwarding for the active UDP port", clock}},
        {"IPv6 loopback",
         {Who::home, true, false, NoMappingYet{}, ""},
         "[::1]:30120",
         30120,
         {"look at this: UDP 30120 on this PC only; check bind", none, unconfirmed, clock}},
        {"automatic port",
         {Who::friends, true, false, MappingFailed{}, "who can join: friends"},
         "[::]:51000",
         0,
         {"fine: listening on UDP 51000; use this port for local rules", none, unconfirmed, clock}},
        {"no mapping wanted with a public override",
         {Who::friends, true, true, NoMappingYet{}, "Players are led to you directly; who can join:"},
         "0.0.0.0:30120",
         30120,
         {"fine: listening on UDP 30120; use this port for local rules", none, unconfirmed, clock}},
        {"no mapping wanted without open_port",
         {Who::everyone, false, false, NoMappingYet{}, direct},
         "0.0.0.0:30120",
         30120,
         {"fine: listening on UDP 30120; use this port for local rules", none,
          "fine: introducer reports a direct route; confirm with a friend", clock}},
        {"no mapping wanted before who is chosen",
         {std::nullopt, true, false, NoMappingYet{}, ""},
         "0.0.0.0:30120",
         30120,
         {"fine: listening on UDP 30120; use this port for local rules", none, unconfirmed, clock}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs the report through collected, which turns the callback's lines into a list to
        // compare.
        EXPECT_EQ(collected([&](const Lines& out) { router_lines(c.reach, at(c.local), c.requested, out, now); }),
                  c.lines);
    }
}

TEST(DefaultFiles, MissingDifferentAndUnchecked) {
    InFolder here;
    // A small table in place of the real one, so the counts can be followed by hand.
    const CheckedFile table[] = {{"a/x.txt", "one\ntwo\n"}, {"b.txt", "b\n"}};
    const std::string fine = "fine: bundled files match; use resources to check what started";
    auto counts = [](int missing, int different, int unchecked) {
        return "look at this: bundled files missing " + std::to_string(missing) + ", different " +
               std::to_string(different) + ", unchecked " + std::to_string(unchecked) +
               "; compare with init in an empty folder, keep your edits";
    };
    fs::create_directories("res/a");
    write_text("res/a/x.txt", "one\r\ntwo");  // Windows line ends and no final one still match
    write_text("res/b.txt", "b\n");
    EXPECT_EQ(default_files_line("res", table), fine);
    // A leading "./" and a final slash don't change how the folder is read.
    EXPECT_EQ(default_files_line("./res/", table), fine);
    // The files are there and match, but an absolute folder is refused, so both count as
    // unchecked, not as missing.
    EXPECT_EQ(default_files_line(here.path() / "res", table), counts(0, 0, 2));
    EXPECT_EQ(default_files_line("nowhere", table), counts(2, 0, 0));

    // Only one final line end is forgiven: "b\n\n" against "b\n" is a difference.
    write_text("res/b.txt", "b\n\n");
    EXPECT_EQ(default_files_line("res", table), counts(0, 1, 0));
    fs::remove("res/b.txt");
    EXPECT_EQ(default_files_line("res", table), counts(1, 0, 0));
    // The link's target exists, yet a link is not read, so the file counts as unchecked and not as
    // missing or different.
    fs::create_symlink("a/x.txt", "res/b.txt");
    EXPECT_EQ(default_files_line("res", table), counts(0, 0, 1));

    // A file this build has no text for can't be compared.
    const CheckedFile unknown[] = {{"a/x.txt", std::nullopt}, {"c.txt", std::nullopt}};
    // c.txt is not on disk, so it counts as missing even without a text; only a/x.txt, which is
    // there, is left unchecked.
    EXPECT_EQ(default_files_line("res", unknown), counts(1, 0, 1));
}

TEST(DefaultFiles, TheTableOfFiftyNine) {
    InFolder here;
    auto files = checked_files();
    // Stops the test if the count is wrong, as files[35] below needs at least 36 entries.
    ASSERT_EQ(files.size(), 59u);
    EXPECT_EQ(files.front().path, "bug/resource.toml");
    // README.md between bug and weapons shows that the table is not in plain byte order, where
    // capitals come before small letters.
    EXPECT_EQ(files[35].path, "README.md");
    EXPECT_EQ(files.back().path, "weapons/weapons.txt");
    std::set<std::string_view> paths;
    for (const auto& file : files)
        paths.insert(file.path);
    // The set drops repeats, so a full count means that no path is listed twice.
    EXPECT_EQ(paths.size(), 59u);
    // Without a table argument the built-in one is used, and in an empty folder all of it is
    // missing.
    EXPECT_EQ(default_files_line("resources"),
              "look at this: bundled files missing 59, different 0, unchecked 0; compare with init in an empty folder, "
              "keep your edits");
}

// The settings line changes from step to step, while the firewall line before it and the files
// line after it stay. This differs from the check command, whose report ends at a settings
// failure.
TEST(ConsoleReport, GoesOnToTheDefaultFilesAfterASettingsFailure) {
    InFolder here;
    const std::string missing_files =
        "look at this: bundled files missing 59, different 0, unchecked 0; compare with init in an empty folder, keep "
        "your edits";
    auto report = [](std::string path, bool given) {
        return collected([&](const Lines& out) { console_report(path, given, "resources", out); });
    };
    EXPECT_EQ(
        report("server.toml", false),
        (std::vector<std::string>{kFirewall, "fine: optional settings absent; verify launch flags", missing_files}));
    // The same missing file as above, but now asked for by name, which turns "fine" into "broken".
    EXPECT_EQ(
        report("server.toml", true),
        (std::vector<std::string>{kFirewall, "broken: requested settings missing; check --config", missing_files}));
    // Only the settings are written, so the bundled files still count as missing in the steps that
    // follow.
    write_text("server.toml", "who = \"home\"\n");
    EXPECT_EQ(
        report("server.toml", false),
        (std::vector<std::string>{kFirewall, "fine: settings on disk parse; restart to apply edits", missing_files}));
    // Overwrites the file with a number where who takes a word. That is valid TOML, so the line
    // number has to come from the check of the value, not from the parser.
    write_text("server.toml", "who = 1\n");
    EXPECT_EQ(report("server.toml", false),
              (std::vector<std::string>{kFirewall, "broken: settings near line 1; check spelling, types and quotes",
                                        missing_files}));
}

}  // namespace
}  // namespace tavo::check
