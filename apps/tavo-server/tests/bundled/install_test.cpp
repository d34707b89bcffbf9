/*
 * Runs install_default_resources on temporary folders, with two small file tables playing builds
 * 191 and 192. A typical test lets set_up_old lay down build 191, edits files as a host would,
 * runs start or init with build 192's table, and then compares the returned report with the disk.
 * On disk it looks at the default files, the record in .bundled.json, the backup in .previous and
 * the versions set aside in .new. A backup is staged as .previous.next before it becomes
 * .previous, and the later tests check what a leftover staged one means. Those tests use the phase
 * hook to break or kill an install midway; the fixture sets and clears this shared hook around the
 * test body.
 */
#include "bundled/install.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "bundled/records.hpp"
#include "bundled/text_hash.hpp"
#include "bundled/undo.hpp"
#include "temp_dir.hpp"

namespace tavo::bundled {
namespace {

namespace fs = std::filesystem;

// The expected messages below spell out 192 as text, and one broken record spells out 191, so
// changing these numbers means changing those strings too.
constexpr std::uint32_t kOld = 191, kThis = 192;

// Build 191 shipped these; build 192 changes three of them and brings `flight`.
const BundledFile kOldTable[] = {
    {"chat/resource.toml", "name = \"chat\"\r\n"},
    {"chat/server.luau", "print(1)\r\n"},
    {"chat/ui/index.html", "<p>old</p>"},
    {"voice/resource.toml", "name = \"voice\"\r\n"},
    {"README.md", "# Resources\r\n"},
};
// The order matters: reports list paths in table order, and the failed rename test counts on
// chat/ui/index.html being the third file to change. chat/resource.toml and README.md are the same
// as in build 191, so an update has nothing to do for them.
const BundledFile kTable[] = {
    {"chat/resource.toml", "name = \"chat\"\r\n"},
    {"chat/server.luau", "print(2)\r\n"},
    {"chat/ui/index.html", "<p>new</p>"},
    {"voice/resource.toml", "name = \"voice\"\r\nversion = 2\r\n"},
    {"flight/resource.toml", "name = \"flight\"\r\n"},
    {"README.md", "# Resources\r\n"},
};

// Builds the list of shipped versions as one "path hash" line per table entry, ended by CRLF.
// Tables are simply appended, so a file that is the same in two builds gets two equal lines:
// kKnown has 5 + 6 = 11 lines, with chat/resource.toml and README.md repeated.
std::string known_of(std::initializer_list<std::span<const BundledFile>> tables) {
    std::string known;
    for (auto table : tables) {
        for (const BundledFile& file : table)
            known += std::string(file.path) + " " + text_hash(file.content) + "\r\n";
    }
    return known;
}
// Covers both builds, so the old and the new text of a file both count as shipped. Tests that need
// a shorter history pass their own list.
const std::string kKnown = known_of({kOldTable, kTable});

// An absent file gives nullopt and an empty file gives an empty string, so a test can tell a
// deleted file from a truncated one.
std::optional<std::string> read_if_there(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return read_text(path);
}

// The empty view means build 191 had no such file, as for flight/resource.toml. That works as a
// marker because no entry of kOldTable has empty content.
std::string_view old_version(std::string_view path) {
    for (const BundledFile& file : kOldTable) {
        if (file.path == path) return file.content;
    }
    return {};
}

// The hook of the install under test; a plain function pointer calls it.
std::function<void(Phase)> g_hook;
// The tests' lambdas capture locals and so can't convert to a function pointer; this function has
// no captures and forwards to whatever g_hook holds. With g_hook empty, a phase passes without
// effect.
void call_hook(Phase phase) {
    if (g_hook) g_hook(phase);
}

class ResourceInstall : public ::testing::Test {
protected:
    // With g_hook still empty this changes nothing, so a test can assign g_hook after set_up_old
    // and have it act on the next install alone.
    void SetUp() override { set_phase_hook(call_hook); }
    // The hooks capture the test's locals by reference, and those are gone once the test body
    // returns. Clearing g_hook keeps a later install from calling into them.
    void TearDown() override {
        g_hook = nullptr;
        set_phase_hook(nullptr);
    }

