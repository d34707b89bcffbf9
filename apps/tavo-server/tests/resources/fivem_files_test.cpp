/*
 * Exercises file access for a converted FiveM resource against a real temporary folder at three
 * levels: path resolution through fivem_path, the script calls __fivem.read and __fivem.write
 * inside a host, and the C++ functions read_fivem_file and write_fivem_file. The fixture plants a
 * file just outside the resource folder, so an escape shows on disk. Tests look at the disk as
 * well as at return values, because a refused write must also leave nothing behind. Links, killed
 * writers and permissions are tested by direct C++ calls, where write_fivem_file takes a hook that
 * runs between its check and its opening.
 */
#include "resources/fivem_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "killed_writer.hpp"
#include "script/harness.hpp"
#include "temp_dir.hpp"

namespace tavo::resources {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A resource folder "res" with data/x.txt and notes/, beside a file "outside.txt"
// that no script of it may reach.
class FivemFiles : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so dir has to stay declared above these two: members are initialised in
    // declaration order.
    fs::path folder = dir.path() / "res";
    fs::path outside = dir.path() / "outside.txt";

    FivemFiles() {
        fs::create_directories(folder / "data");
        fs::create_directories(folder / "notes");
        write_text(folder / "data" / "x.txt", "x");
        write_text(outside, "keep");
    }

    // A converted resource's host with the two functions.
    std::unique_ptr<script::testing::Harness> host() {
        auto h = std::make_unique<script::testing::Harness>("res", script::ScriptLimits{256u << 20, std::chrono::seconds(30)});
        // fivem_files gives an installer bound to the folder, which then adds its functions to
        // this host. EXPECT rather than ASSERT is used because a function that returns a value
        // cannot use ASSERT.
        auto installed = fivem_files(folder)(h->host());
        EXPECT_TRUE(installed) << installed.error();
        return h;
    }
};

