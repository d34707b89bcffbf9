/*
 * Checks that undo_resource_update takes a resources folder back to its state before a given
 * build's update. Each test installs small tables of its own into a temporary folder, changes or
 * blocks a file, then runs the undo and compares both its message and the files left behind. The
 * undo works from what the install left in `.previous` and `.bundled.json`, so the install has to
 * come first.
 */
#include "bundled/undo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "bundled/install.hpp"
#include "bundled/records.hpp"
#include "bundled/text_hash.hpp"
#include "temp_dir.hpp"

namespace tavo::bundled {
namespace {

namespace fs = std::filesystem;

const BundledFile kOldTable[] = {
    {"chat/server.luau", "print(1)\r\n"},
    {"chat/ui/index.html", "<p>old</p>"},
    {"README.md", "# Resources\r\n"},
};
// Against the old table two files differ, the flight file is new and README.md is the same, so an
// update replaces exactly two.
const BundledFile kTable[] = {
    {"chat/server.luau", "print(2)\r\n"},
    {"chat/ui/index.html", "<p>new</p>"},
    {"flight/resource.toml", "name = \"flight\"\r\n"},
    {"README.md", "# Resources\r\n"},
};

// Builds the list of known hashes that the install takes, one "path hash" line for each file of
// the table.
std::string known_of(std::span<const BundledFile> table) {
    std::string known;
    for (const BundledFile& file : table)
        known += std::string(file.path) + " " + text_hash(file.content) + "\r\n";
    return known;
}

// Tells a missing file (nullopt) from an empty one.
std::optional<std::string> at(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return read_text(path);
}

class Undo : public ::testing::Test {
protected:
    // Build 191 set the folder up, then build 192 updated it.
    void SetUp() override {
        ASSERT_TRUE(install_default_resources(res, 191, kOldTable, known_of(kOldTable), true, false));
        // Kept from before the update, so a test can show that the undo restores the record
        // exactly.
        record_before = read_text(res / ".bundled.json");
        auto update = install_default_resources(res, 192, kTable, known_of(kOldTable) + known_of(kTable), true, true);
        ASSERT_TRUE(update) << update.error();
        ASSERT_EQ(update->replaced.size(), 2u);
    }

    TempDir dir;
    fs::path res = dir.path() / "resources";
    std::string record_before;
};

TEST_F(Undo, PutsBackWhatTheUpdateWroteAndKeepsWhatTheHostChangedSince) {
    write_text(res / "chat/ui/index.html", "<p>mine</p>");
    EXPECT_EQ(undo_resource_update(res, 191), std::nullopt);  // not the build that updated

    EXPECT_EQ(undo_resource_update(res, 192),
              "resources: the default resources of build 191 are back in " + res.string() +
                  "; kept chat/ui/index.html, changed since the update (the versions before it are in .previous)");
    EXPECT_EQ(at(res / "chat/server.luau"), "print(1)\r\n");
    EXPECT_EQ(at(res / "chat/ui/index.html"), "<p>mine</p>");
    // Build 191 had no such file, so going back means removing it.
    EXPECT_FALSE(at(res / "flight/resource.toml"));
    EXPECT_EQ(at(res / "README.md"), "# Resources\r\n");
    EXPECT_EQ(read_text(res / ".bundled.json"), record_before);
    EXPECT_EQ(at(res / ".previous/chat/server.luau"), "print(1)\r\n");  // the backup stays

    // Once done, the undo has nothing left to do, and a repeated call changes nothing.
    EXPECT_EQ(undo_resource_update(res, 192), std::nullopt);
}

TEST_F(Undo, WhatCanNotBePutBackIsNamedAndTriedAgainNextTime) {
    // A folder with something in it at this name keeps chat/server.luau from being put back.
    fs::create_directories(res / "chat/server.luau.tavo-new/in-the-way");
    EXPECT_EQ(undo_resource_update(res, 192),
              "resources: couldn't put back chat/server.luau in " + res.string() +
                  ": the next failed start tries again, or copy them from .previous");
    // The update's record stays after a partial undo, so the next call can finish the work.
    EXPECT_TRUE(fs::exists(res / ".previous/update.json"));

    fs::remove_all(res / "chat/server.luau.tavo-new");
    // What the first try put back is as before now; only the rest is done.
    EXPECT_EQ(undo_resource_update(res, 192),
              "resources: the default resources of build 191 are back in " + res.string());
    EXPECT_EQ(at(res / "chat/server.luau"), "print(1)\r\n");
    EXPECT_EQ(at(res / "chat/ui/index.html"), "<p>old</p>");
}

TEST(UndoFirstInstall, RemovesTheFilesAndTheRecord) {
    TempDir dir;
    const fs::path res = dir.path() / "resources";
    ASSERT_TRUE(install_default_resources(res, 192, kTable, known_of(kTable), true, false));
    write_text(res / "README.md", "# Mine\r\n");
    // No build came before this one, so the message names none, and the undo removes the files
    // instead of restoring older ones.
    EXPECT_EQ(undo_resource_update(res, 192),
              "resources: the default resources from before build 192 are back in " + res.string() +
                  "; kept README.md, changed since the update (the versions before it are in .previous)");
    EXPECT_FALSE(at(res / "chat/server.luau"));
    EXPECT_FALSE(at(res / "flight/resource.toml"));
    EXPECT_FALSE(at(res / ".bundled.json"));
    EXPECT_EQ(at(res / "README.md"), "# Mine\r\n");
}

}  // namespace
}  // namespace tavo::bundled