    // The last argument, true here and false in init, selects the start-up behaviour: start-up
    // does nothing when the record is of this build or updates are off, while init still adds
    // missing files in both cases.
    norv_net::Result<InstallReport> start(bool updates = true, std::string_view known = kKnown) {
        return install_default_resources(res, kThis, kTable, known, updates, true);
    }
    // The build can be raised to act as a newer program, but the table stays kTable, so init(true,
    // 200) writes build 192's texts under a record that says 200.
    norv_net::Result<InstallReport> init(bool updates = true, std::uint32_t build = kThis) {
        return install_default_resources(res, build, kTable, kKnown, updates, false);
    }
    // The folder as build 191's init left it.
    void set_up_old() {
        // The history holds build 191's hashes alone, since that build could not know of 192's.
        // The temporary string lives until the call has returned, which is long enough for a view
        // of it.
        auto done = install_default_resources(res, kOld, kOldTable, known_of({kOldTable}), true, false);
        ASSERT_TRUE(done) << done.error();
    }
    // Reads the disk again on each call, so it shows the state after the latest install. A record
    // that can't be read fails the test and gives an empty Record, so the caller's comparison can
    // still run.
    Record record() {
        auto read = read_record(read_text(res / ".bundled.json"));
        EXPECT_TRUE(read) << read.error();
        return read ? *read : Record{};
    }
    std::optional<std::string> at(std::string_view path) { return read_if_there(res / path); }
    // Every temporary file left anywhere in the folder.
    std::vector<std::string> temporaries() {
        std::vector<std::string> found;
        for (auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.path().string().ends_with(".tavo-new")) found.push_back(entry.path().string());
        }
        return found;
    }

