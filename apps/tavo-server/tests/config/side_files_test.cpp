/*
 * The admin list and the name filter's word list live in text files beside the settings file, and
 * these tests read, change and check them in temporary folders. Adding and removing admins must
 * keep everything else a host wrote, along with the file's mode and any symbolic link, and what is
 * written must read back as the same entries. Reading admins gives an empty set on failure, while
 * adding, removing and loading names return an error text. The name rules also bring in the
 * welcome line, which is checked even when the filter is off.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config/side_files.hpp"
#include "temp_dir.hpp"

namespace tavo::config {
namespace {

namespace fs = std::filesystem;

TEST(AdminsFile, HeaderIsTheFixedText) {
    // Later tests compare whole files with this header, so its length, line count and plain
    // newlines are fixed here first.
    EXPECT_EQ(kAdminsHeader.size(), 333u);
    EXPECT_TRUE(
        kAdminsHeader.starts_with("# The players who may run restricted commands (such as /say): a player's key\n"));
    EXPECT_TRUE(kAdminsHeader.ends_with("\n# server, change this file.\n"));
    EXPECT_EQ(std::count(kAdminsHeader.begin(), kAdminsHeader.end(), '\n'), 5);
    EXPECT_EQ(kAdminsHeader.find('\r'), std::string_view::npos);
}

TEST(AdminsFile, PathsBesideTheSettingsFile) {
    // A settings path without a folder gives a bare relative name, so both files are then looked
    // up in the working directory.
    EXPECT_EQ(admins_path("server.toml"), fs::path("admins.txt"));
    EXPECT_EQ(admins_path("/srv/tavo/my.toml"), fs::path("/srv/tavo/admins.txt"));
    EXPECT_EQ(names_path("server.toml"), fs::path("names.txt"));
    EXPECT_EQ(names_path("conf/my.toml"), fs::path("conf/names.txt"));
}

TEST(AdminsFile, ReadTakesEntriesWithoutCommentsOrBlanks) {
    TempDir dir;
    auto path = dir.path() / "admins.txt";
    // A missing file reads as no admins, not as an error.
    EXPECT_TRUE(read_admins(path).empty());
    // An entry ends at `#` even without a space before it, as in `DEF#note`. Case is kept, the
    // second `abc` merges into the first, and the last line counts without a newline.
    write_text(path, std::string(kAdminsHeader) + "  abc  # Ann\r\n# def\n\nDEF#note\r\nabc\nfluxer:12 \t\nlast");
    EXPECT_EQ(read_admins(path), (std::set<std::string>{"abc", "DEF", "fluxer:12", "last"}));
    write_text(path, "abc\n\xff\n");
    // One bad byte voids the whole file, including the good `abc` line before it.
    EXPECT_TRUE(read_admins(path).empty());
}

TEST(AdminsFile, AddAppendsOneLineAndMakesAMissingFileWithTheHeader) {
    TempDir dir;
    auto path = dir.path() / "admins.txt";
    // A new file's mode depends on the process mask, so the mask is fixed for this call and then
    // put back; 0644 is expected below.
    mode_t mask = ::umask(022);
    ASSERT_TRUE(add_admin(path, "abc", "Ann\tthe\nhost\x7f").ok());
    ::umask(mask);
    // Tab, newline and the delete character each become one space, so a label cannot start a line
    // of its own.
    EXPECT_EQ(read_text(path), std::string(kAdminsHeader) + "abc  # Ann the host \n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The old text lacks a final newline, so one has to go in first, or the new entry would merge
    // with `old`. The private mode 0600 must survive the rewrite.
    write_text(path, "old");
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(add_admin(path, "fluxer:7", "Fluxer account").ok());
    EXPECT_EQ(read_text(path), "old\nfluxer:7  # Fluxer account\n");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(path.string() + ".new"));

    // An existing empty file gets no header; only a missing one does. The two bytes `c2 85` are a
    // single control character and become a single space.
    write_text(path, "");
    ASSERT_TRUE(add_admin(path, "abc", "x\xc2\x85y").ok());
    EXPECT_EQ(read_text(path), "abc  # x y\n");
}

// Whatever is added, the file reads back as the admins it was given, and no more.
TEST(AdminsFile, AddedLinesAlwaysReadBack) {
    TempDir dir;
    auto path = dir.path() / "admins.txt";
    struct Case {
        const char* what;
        std::string entry, label;
        std::string entry_read;
    } cases[] = {
        {"a line break in the entry", "k\nevil", "Ann", "k evil"},
        {"a carriage return in the entry", "k\revil", "Ann", "k evil"},
        {"a line separator in the entry", "k\u2028evil", "Ann", "k\u2028evil"},
        {"bytes that are not UTF-8 in the label", "k", "Ann\xff\xfe", "k"},
        {"bytes that are not UTF-8 in the entry", "k\xc3", "Ann", "k\ufffd"},
    };
    // A line break inside an entry turns into a space, so `evil` cannot become a second admin.
    // Bytes that are not UTF-8 are replaced before writing, because a single one left in the file
    // would make `read_admins` return nobody. U+2028 stays, as the reader does not split lines on
    // it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(path, "first\n");
        ASSERT_TRUE(add_admin(path, c.entry, c.label).ok());
        EXPECT_EQ(read_admins(path), (std::set<std::string>{"first", c.entry_read}));
        EXPECT_EQ(read_text(path).find('\r'), std::string::npos);
    }
}

TEST(AdminsFile, ALinkTheHostMadeStaysALink) {
    TempDir dir;
    fs::create_directory(dir.path() / "shared");
    auto target = dir.path() / "shared" / "admins.txt";
    write_text(target, "abc\n");
    auto path = dir.path() / "admins.txt";
    // The link's target is relative, so it has to be resolved from the link's own folder and not
    // from the working directory.
    fs::create_symlink("shared/admins.txt", path);
    ASSERT_TRUE(add_admin(path, "def", "Bo").ok());
    ASSERT_TRUE(remove_admin(path, "abc").ok());
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read_text(target), "def  # Bo\n");
    EXPECT_EQ(read_admins(path), std::set<std::string>{"def"});
    EXPECT_FALSE(fs::exists(target.string() + ".new"));
}

TEST(AdminsFile, RemoveDropsEveryLineOfTheEntryOnly) {
    TempDir dir;
    auto path = dir.path() / "admins.txt";
    // Removing from a missing file succeeds and does not create it.
    ASSERT_TRUE(remove_admin(path, "abc").ok());
    EXPECT_FALSE(fs::exists(path));

    // The entry is compared whole, after trimming and cutting the comment: `abc  # Ann`, `abc` and
    // `  abc#x` go, while `abcd` and `xabc` stay. The rewrite also turns Windows line ends into
    // plain ones and closes the last line.
    write_text(path, "# head\r\nabc  # Ann\r\nabcd\nxabc\n\nabc\r\n  abc#x\nother");
    ASSERT_TRUE(remove_admin(path, "abc").ok());
    EXPECT_EQ(read_text(path), "# head\nabcd\nxabc\n\nother\n");
    ASSERT_TRUE(remove_admin(path, "nobody").ok());
    EXPECT_EQ(read_text(path), "# head\nabcd\nxabc\n\nother\n");
    write_text(path, "abc\n");
    ASSERT_TRUE(remove_admin(path, "abc").ok());
    // Removing the last entry leaves an empty file in place.
    EXPECT_EQ(read_text(path), "");

    EXPECT_TRUE(admin_line_matches("  abc # x", "abc"));
    EXPECT_FALSE(admin_line_matches("ABC", "abc"));
}

TEST(AdminsFile, FailuresNameThePathAndLeaveTheFile) {
    TempDir dir;
    auto path = dir.path() / "admins.txt";
    write_text(path, "abc\n\xff\n");
    auto added = add_admin(path, "x", "y");
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), path.string() + ": stream did not contain valid UTF-8");
    auto removed = remove_admin(path, "abc");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), path.string() + ": stream did not contain valid UTF-8");
    // Neither call may rewrite text it could not read, so the bytes are unchanged.
    EXPECT_EQ(read_text(path), "abc\n\xff\n");

    // The parent folder is not created on the way.
    auto folder = dir.path() / "missing" / "admins.txt";
    auto unwritable = add_admin(folder, "x", "y");
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error(), folder.string() + ": No such file or directory (os error 2)");
    auto is_folder = add_admin(dir.path(), "x", "y");
    ASSERT_FALSE(is_folder.ok());
    EXPECT_EQ(is_folder.error(), dir.path().string() + ": Is a directory (os error 21)");
}

TEST(NamesFile, LimitsAndTexts) {
    TempDir dir;
    auto settings = dir.path() / "server.toml";
    auto names = dir.path() / "names.txt";
    Config off;
    off.welcome = " Hi {name} ";
    Config on;
    on.name_filter = true;
    Config bad_welcome;
    bad_welcome.welcome = "two\nlines";
    // Four bytes at a time reach exactly 65536 after 16384 lines, which is still accepted; one
    // byte more is refused. The repeated word counts once.
    std::string at_limit;
    while (at_limit.size() < 65536)
        at_limit += "abc\n";
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no names.txt
        // Rows hold references, so the three records above must outlive the table.
        const Config& config;
        norv_net::names::NameRules rules;  // when loaded
        std::string error;                 // or the refusal
    } cases[] = {
        {"filter off, no file", std::nullopt, off, {"Hi {name}", {}, false}, ""},
        {"filter off, a bad file is not read", std::string("\xff"), off, {"Hi {name}", {}, false}, ""},
        {"no file", std::nullopt, on, {}, "Cannot open names.txt beside the settings file."},
        {"words", std::string("\xef\xbb\xbfRude\r\n# c\nw0rds"), on, {"", {"rude", "words"}, true}, ""},
        {"at the limit", at_limit, on, {"", {"abc"}, true}, ""},
        {"past the limit", at_limit + "x", on, {}, "names.txt exceeds 64 KiB."},
        {"latin-1", std::string("caf\xe9\n"), on, {}, "Cannot read names.txt as UTF-8."},
        {"cut character", std::string("caf\xc3"), on, {}, "Cannot read names.txt as UTF-8."},
        {"the filter's own check",
         std::string("two words\n"),
         on,
         {},
         "Use one word of up to 32 letters or digits per line in names.txt."},
        {"welcome checked without the filter",
         std::nullopt,
         bad_welcome,
         {},
         "welcome must be one line of up to 160 characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(names);
        if (c.file) write_text(names, *c.file);
        // Words are lowered and look-alike digits folded, so `w0rds` gives `words`; a leading byte
        // order mark is skipped.
        auto loaded = load_names(c.config, settings);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded.ok()) << loaded.error();
            EXPECT_EQ(*loaded, c.rules);
        } else {
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error(), c.error);
        }
    }
    // The last row left no `names.txt`, so the name is free. A folder there is reported as
    // unreadable, not as missing.
    fs::create_directory(names);
    auto folder = load_names(on, settings);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Cannot read names.txt as UTF-8.");
}

}  // namespace
}  // namespace tavo::config
