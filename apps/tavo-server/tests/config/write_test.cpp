/*
 * Checks how the settings files are created and edited on disk, working in temporary folders. The
 * template is compared with a golden file and parsed back, and init must create what is missing
 * without touching what is there. The text edit of a single key is tested on strings; save_who
 * then makes edits of that kind in a real file and must refuse a result that does not parse.
 * Several tests look at file modes, inodes, links and leftover temporary files, because the way a
 * file is replaced matters as much as its new text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bundled/table.hpp"
#include "config/side_files.hpp"
#include "config/write.hpp"
#include "site.hpp"
#include "temp_dir.hpp"

namespace tavo::config {
namespace {

namespace fs = std::filesystem;

// Gives the text this build's template should have: the golden file with its empty site line
// swapped for one naming the build's default site. If that default is empty, the text stays as it
// is.
std::string golden_template() {
    std::string text = read_text(fs::path(TAVO_TEST_DATA) / "init-server.toml");
    // The golden file is of a build without a public list.
    std::string empty_site = "# site = \"\"\r\n";
    // The golden file must hold this exact line, CRLF included. Otherwise find returns npos and
    // replace throws std::out_of_range.
    text.replace(text.find(empty_site), empty_site.size(), "# site = \"" + site::default_site() + "\"\r\n");
    return text;
}

TEST(SettingsTemplate, ReadsAsTheSettingsItDescribes) {
    std::string text = settings_template();
    EXPECT_EQ(text, golden_template());
    std::size_t lines = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
        ++lines;
    EXPECT_EQ(lines, 80u);
    // The same count as the CRLF pairs above, so no line ends in a bare line feed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 80);
    auto config = Config::parse(text);
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    // The values are spelled out by hand, so a changed setting fails here even if the golden file
    // was updated along with the template. The site line is commented out in the template, so no
    // value is set for it.
    Config want;
    want.who = Who::home, want.open_port = true, want.bind = "0.0.0.0:30120", want.max_players = 32;
    want.old_builds = OldBuilds::warn, want.first_join = false, want.welcome = "", want.name_filter = false;
    want.time = "12:00", want.minute_ms = 2000, want.weather = "", want.ambient = true, want.traffic = 0.6;
    want.people = 1.0, want.resources = "resources", want.key = "tavo-server.key";
    want.fluxer = {false, std::vector<std::string>{}};
    want.admin_tag = {true, "Admin", "red", true, false};
    want.list.name = "my tavo server", want.list.description = "", want.list.tags = std::vector<std::string>{};
    want.list.story = false;
    EXPECT_EQ(*config, want);
}

TEST(Init, ADefaultResourcesFailureIsOneOfItsLines) {
    TempDir dir;
    // A plain file where the folder belongs makes the update of the default resources fail,
    // whatever user runs the test.
    write_text(dir.path() / "resources", "a file, not a folder");
    auto report = init(dir.path(), true);
    ASSERT_TRUE(report.ok()) << report.error();
    // One line each for server.toml and admins.txt, then one for the failure. Init as a whole
    // still succeeds, since the two settings files were handled.
    ASSERT_EQ(report->size(), 3u);
    const std::string resources = (dir.path() / "resources").string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reason after the last colon is left open.
    EXPECT_EQ(report->back().rfind("resources: the default resources in " + resources + " were not updated: can't read " +
                                       resources + "/.bundled.json: ",
                                   0),
              0u)
        << report->back();
}

TEST(Init, EmptyFolderGetsBothFilesThenKeepsThem) {
    TempDir dir;
    auto report = init(dir.path(), true);
    ASSERT_TRUE(report.ok()) << report.error();
    auto toml = dir.path() / "server.toml", admins = dir.path() / "admins.txt";
    // Then one line per default resource, whatever this build carries.
    auto resources = [&](const std::string& what) {
        std::vector<std::string> lines;
        // The report is compared as one vector, so the resource lines must come in the order of
        // default_files().
        for (const bundled::BundledFile& file : bundled::default_files())
            lines.push_back(what + (dir.path() / "resources" / file.path).string());
        return lines;
    };
    auto lines = [&](const std::string& what) {
        std::vector<std::string> all{what + toml.string(), what + admins.string()};
        for (auto& line : resources(what))
            all.push_back(line);
        return all;
    };
    EXPECT_EQ(*report, lines("wrote "));
    EXPECT_EQ(read_text(toml), golden_template());
    EXPECT_EQ(read_text(admins), kAdminsHeader);

    // The text now differs from the template, so a second write by init would show in the content.
    write_text(toml, "who = \"friends\"\n");
    ::chmod(admins.c_str(), 0);  // kept files are not even read
    // The inode is noted because content alone could not tell a kept file from one replaced by an
    // identical copy. Equal inodes before and after show that no new file took its place.
    struct stat before;
    ASSERT_EQ(::stat(toml.c_str(), &before), 0);
    auto again = init(dir.path(), false);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, lines("kept "));
    EXPECT_EQ(read_text(toml), "who = \"friends\"\n");
    struct stat after;
    ASSERT_EQ(::stat(toml.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ::chmod(admins.c_str(), 0644);
    // This read works because the mode was put back just above; with mode 0 it would fail for any
    // user but root.
    EXPECT_EQ(read_text(admins), kAdminsHeader);
}

TEST(Init, AFolderCountsAsPresentAndFailuresNameThePath) {
    TempDir dir;
    // Anything at the path counts as present, even a folder, so init reports it as kept and does
    // not fail.
    fs::create_directory(dir.path() / "server.toml");
    auto report = init(dir.path(), true);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->front(), "kept " + (dir.path() / "server.toml").string());

    std::vector<std::string> lines;
    write_text(dir.path() / "file", "x");
    // The parent folder cannot be made below a plain file. The error names that folder, file/sub,
    // and not the target, and no line is added to the report.
    auto blocked = write_if_missing(lines, dir.path() / "file" / "sub" / "server.toml", "x");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().rfind((dir.path() / "file" / "sub").string() + ": ", 0), 0u);
    EXPECT_TRUE(lines.empty());
    // Two levels of missing folders are made on the way to the file.
    ASSERT_TRUE(write_if_missing(lines, dir.path() / "new" / "deep" / "a.txt", "text").ok());
    EXPECT_EQ(read_text(dir.path() / "new" / "deep" / "a.txt"), "text");
}

// A file that turns up between init's look and its write is someone else's: never overwritten.
TEST(Init, NeverOverwritesAFileMadeMeanwhile) {
    TempDir dir;
    auto toml = dir.path() / "server.toml";
    // Which side wins is a matter of timing, so the race is run 100 times. Rounds in which the
    // other thread made no file check just that init succeeded.
    for (int round = 0; round < 100; ++round) {
        fs::remove(toml);
        fs::remove(dir.path() / "admins.txt");
        // The done flag ends the wait of a thread that never catches sight of the temporary file.
        // Without it the loop would spin forever and join would hang.
        std::atomic<bool> made{false}, done{false};
        std::thread other([&] {
            // Waits for init's temporary file, the sign that it found no server.toml.
            while (!fs::exists(toml.string() + ".new") && !done) {
            }
            // O_EXCL lets the open succeed only if server.toml does not exist yet. A valid
            // descriptor therefore means this thread's file came before init's.
            int fd = ::open(toml.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                made = ::write(fd, "mine", 4) == 4;
                ::close(fd);
            }
        });
        auto report = init(dir.path(), true);
        // Has to be set before join, because the thread may still be waiting for it.
        done = true;
        other.join();
        ASSERT_TRUE(report.ok()) << report.error();
        // The other file was there first, so its four bytes must survive and init must report the
        // path as kept, although it had found nothing there when it looked.
        if (made) {
            ASSERT_EQ(read_text(toml), "mine") << "round " << round;
            EXPECT_EQ(report->front(), "kept " + toml.string());
        }
    }
}

TEST(SetTomlKey, EditsOneLineInPlace) {
    std::string tmpl = settings_template();
    std::string want = tmpl;
    // 12 is the length of who = "home" with its quotes, so just that text is swapped.
    want.replace(want.find("who = \"home\""), 12, "who = \"everyone\"");
    // The edit returns the whole text with plain line feeds, even for a CRLF template. Erasing one
    // character at each match drops the carriage return and keeps the line feed.
    for (std::size_t at; (at = want.find("\r\n")) != std::string::npos;)
        want.erase(at, 1);
    EXPECT_EQ(set_toml_key(tmpl, "who", "everyone"), want);

    // A missing who goes to the very top, since below a table header it would belong to that
    // table. A missing name goes right under [list], or under a new [list] at the end. A matching
    // line is replaced whole, which loses its indent and trailing comment, and a last line without
    // a line end gets one.
    struct Case {
        const char* what;
        std::string text;
        std::string key;
        std::string value;
        std::string result;
    } cases[] = {
        {"no who line: first in the file", "[list]\nname = \"x\"\n", "who", "home",
         "who = \"home\"\n[list]\nname = \"x\"\n"},
        {"empty text", "", "who", "home", "who = \"home\"\n"},
        {"comment behind the value is lost", "  who   = \"home\" # mine\r\nx = 1", "who", "friends",
         "who = \"friends\"\nx = 1\n"},
        {"a longer key is no match", "name_filter = true\n[list]\nname = \"a\"\n", "name", "b",
         "name_filter = true\n[list]\nname = \"b\"\n"},
        {"comments never match", "# who = \"x\"\n", "who", "home", "who = \"home\"\n# who = \"x\"\n"},
        {"name without [list]", "who = \"home\"", "name", "n", "who = \"home\"\n[list]\nname = \"n\"\n"},
        {"name under a [list] with blanks", "bind = \"b\"\n  [list]  \ntags = []\n", "name", "n",
         "bind = \"b\"\n  [list]  \nname = \"n\"\ntags = []\n"},
        {"quotes and backslashes escaped", "", "name", "a \"b\" \\c\td",
         "[list]\nname = \"a \\\"b\\\" \\\\c\\u0009d\"\n"},
        {"a key line inside a multi-line string is text",
         "[list]\ndescription = \"\"\"\nname = \"not me\"\n\"\"\"\nname = \"old\"\n", "name", "new",
         "[list]\ndescription = \"\"\"\nname = \"not me\"\n\"\"\"\nname = \"new\"\n"},
        {"only inside a string: a new line", "welcome = '''\nwho = 1\n'''\n", "who", "home",
         "who = \"home\"\nwelcome = '''\nwho = 1\n'''\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string edited = set_toml_key(c.text, c.key, c.value);
        EXPECT_EQ(edited, c.result);
        if (c.key == "name") {
            auto config = Config::parse(edited);
            ASSERT_TRUE(config.ok()) << config.error().to_string();
            EXPECT_EQ(config->list.name, c.value);
        }
    }
}

TEST(SaveWho, WritesOnlyWhatReadsBack) {
    TempDir dir;
    auto path = dir.path() / "server.toml";
    // Saving edits an existing file and does not create one, so a missing path is an error and
    // stays missing.
    auto missing = save_who(path, Who::home, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), path.string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(path));

    write_text(path, settings_template());
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(save_who(path, Who::friends, std::string("Ann's \"place\"")).ok());
    auto config = Config::parse(read_text(path));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->who, Who::friends);
    EXPECT_EQ(config->list.name, "Ann's \"place\"");
    // The template was written with CRLF; after the save this line ends in a plain line feed.
    EXPECT_NE(read_text(path).find("who = \"friends\"\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A save by way of a new file would lose the 0640 set above unless the mode is carried over.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A who line inside the wrong table would move the key there: refused, the file untouched.
    std::string wrong = "[admin_tag]\nwho = \"home\"\n";
    write_text(path, wrong);
    // The who line is found and replaced although it stands under [admin_tag], and parsing the
    // edited text then fails on it.
    auto refused = save_who(path, Who::everyone, std::nullopt);
    ASSERT_FALSE(refused.ok());
    // The message quotes the new value "everyone", not the old "home": the edited text was parsed
    // before anything reached the file.
    EXPECT_EQ(refused.error(), path.string() +
                                   ": TOML parse error at line 2, column 1\n  |\n2 | who = \"everyone\"\n  | "
                                   "^^^\nunknown field `who`, expected one of `enabled`, `text`, `color`, "
                                   "`brackets`, `bold`\n");
    EXPECT_EQ(read_text(path), wrong);
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
}

TEST(SaveWho, AFileWithAByteOrderMarkIsSaved) {
    TempDir dir;
    auto path = dir.path() / "server.toml";
    // The bodies cover a who line to replace, a file without one, and a file with nothing but the
    // mark. In the last two the new line goes to the top, where it must land behind the three
    // bytes of the mark and not in front of them.
    for (std::string body : {std::string("who = \"home\"\n"), std::string("max_players = 3\n"), std::string()}) {
        SCOPED_TRACE(body);
        write_text(path, "\xef\xbb\xbf" + body);
        ASSERT_TRUE(save_who(path, Who::everyone, std::string("Ann")).ok());
        std::string saved = read_text(path);
        EXPECT_TRUE(saved.starts_with("\xef\xbb\xbf")) << saved;
        auto config = Config::parse(saved);
        ASSERT_TRUE(config.ok()) << config.error().to_string();
        EXPECT_EQ(config->who, Who::everyone);
        EXPECT_EQ(config->list.name, "Ann");
    }
}

TEST(SaveWho, ALinkTheHostMadeStaysALink) {
    TempDir dir;
    auto target = dir.path() / "real.toml";
    write_text(target, "who = \"home\"\n");
    auto path = dir.path() / "server.toml";
    fs::create_symlink(target, path);
    ASSERT_TRUE(save_who(path, Who::friends, std::nullopt).ok());
    // A rename onto the link's own path would put a plain file in its place and leave the real
    // file with the old text. The save has to follow the link and replace its target.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read_text(target), "who = \"friends\"\n");
    // The temporary file would lie beside the target, not beside the link, so this is where a
    // leftover is looked for.
    EXPECT_FALSE(fs::exists(target.string() + ".new"));
}

}  // namespace
}  // namespace tavo::config