    // Must be declared before res, whose initializer calls dir.path(). Tests that need several
    // folders point res at a TempDir of their own, and start, init, record and at then follow it.
    TempDir dir;
    fs::path res = dir.path() / "resources";
};

TEST_F(ResourceInstall, AFreshInitAddsEveryFileAndRecordsItsHashThenChangesNothing) {
    auto report = init();
    ASSERT_TRUE(report) << report.error();
    // The paths come in table order, not sorted: voice stands before flight and README.md comes
    // last.
    EXPECT_EQ(report->added, (std::vector<std::string>{"chat/resource.toml", "chat/server.luau", "chat/ui/index.html",
                                                       "voice/resource.toml", "flight/resource.toml", "README.md"}));
    EXPECT_TRUE(report->replaced.empty() && report->kept.empty() && !report->newer);
    EXPECT_EQ(report_text(*report, res, kThis), "resources: build 192's default resources in " + res.string() +
                                                    ": 6 added");
    Record expected{kThis, {}};
    for (const BundledFile& file : kTable) {
        EXPECT_EQ(at(file.path), std::string(file.content)) << file.path;
        expected.files[std::string(file.path)] = text_hash(file.content);
    }
    EXPECT_EQ(record(), expected);
    auto about = read_about(read_text(res / ".previous" / "update.json"));
    ASSERT_TRUE(about) << about.error();
    // A build of 0 goes with had_record being false: there was no earlier record to take a number
    // from.
    EXPECT_EQ(about->from, 0u);
    EXPECT_EQ(about->added, report->added);
    EXPECT_FALSE(about->had_record);
    // The staged backup has become .previous by the time the install returns.
    EXPECT_FALSE(fs::exists(res / ".previous.next"));

    // Kept as raw bytes, so that the second init is held to leaving the record exactly as it was,
    // not just equal in meaning.
    const std::string record_bytes = read_text(res / ".bundled.json");
    auto again = init();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (InstallReport{{}, {}, {}, kThis, false}));
    // No text at all, rather than a line with zero counts, when the install had nothing to do.
    EXPECT_EQ(report_text(*again, res, kThis), std::nullopt);
    EXPECT_EQ(read_text(res / ".bundled.json"), record_bytes);
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(ResourceInstall, EachFileOfAnUpdateAtStartUpGetsItsAction) {
    // Which list of the report should hold the path. None means it is in none of the three, either
    // because the text already matches or because the host removed its whole folder.
    enum class Listed { None, Added, Replaced, Kept };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> host;  // what the host did after build 191's init
        std::string_view path;
        Listed listed;
        // The content expected after the update; nullopt means the file must be absent.
        std::optional<std::string> after;
        // The second case passes build 192's hashes alone, so print(1) is not in the history and
        // the record has to identify it. The third case does the reverse: the record loses its
        // entry and the history identifies the file. Either source is enough for a file to be
        // replaced.
        std::string known = kKnown;
    } cases[] = {
        {"an old version is replaced", {}, "chat/server.luau", Listed::Replaced, "print(2)\r\n"},
        {"a recorded hash alone proves it ours", {}, "chat/server.luau", Listed::Replaced, "print(2)\r\n",
         known_of({kTable})},
        {"a known old version that the record lacks",
         [](const fs::path& r) {
             // Takes out one entry and leaves the build number at 191, so the start still sees an
             // older folder to update.
             auto old = read_record(read_text(r / ".bundled.json"));
             old->files.erase("chat/server.luau");
             write_text(r / ".bundled.json", record_text(*old));
         },
         "chat/server.luau", Listed::Replaced, "print(2)\r\n"},
        {"LF against CRLF is the same text, left as it is",
         [](const fs::path& r) { write_text(r / "chat/resource.toml", "name = \"chat\"\n"); }, "chat/resource.toml",
         Listed::None, "name = \"chat\"\n"},
        {"a file the host edited is kept",
         [](const fs::path& r) { write_text(r / "chat/ui/index.html", "<p>mine</p>"); }, "chat/ui/index.html",
         Listed::Kept, "<p>mine</p>"},
        {"a file deleted from a default folder is written again",
         [](const fs::path& r) { fs::remove(r / "chat/server.luau"); }, "chat/server.luau", Listed::Added,
         "print(2)\r\n"},
        {"a default folder the host deleted stays deleted", [](const fs::path& r) { fs::remove_all(r / "voice"); },
         "voice/resource.toml", Listed::None, std::nullopt},
        {"README.md is a folder of its own", [](const fs::path& r) { fs::remove(r / "README.md"); }, "README.md",
         Listed::None, std::nullopt},
        {"a resource new in this build is added", {}, "flight/resource.toml", Listed::Added, "name = \"flight\"\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        res = folder.path() / "resources";
        set_up_old();
        if (c.host) c.host(res);
        // Read after the host's change and before the update, since this is the content the backup
        // has to hold.
        const std::optional<std::string> before = at(c.path);
        auto report = start(true, c.known);
        ASSERT_TRUE(report) << report.error();
        auto has = [&](const std::vector<std::string>& list) {
            return std::find(list.begin(), list.end(), c.path) != list.end();
        };
        EXPECT_EQ(has(report->added), c.listed == Listed::Added);
        EXPECT_EQ(has(report->replaced), c.listed == Listed::Replaced);
        EXPECT_EQ(has(report->kept), c.listed == Listed::Kept);
        EXPECT_EQ(at(c.path), c.after);
        const std::string path(c.path);
        // For an absent file this hashes a substitute text, but the result isn't used: the None
        // branch checks the hash only when a file is expected.
        const std::string shipped_hash = text_hash(c.after.value_or(""));
        switch (c.listed) {
        case Listed::Replaced:
            EXPECT_EQ(read_if_there(res / ".previous" / path), before);
            EXPECT_EQ(record().files[path], shipped_hash);
            break;
        case Listed::Kept:
            // The text is spelled out because chat/ui/index.html is the one Kept case in the
            // table. The host's file stays in place and build 192's version goes beside it under
            // .new.
            EXPECT_EQ(read_if_there(res / ".new" / path), "<p>new</p>");
            // With <p>mine</p> on disk and <p>new</p> shipped, the record still holds the hash of
            // <p>old</p>.
            EXPECT_EQ(record().files[path], text_hash(old_version(path)));  // the hash it had
            break;
        case Listed::Added: EXPECT_EQ(record().files[path], shipped_hash); break;
        case Listed::None:
            // In the LF case the file on disk ends in LF and the table's text in CRLF, so the
            // check also needs both forms to have the same hash.
            if (c.after) { EXPECT_EQ(record().files[path], shipped_hash); }  // Same: its hash recorded
            break;
        }
        // The build number moves on even when a file was kept or its folder stays deleted, so the
        // next start-up of this build has nothing to do.
        EXPECT_EQ(record().build, kThis);
        EXPECT_TRUE(temporaries().empty());
    }
}

TEST_F(ResourceInstall, TheReportOfAnUpdateNamesWhatItDid) {
    set_up_old();
    write_text(res / "chat/ui/index.html", "<p>mine</p>");
    auto report = start();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->added, std::vector<std::string>{"flight/resource.toml"});
    EXPECT_EQ(report->replaced, (std::vector<std::string>{"chat/server.luau", "voice/resource.toml"}));
    EXPECT_EQ(report->kept, std::vector<std::string>{"chat/ui/index.html"});
    // The build found in the record when the install began, not the one it wrote: the report says
    // 191 while the record now says 192.
    EXPECT_EQ(report->recorded_build, kOld);
    EXPECT_EQ(report_text(*report, res, kThis),
              "resources: build 192's default resources in " + res.string() +
                  ": 2 files updated (the old ones are in .previous); 1 added; 1 you changed were kept, with the new "
                  "versions in .new: chat/ui/index.html");
    auto about = read_about(read_text(res / ".previous" / "update.json"));
    ASSERT_TRUE(about) << about.error();
    // The last field has the hashes of the files this update wrote, two replaced and one added.
    // chat/ui/index.html was kept, so it is missing there.
    EXPECT_EQ(*about, (About{kOld, kThis, report->replaced, report->added, true,
                             {{"chat/server.luau", text_hash("print(2)\r\n")},
                              {"flight/resource.toml", text_hash("name = \"flight\"\r\n")},
                              {"voice/resource.toml", text_hash("name = \"voice\"\r\nversion = 2\r\n")}}}));
    // The backup includes the record as it was before the update, so it still names build 191.
    EXPECT_EQ(read_record(read_text(res / ".previous" / ".bundled.json"))->build, kOld);
}