TEST_F(FivemFiles, ThePathRule) {
    write_text(folder / "top.txt", "top");
    struct Case {
        const char* path;
        std::optional<std::string> file;  // relative to the folder
    };
    // A backslash counts as a separator, a leading slash means the resource folder, and empty or
    // "." parts drop out, so "././//data//./x.txt" becomes data/x.txt. Refused are "..", names
    // that begin with a dot, drive letters, paths that name the folder itself and files whose
    // parent folder is missing.
    const Case cases[] = {
        {"./data/x.txt", "data/x.txt"},
        {"data\\x.txt", "data/x.txt"},
        {"/data/x.txt", "data/x.txt"},
        {"././//data//./x.txt", "data/x.txt"},
        {"top.txt", "top.txt"},
        {"data/new.txt", "data/new.txt"},  // need not exist; its folder must
        {"..", std::nullopt},
        {"../outside.txt", std::nullopt},
        {"data/../../outside.txt", std::nullopt},
        {".git/x", std::nullopt},
        {"data/.hidden", std::nullopt},
        {".", std::nullopt},
        {"C:/x", std::nullopt},
        {"c:x", std::nullopt},
        {"", std::nullopt},
        {"./", std::nullopt},
        {"missing/x.txt", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto found = fivem_path(folder, c.path);
        if (c.file)
            EXPECT_EQ(found, folder / *c.file);
        else
            EXPECT_EQ(found, std::nullopt);
    }
}

TEST_F(FivemFiles, ReadAndWriteFromAScript) {
    // The ending is an accepted one, so the refusal further down comes from d.txt being a folder
    // and not from its name.
    fs::create_directory(folder / "notes" / "d.txt");
    auto h = host();
    struct Case {
        const char* call;
        const char* shows;
    };
    // The rows share one host and one folder and run in order: n.Json is written in the sixth row
    // and read back in the last. Endings match in either case, and the number 42 is stored as its
    // text. The last row empties data/x.txt, so its output ends in a space followed by an empty
    // string.
    const Case cases[] = {
        {"__fivem.read('./data/x.txt'), __fivem.read('data\\\\x.txt'), __fivem.read('/data/x.txt')", "x x x"},
        {"__fivem.read('..'), __fivem.read('.git/x'), __fivem.read('C:/x'), __fivem.read('')", "nil nil nil nil"},
        {"__fivem.read('data'), __fivem.read('data/none.txt'), __fivem.read('data/x.txt\\0.lua')", "nil nil nil"},
        {"__fivem.write('notes/log.TXT', 'one'), __fivem.read('notes/log.TXT')", "true one"},
        {"__fivem.write('nowhere/log.txt', 'one'), __fivem.write('script.lua', 'x'), __fivem.write('notes/plain', 'x')",
         "false false false"},
        {"__fivem.write('notes/a.lua\\0.txt', 'x'), __fivem.write('notes/d.txt', 'x'), __fivem.read('notes/d.txt'), "
         "__fivem.write('notes/n.Json', 42)",
         "false false nil true"},
        {"__fivem.read('notes/n.Json'), __fivem.write('data/x.txt', ''), __fivem.read('data/x.txt')", "42 true "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(h->load(std::string("print(") + c.call + ")"), "");
        EXPECT_EQ(h->take_lines(), Lines{"[res] " + std::string(c.shows)});
    }
    // The name a.lua\0.txt ends in .txt as a script string but stops at a.lua as a C string. Had
    // the zero byte got through to the file system, this file would exist.
    EXPECT_FALSE(fs::exists(folder / "notes" / "a.lua"));
    // A wrong argument type raises a script error, unlike a refused path, which gives nil or
    // false.
    EXPECT_NE(h->load("__fivem.read(nil)"), "");
    EXPECT_NE(h->load("__fivem.write('notes/x.txt', {})"), "");
}

TEST_F(FivemFiles, FourMebibytesAndOneByteMore) {
    auto h = host();
    // Spliced into the script as digits, so the sizes written there follow the constant.
    const std::string most = std::to_string(kFivemFileBytes);
    write_text(folder / "data" / "big.bin", std::string(kFivemFileBytes, 'b'));
    write_text(folder / "data" / "bigger.bin", std::string(kFivemFileBytes + 1, 'b'));
    // The limit itself is allowed both ways and one byte more is refused: nil for the read, false
    // for the write. string.rep builds the content in the script, which keeps the chunk's own text
    // short.
    ASSERT_EQ(h->load("print(#__fivem.read('data/big.bin'), __fivem.read('data/bigger.bin'), "
                      "__fivem.write('notes/big.txt', string.rep('c', " + most + ")), "
                      "__fivem.write('notes/bigger.txt', string.rep('c', " + most + " + 1)))"),
              "");
    EXPECT_EQ(h->take_lines(), Lines{"[res] " + most + " nil true false"});
    EXPECT_EQ(fs::file_size(folder / "notes" / "big.txt"), kFivemFileBytes);
    EXPECT_FALSE(fs::exists(folder / "notes" / "bigger.txt"));
}

// Each link fault: whatever it points at outside keeps its bytes, and nothing
// is read through it.
TEST_F(FivemFiles, LinksLeaveTheOutsideFileAlone) {
    struct Case {
        const char* what;
        std::function<void()> fixture;
        const char* path;
        bool read;
        bool write;
        std::function<void()> between;  // after the check, before the opening
    };
    fs::path swapped = folder / "swap";
    // A symbolic link as the last name is refused even when it points inside the folder, while a
    // link in the place of a folder is followed if it ends up inside. The relative target "data"
    // is resolved from the folder that holds the link, so up/x.txt is data/x.txt.
    const Case cases[] = {
        {"a link at the file", [&] { fs::create_symlink(outside, folder / "notes" / "l.txt"); }, "notes/l.txt", false,
         false, {}},
        {"a link inside the folder at the file",
         [&] { fs::create_symlink(folder / "data" / "x.txt", folder / "notes" / "l.txt"); }, "notes/l.txt", false,
         false, {}},
        {"a link as the folder", [&] { fs::create_directory_symlink(dir.path(), folder / "up"); }, "up/outside.txt", false,
         false, {}},
        {"a relative link to a folder inside", [&] { fs::create_directory_symlink("data", folder / "up"); },
         "up/x.txt", true, true, {}},
        // Replacing the name leaves the other name's file as it was.
        {"a hard link to a file outside", [&] { fs::create_hard_link(outside, folder / "notes" / "h.txt"); },
         "notes/h.txt", true, true, {}},
        {"a folder swapped for a link after the check", [&] { fs::create_directory(swapped); }, "swap/outside.txt", false,
         false,
         [&] {
             fs::remove(swapped);
             fs::create_directory_symlink(dir.path(), swapped);
         }},
        {"a file swapped for a link after the check", [&] { write_text(folder / "notes" / "s.txt", "s"); },
         "notes/s.txt", true, false,
         [&] {
             fs::remove(folder / "notes" / "s.txt");
             fs::create_symlink(outside, folder / "notes" / "s.txt");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from an empty notes and without swap or up. Removing a symbolic link
        // takes away the link and not its target, so the outside file and the data folder survive
        // this.
        fs::remove_all(folder / "notes");
        fs::create_directory(folder / "notes");
        fs::remove_all(swapped);
        fs::remove(folder / "up");
        c.fixture();
        // The hook runs only within a write, so a row that has one gets no read check and its read
        // value goes unused.
        if (!c.between) {
            EXPECT_EQ(read_fivem_file(folder, c.path).has_value(), c.read);
        }
        EXPECT_EQ(write_fivem_file(folder, c.path, "new", c.between), c.write);
        EXPECT_EQ(read_text(outside), "keep");
        // The bytes alone would not show that the name had been replaced by something else, so its
        // type is checked too.
        EXPECT_EQ(fs::status(outside).type(), fs::file_type::regular);
        if (c.write) {
            EXPECT_EQ(read_text(folder / c.path), "new");
        }
    }
}

// A process killed while it replaces the file leaves the old content or the new.
TEST_F(FivemFiles, KilledMidWriteLeavesOldOrNew) {
    fs::path path = folder / "notes" / "save.json";
    // Same length, different letter: a short file or a mix of the two equals neither string.
    const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
    // Gives the first round an old content to fall back on.
    ASSERT_TRUE(write_fivem_file(folder, "notes/save.json", a));
    int cut_short = 0;  // rounds killed with the temporary file still there
    norv_net::test_support::kill_while_writing(
        8, [&](int i) { (void)write_fivem_file(folder, "notes/save.json", i % 2 ? a : b); },
        [&] {
            std::string left = read_text(path);
            EXPECT_TRUE(left == a || left == b) << left.size() << " bytes";
            cut_short += fs::exists(folder / "notes" / "save.json.tavo-new");
        });
    // Without at least one kill that caught the temporary file in place, the rounds would prove
    // nothing about a half-done replacement.
    EXPECT_GT(cut_short, 0);
    // What a killed write left does not stop the next one.
    EXPECT_TRUE(write_fivem_file(folder, "notes/save.json", "c"));
    EXPECT_EQ(read_text(path), "c");
    EXPECT_FALSE(fs::exists(folder / "notes" / "save.json.tavo-new"));
}

TEST_F(FivemFiles, AReplacedFileKeepsItsPermissions) {
    write_text(folder / "notes" / "p.txt", "p");
    // Owner read and write only. A write puts a new file under the name, so the old file's mode
    // has to be carried over to it.
    fs::permissions(folder / "notes" / "p.txt", fs::perms(0600));
    ASSERT_TRUE(write_fivem_file(folder, "notes/p.txt", "q"));
    EXPECT_EQ(fs::status(folder / "notes" / "p.txt").permissions(), fs::perms(0600));
    EXPECT_EQ(read_text(folder / "notes" / "p.txt"), "q");
}

}  // namespace
}  // namespace tavo::resources
