/*
 * Checks the rules that keep a resource's paths inside its folder. resource_path judges the
 * written path alone, is_marker_name recognizes reserved file names, and read_text goes through an
 * opened ResourceFolder to the disk, where links and file types count as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "resources/registry/paths.hpp"
#include "temp_dir.hpp"

namespace tavo::registry {
namespace {

namespace fs = std::filesystem;

TEST(ResourcePath, StaysInsideTheFolder) {
    struct Case {
        std::string path;
        std::optional<std::string> joined;  // none: refused
    };
    // Backslashes count as slashes; doubled slashes, inner `.` parts and a slash at the end are
    // dropped. A `..` is refused wherever it stands, even in `ui/../a.lua`, which would stay
    // inside, and so is a leading `./`. A name that merely starts with a dot is fine.
    const Case cases[] = {
        {"a.lua", "r/a.lua"},
        {"ui/index.html", "r/ui/index.html"},
        {"ui\\index.html", "r/ui/index.html"},
        {"ui//index.html", "r/ui/index.html"},
        {"ui/./index.html", "r/ui/index.html"},
        {"ui/", "r/ui"},
        {".hidden/a.lua", "r/.hidden/a.lua"},
        {"", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\a.lua", std::nullopt},
        {"C:a.lua", std::nullopt},
        {"c:\\a.lua", std::nullopt},
        {"./a.lua", std::nullopt},
        {".\\a.lua", std::nullopt},
        {"..", std::nullopt},
        {"../a.lua", std::nullopt},
        {"ui/../a.lua", std::nullopt},
        {"ui\\..\\a.lua", std::nullopt},
        {"a/..", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // No folder `r` is created here: joining works on the text and doesn't need the disk.
        auto joined = resource_path("r", c.path);
        if (c.joined) {
            ASSERT_TRUE(joined) << joined.error();
            EXPECT_EQ(joined->generic_string(), *c.joined);
        } else {
            ASSERT_FALSE(joined);
            EXPECT_EQ(joined.error(), "`" + c.path + "`: give a path inside the resource (no `..`, not absolute)");
        }
    }
}

TEST(ResourcePath, MarkerNamesIgnoreCaseAndMatchWhole) {
    EXPECT_TRUE(is_marker_name(".tavo-nui-v1"));
    EXPECT_TRUE(is_marker_name(".TAVO-NUI-V1"));
    EXPECT_TRUE(is_marker_name(".Tavo-FiveM-v1"));
    // The name is compared as a whole, so neither a folder in front nor a space behind it is
    // ignored.
    EXPECT_FALSE(is_marker_name("ui/.tavo-nui-v1"));
    EXPECT_FALSE(is_marker_name(".tavo-nui-v1 "));
}

TEST(ReadText, ReadsOnlyRegularFilesBeneathTheFolder) {
    TempDir dir;
    fs::path r = dir.path() / "r";
    fs::create_directories(r / "sub");
    std::ofstream(r / "a.lua") << "ok()";
    std::ofstream(r / "bad.lua") << "\xff";
    std::ofstream(dir.path() / "secret.key") << "secret";
    fs::create_symlink("../secret.key", r / "up.lua");
    fs::create_symlink(dir.path() / "secret.key", r / "abs.lua");
    // The target climbs out of `sub` but ends at `r/a.lua`, still inside. So `..` is allowed in a
    // link, though not in the path asked for.
    fs::create_symlink("../a.lua", r / "sub" / "in.lua");
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((r / "pipe.lua").c_str(), 0600), 0);
    auto folder = ResourceFolder::open(r);
    ASSERT_TRUE(folder) << folder.error();
    struct Case {
        std::string path;
        // A refusal by rule has the path in backquotes, while a system error or bad UTF-8 has it
        // bare.
        std::string result;  // the text, or the refusal
        bool ok;
    };
    const Case cases[] = {
        {"a.lua", "ok()", true},
        {"sub/in.lua", "ok()", true},
        {"sub/../a.lua", "`sub/../a.lua`: give a path inside the resource (no `..`, not absolute)", false},
        {"up.lua", "`up.lua`: outside the resource or not a file", false},
        {"abs.lua", "`abs.lua`: outside the resource or not a file", false},
        {"sub", "`sub`: outside the resource or not a file", false},
        {"pipe.lua", "`pipe.lua`: outside the resource or not a file", false},
        {"none.lua", "none.lua: No such file or directory", false},
        {"bad.lua", "bad.lua: stream did not contain valid UTF-8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto text = read_text(*folder, c.path);
        // Has to come first: the next line compares text or error alike and couldn't tell which of
        // the two it got.
        ASSERT_EQ(bool(text), c.ok) << (text ? *text : text.error());
        EXPECT_EQ(text ? *text : text.error(), c.result);
    }
    // The file holds 4 bytes, one more than the cap of 3. The error gives the file's full size,
    // not the cap.
    auto capped = folder->read("a.lua", 3);
    ASSERT_FALSE(capped);
    EXPECT_TRUE(capped.error().too_large);
    EXPECT_EQ(capped.error().size, 4u);
}

}  // namespace
}  // namespace tavo::registry