TEST_F(ResourceInstall, StartUpLooksAtNothingWhenNotAskedTo) {
    // A record of this very build: a deleted file is not restored at start-up, only by init.
    ASSERT_TRUE(init());
    fs::remove(res / "chat/server.luau");
    // The record already says 192, so start-up returns before it compares files and doesn't notice
    // the missing one.
    auto same = start();
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, (InstallReport{{}, {}, {}, kThis, false}));
    EXPECT_FALSE(at("chat/server.luau"));
    // init does compare file by file under the same record, so it brings the file back.
    EXPECT_EQ(init()->added, std::vector<std::string>{"chat/server.luau"});

    // Updates off: nothing at start-up; init adds what is missing and replaces nothing.
    TempDir other;
    res = other.path() / "resources";
    set_up_old();
    fs::remove(res / "chat/resource.toml");
    const std::string record_bytes = read_text(res / ".bundled.json");
    const std::string previous = read_text(res / ".previous" / "update.json");
    auto off = start(false);
    ASSERT_TRUE(off) << off.error();
    // The report still carries the recorded build, 191, although nothing was examined.
    EXPECT_EQ(*off, (InstallReport{{}, {}, {}, kOld, false}));
    EXPECT_FALSE(at("chat/resource.toml"));
    auto held = init(false);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->added, (std::vector<std::string>{"chat/resource.toml", "flight/resource.toml"}));
    EXPECT_TRUE(held->replaced.empty() && held->kept.empty());
    EXPECT_EQ(at("chat/server.luau"), "print(1)\r\n");
    // Two files were added, yet the record still says 191. A later start with updates on therefore
    // still finds an older folder and can do the replacements held back here.
    EXPECT_EQ(read_text(res / ".bundled.json"), record_bytes);
    // Adding files with updates off makes no new backup, so the one from build 191's own init
    // stays.
    EXPECT_EQ(read_text(res / ".previous" / "update.json"), previous);
    EXPECT_FALSE(fs::exists(res / ".new"));
}

