/*
 * Creates resource folders in temporary directories and compares what lands on disk byte for byte.
 * The tests cover which names are accepted, that files already there are left as they are, and
 * that nothing is written through a symbolic link or where a plain file takes the folder's place.
 * After a refusal they look at the disk as well as the error, because a refusal must leave no
 * trace.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "resources/scaffold.hpp"
#include "temp_dir.hpp"

namespace tavo::resources {
namespace {

namespace fs = std::filesystem;

const std::string kNameRule = "use 1-48 ASCII letters, digits, - or _; no device names, voice or weapons";

std::string contents(const fs::path& path) {
    // Binary mode keeps line ends as they are on disk, so the comparisons with the literals are
    // exact.
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(Scaffold, TheNameRule) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // Device names are refused in either case, but only in their exact form: `com0` and `COM1` are
    // out, while `COM` without a digit and `com10` with two are ordinary names. The length limit
    // is pinned from both sides, with 48 and 49 characters.
    const Case cases[] = {
        {"race", true},   {"COM", true},
        {"com10", true},  {"lpt", true},
        {"a-b_C9", true}, {std::string(48, 'x'), true},
        {"Voice", false}, {"WEAPONS", false},
        {"COM1", false},  {"com0", false},
        {"Lpt9", false},  {"nul", false},
        {"CON", false},   {"aux", false},
        {"prn", false},   {std::string(49, 'x'), false},
        {"", false},      {"a b", false},
        {"a.b", false},   {"../x", false},
        {"é", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each name, so the check that `resources` is absent cannot be upset
        // by a name accepted before.
        TempDir dir;
        auto made = new_resource(dir.path(), c.name);
        EXPECT_EQ(bool(made), c.accepted) << (made ? "" : made.error());
        if (!c.accepted) {
            EXPECT_EQ(made.error(), kNameRule);
            EXPECT_FALSE(fs::exists(dir.path() / "resources")) << "a refused name writes nothing";
        }
    }
}

TEST(Scaffold, WritesThreeFilesOnceAndNeverAgain) {
    TempDir dir;
    ASSERT_TRUE(new_resource(dir.path(), "race"));
    fs::path at = dir.path() / "resources" / "race";
    const std::string server = "-- Put server commands here.\n";
    const std::string client = "-- Put client display code here.\n";
    const std::string manifest = "server_scripts = [\"server.luau\"]\nclient_scripts = [\"client.luau\"]\n";
    EXPECT_EQ(server.size(), 29u);
    EXPECT_EQ(client.size(), 33u);
    EXPECT_EQ(manifest.size(), 66u);
    EXPECT_EQ(contents(at / "server.luau"), server);
    EXPECT_EQ(contents(at / "client.luau"), client);
    EXPECT_EQ(contents(at / "resource.toml"), manifest);
    EXPECT_EQ(std::distance(fs::directory_iterator(at), fs::directory_iterator()), 3);

    // Stands for an edit by the owner; the second call has to fail without touching it.
    std::ofstream(at / "server.luau", std::ios::binary) << "mine()";
    auto again = new_resource(dir.path(), "race");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("File exists"), std::string::npos) << again.error();
    EXPECT_EQ(contents(at / "server.luau"), "mine()");
    EXPECT_EQ(contents(at / "resource.toml"), manifest);

    // The single-file function refuses an existing file too, not just the one that makes a whole
    // resource.
    auto over = create_file_in(dir.path() / "resources", "race", "client.luau", "x");
    ASSERT_FALSE(over);
    EXPECT_EQ(contents(at / "client.luau"), client);
}

TEST(Scaffold, WritesNothingThroughALinkOrIntoAFile) {
    TempDir dir;
    fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere / "race");
    fs::path base = dir.path() / "base";
    fs::create_directories(base);
    fs::create_directory_symlink(elsewhere, base / "resources");
    // `race2` is not in the link's target, so this refusal cannot come from a folder that already
    // exists.
    auto linked = new_resource(base, "race2");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "refusing a reparse point");
    EXPECT_TRUE(fs::is_empty(elsewhere / "race"));
    // The target still holds just `race`; a `race2` made through the link would raise the count to
    // 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

    fs::create_directories(dir.path() / "real");
    // Here the parent is a real folder and the link sits one level deeper, at the resource's own
    // place.
    fs::create_directory_symlink(elsewhere / "race", dir.path() / "real" / "race");
    auto inner = create_file_in(dir.path() / "real", "race", "server.luau", "x");
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error(), "refusing a reparse point");
    EXPECT_TRUE(fs::is_empty(elsewhere / "race"));

    fs::path plain = dir.path() / "plain";
    fs::create_directories(plain);
    std::ofstream(plain / "resources") << "";
    auto file = new_resource(plain, "race");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "expected an ordinary directory");
}

}  // namespace
}  // namespace tavo::resources