TEST_F(ResourceInstall, AFolderSetUpByANewerBuildIsLeftAsItIs) {
    ASSERT_TRUE(init(true, 200));
    write_text(res / "chat/server.luau", "print(200)\r\n");
    fs::remove(res / "README.md");
    const std::string record_bytes = read_text(res / ".bundled.json");
    auto newer = start();
    ASSERT_TRUE(newer) << newer.error();
    // The 200 comes from the record, and the last field marks it as newer than the running build.
    EXPECT_EQ(*newer, (InstallReport{{}, {}, {}, 200, true}));
    EXPECT_EQ(report_text(*newer, res, kThis), "resources: " + res.string() +
                                                   " was set up by build 200, newer than this build 192: bundled "
                                                   "files left as they are");
    EXPECT_FALSE(at("README.md"));

    // init still writes what is missing, and holds the rest.
    auto by_init = init();
    ASSERT_TRUE(by_init) << by_init.error();
    EXPECT_TRUE(by_init->newer);
    // Start-up treats a deleted README.md as the host's choice, but init writes whatever is
    // missing, even under a newer build's record.
    EXPECT_EQ(by_init->added, std::vector<std::string>{"README.md"});
    // chat/server.luau differs from build 192's text but appears in neither list, because files
    // that exist are not judged against an older table.
    EXPECT_TRUE(by_init->replaced.empty() && by_init->kept.empty());
    EXPECT_EQ(at("chat/server.luau"), "print(200)\r\n");
    EXPECT_EQ(read_text(res / ".bundled.json"), record_bytes);
    EXPECT_FALSE(fs::exists(res / ".new"));
}

TEST_F(ResourceInstall, NewCopiesAreWrittenKeptOrDeleted) {
    set_up_old();
    write_text(res / "chat/ui/index.html", "<p>mine</p>");
    fs::create_directories(res / ".new/chat/ui");
    fs::create_directories(res / ".new/chat/");
    // An edited copy is the host's work: the update stops before it.
    write_text(res / ".new/chat/ui/index.html", "<p>my new</p>");
    write_text(res / ".new/chat/resource.toml", "name = \"chat\"\r\n");
    const std::string record_bytes = read_text(res / ".bundled.json");
    auto refused = start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "move " + (res / ".new/chat/ui/index.html").string() + " aside before updating");
    // The unchanged record, and print(1) in a file that comes before index.html in the table, show
    // that the refusal comes before the first write.
    EXPECT_EQ(read_text(res / ".bundled.json"), record_bytes);
    EXPECT_EQ(at("chat/server.luau"), "print(1)\r\n");

    // A copy of a version some build shipped is replaced; a stale copy of a Same file goes.
    write_text(res / ".new/chat/ui/index.html", "<p>old</p>");
    auto report = start();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(at(".new/chat/ui/index.html"), "<p>new</p>");
    EXPECT_FALSE(at(".new/chat/resource.toml"));
    EXPECT_EQ(at("chat/ui/index.html"), "<p>mine</p>");
}

TEST_F(ResourceInstall, AFailedRenameOnTheThirdFilePutsBackTheFirstTwo) {
    set_up_old();
    fs::remove(res / "chat/resource.toml");  // first: Add; second chat/server.luau: Replace; third: index.html
    const std::string record_bytes = read_text(res / ".bundled.json");
    // The file is swapped once the install has already decided to replace it. A directory with
    // something in it can't be replaced by renaming a file onto it, so the third rename fails
    // after two have succeeded.
    g_hook = [&](Phase phase) {
        if (phase != Phase::Write) return;
        fs::remove(res / "chat/ui/index.html");
        fs::create_directories(res / "chat/ui/index.html/in-the-way");
    };
    auto failed = start();
    ASSERT_FALSE(failed);
    const std::string third = (res / "chat/ui/index.html").string() + ": ";
    // rfind with position 0 tests for a prefix. The system's own error text follows it and is left
    // unchecked, as it can vary.
    EXPECT_EQ(failed.error().rfind(third, 0), 0u) << failed.error();
    EXPECT_TRUE(failed.error().ends_with("; nothing was updated")) << failed.error();
    // Undo depends on the action: an added file is removed again, while a replaced one gets its
    // old content back from the backup.
    EXPECT_FALSE(at("chat/resource.toml"));
    EXPECT_EQ(at("chat/server.luau"), "print(1)\r\n");
    EXPECT_EQ(at("voice/resource.toml"), "name = \"voice\"\r\n");
    EXPECT_FALSE(at("flight/resource.toml"));
    EXPECT_EQ(read_text(res / ".bundled.json"), record_bytes);
    // A complete undo also drops the staged backup; a leftover one would make the next start
    // refuse.
    EXPECT_FALSE(fs::exists(res / ".previous.next"));
    EXPECT_TRUE(temporaries().empty());

    // When putting a file back fails too, the backup stays for the host.
    fs::remove_all(res / "chat/ui/index.html");
    // Puts build 191's text back so that the second attempt plans the same three steps as the
    // first.
    write_text(res / "chat/ui/index.html", "<p>old</p>");
    g_hook = [&](Phase phase) {
        // The expected error names the third file, so this has to run after the first file is in
        // place and before the third is renamed. It must also run just once, because fs::remove
        // throws on a directory that isn't empty.
        if (phase != Phase::Rename) return;
        fs::remove(res / "chat/resource.toml");  // the first file, added, can't be taken away again
        fs::create_directories(res / "chat/resource.toml/in-the-way");
        fs::remove(res / "chat/ui/index.html");
        fs::create_directories(res / "chat/ui/index.html/in-the-way");
    };
    auto incomplete = start();
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().rfind(third, 0), 0u) << incomplete.error();
    EXPECT_TRUE(incomplete.error().ends_with("; incomplete undo, recover manually")) << incomplete.error();
    EXPECT_TRUE(fs::exists(res / ".previous.next/update.json"));
}

TEST_F(ResourceInstall, AFailedBackupChangesNoDefaultFile) {
    set_up_old();
    g_hook = [&](Phase phase) {
        // A plain file here keeps the backup directory from being created. It has to appear at the
        // Backup phase: if it were there before the start, the install would refuse it as an
        // interrupted update instead.
        if (phase == Phase::Backup) write_text(res / ".previous.next", "in the way");
    };
    auto failed = start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("couldn't back up the default resources: " + (res / ".previous.next").string(), 0),
              0u)
        << failed.error();
    EXPECT_TRUE(failed.error().ends_with("; nothing was updated"));
    // The clean-up after the failure removes even the file the hook put there, so the next start
    // isn't refused.
    EXPECT_FALSE(fs::exists(res / ".previous.next"));
    EXPECT_EQ(at("chat/server.luau"), "print(1)\r\n");
    EXPECT_EQ(record().build, kOld);
}

TEST_F(ResourceInstall, AStagedBackupIsFinishedWhenItsUpdateRecordedItElseRefused) {
    struct Case {
        const char* name;
        // nullopt leaves the staged folder without an update.json.
        std::optional<std::string> update_json;
        // True when the staged update's target build equals the recorded one. The record says 191
        // here, so 190 to 191 got as far as its record and can be finished, while 191 to 192
        // stopped earlier. A lone "to" of 191 has the right number but is not a complete
        // update.json.
        bool finished;
    } cases[] = {
        {"its update got as far as the record", about_text(About{190, kOld, {}, {}, true, {}}), true},
        {"another build's update", about_text(About{kOld, kThis, {}, {}, true, {}}), false},
        {"no update.json", std::nullopt, false},
        {"an update.json that is not one", "{\"to\": 191}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        res = folder.path() / "resources";
        set_up_old();
        fs::create_directories(res / ".previous.next/chat");
        write_text(res / ".previous.next/chat/server.luau", "staged");
        if (c.update_json) write_text(res / ".previous.next/update.json", *c.update_json);
        auto report = start();
        if (c.finished) {
            ASSERT_TRUE(report) << report.error();
            EXPECT_FALSE(fs::exists(res / ".previous.next"));
            EXPECT_EQ(read_text(res / ".previous/update.json").empty(), false);
            // Finishing the old backup doesn't use up this start: it goes on to update from 191 to
            // 192.
            EXPECT_EQ(at("chat/server.luau"), "print(2)\r\n");
        } else {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error(), "interrupted resource update: recover " + (res / ".previous.next").string() +
                                          " manually before updating");
            EXPECT_EQ(at("chat/server.luau"), "print(1)\r\n");
        }
    }
}

TEST_F(ResourceInstall, AnUnreadableRecordStopsTheInstall) {
    set_up_old();
    // Well-formed JSON with a build but without the files. The install must stop rather than treat
    // the folder as one that has no record.
    write_text(res / ".bundled.json", "{\"build\": 191}");
    auto refused = start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind((res / ".bundled.json").string() + ": ", 0), 0u) << refused.error();
    EXPECT_EQ(at("chat/server.luau"), "print(1)\r\n");
}

TEST_F(ResourceInstall, AnInstallKilledAtAnyPhaseLeavesNoTornFileAndTheNextStartFinishesOrRefuses) {
    struct Case {
        Phase phase;
        // At Backup nothing is staged yet, so the next start does the whole update. From Write to
        // Record a backup aimed at 192 sits beside a record that says 191, which is refused. At
        // Finish the record says 192 too, so the next start just completes the backup.
        bool next_start_refuses;
    } cases[] = {
        {Phase::Backup, false}, {Phase::Write, true}, {Phase::Rename, true},
        {Phase::Record, true},  {Phase::Finish, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        TempDir folder;
        res = folder.path() / "resources";
        set_up_old();
        // The install runs in a child because SIGKILL ends the whole process. The parent then sees
        // the disk exactly as the child left it, with no clean-up code run.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must not return into the test, where its copy of folder would delete the
        // directory the parent is about to inspect; _exit also skips exit handlers. Reaching _exit
        // means the phase never came, which the signal check below reports.
        if (child == 0) {
            // Static, so the lambda can read it without a capture and still convert to the plain
            // function pointer that set_phase_hook takes.
            static Phase stop_at;
            stop_at = c.phase;
            set_phase_hook([](Phase phase) {
                if (phase == stop_at) ::raise(SIGKILL);
            });
            (void)start();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        for (const BundledFile& file : kTable) {
            auto now = at(file.path);
            // A file may hold either build's full text, and different files may be at different
            // builds after a kill between renames. For flight/resource.toml, which has no old
            // version, being absent counts as the old state.
            const bool whole = now == std::string(file.content) ||
                               (old_version(file.path).empty() ? !now : now == std::string(old_version(file.path)));
            EXPECT_TRUE(whole) << file.path << ": " << now.value_or("(none)");
        }
        // The record too must be readable, whichever of the two builds it names.
        EXPECT_TRUE(read_record(read_text(res / ".bundled.json")));

        auto next = start();
        if (c.next_start_refuses) {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(), "interrupted resource update: recover " + (res / ".previous.next").string() +
                                        " manually before updating");
            // The folder is left for manual recovery, so the checks for a completed update don't
            // apply.
            continue;
        }
        ASSERT_TRUE(next) << next.error();
        EXPECT_FALSE(fs::exists(res / ".previous.next"));
        EXPECT_EQ(record().build, kThis);
        for (const BundledFile& file : kTable)
            EXPECT_EQ(at(file.path), std::string(file.content)) << file.path;
        // Holds both ways: after a kill at Backup this start wrote the backup itself, and after
        // one at Finish it moved the killed install's backup into place.
        EXPECT_EQ(read_about(read_text(res / ".previous/update.json"))->to, kThis);
    }
}

}  // namespace
}  // namespace tavo::bundled
