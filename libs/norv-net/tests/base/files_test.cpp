/*
 * Writes and reads real files in a temporary folder made anew for each test or case. After each
 * write the tests look at the content of the target and at the ".new" file beside it, since a
 * write goes there first and is then renamed over the target. Failed writes must leave the old
 * content in place, and reads must tell their kinds of failure apart.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "temp_dir.hpp"

namespace norv_net::files {
namespace {

namespace fs = std::filesystem;

// Permission bits without the file type; 0 when stat() fails, which no expectation here takes for
// a match.
mode_t mode_of(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gives a marker for a failed read, so that a comparison fails with a readable text and is not
// mistaken for an empty file.
std::string slurp(const fs::path& path) {
    auto bytes = read(path, 1 << 20);
    return bytes ? std::string(text_of(*bytes)) : "(unreadable)";
}

TEST(Files, ReplaceWritesWholeFilesWithTheirMode) {
    TempDir dir;
    auto path = dir.path() / "list.txt";
    // The mask belongs to the whole process and would take bits off a new file's mode; it is fixed
    // for the checks and put back at the end.
    mode_t mask = ::umask(022);
    ASSERT_TRUE(replace(path, bytes_of("one"), Mode::keep_or(0644)).ok());
    EXPECT_EQ(slurp(path), "one");
    EXPECT_EQ(mode_of(path), 0644u);

    ::chmod(path.c_str(), 0640);
    // The file exists now, so its own 0640 wins; the 0644 given to keep_or() counts only where
    // there is no file yet.
    ASSERT_TRUE(replace(path, bytes_of("two"), Mode::keep_or(0644)).ok());
    EXPECT_EQ(slurp(path), "two");
    EXPECT_EQ(mode_of(path), 0640u);

    ASSERT_TRUE(replace(path, bytes_of("three"), Mode::exactly(0600)).ok());
    EXPECT_EQ(slurp(path), "three");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
    ::umask(mask);
}

TEST(Files, ReplaceFailureLeavesTheOldFile) {
    TempDir dir;
    auto path = dir.path() / "kept";
    ASSERT_TRUE(replace(path, bytes_of("old"), Mode::keep_or(0644)).ok());
    // A folder in the way of the rename: the new bytes must not land anywhere.
    auto blocked = dir.path() / "folder";
    // rename() can't put a plain file over a folder, so the write fails at its last step, with the
    // temporary file already made.
    fs::create_directories(blocked / "inside");
    auto failed = replace(blocked, bytes_of("new"), Mode::keep_or(0644));
    ASSERT_FALSE(failed.ok());
    // The error names the path the caller gave, not the temporary one.
    EXPECT_EQ(failed.error().where, blocked);
    EXPECT_FALSE(fs::exists(blocked.string() + ".new"));
    EXPECT_EQ(slurp(path), "old");

    // A stale temporary file from a crash is replaced, not appended to.
    std::ofstream(path.string() + ".new") << "stale and longer";
    ASSERT_TRUE(replace(path, bytes_of("new"), Mode::keep_or(0644)).ok());
    EXPECT_EQ(slurp(path), "new");
}

TEST(Files, WriteDurablyLeavesTheOldFileWhereTheTemporaryFileIsInTheWay) {
    enum class InTheWay { Stale, Link };
    struct Case {
        const char* what;
        InTheWay in_the_way;
        Leftover leftover;
        int error;  // 0: written
    };
    // EEXIST is what an exclusive open gives for a name already taken, even by a link; ELOOP is
    // what an open that refuses to follow links gives for one.
    const Case cases[] = {
        {"a crash's leftover is replaced", InTheWay::Stale, Leftover::Replace, 0},
        {"another writer's is left", InTheWay::Stale, Leftover::Keep, EEXIST},
        {"a link is neither followed nor removed", InTheWay::Link, Leftover::Replace, ELOOP},
        {"a link is left for a careful writer too", InTheWay::Link, Leftover::Keep, EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.path() / "store.json", target = dir.path() / "elsewhere";
        ASSERT_EQ(temporary_path(path), dir.path() / "store.json.new");
        ASSERT_TRUE(replace(path, bytes_of("old"), Mode::exactly(0644)).ok());
        ASSERT_TRUE(replace(target, bytes_of("kept"), Mode::exactly(0644)).ok());
        if (c.in_the_way == InTheWay::Stale) {
            std::ofstream(temporary_path(path)) << "stale and longer";
        } else {
            fs::create_symlink(target, temporary_path(path));
        }

        auto written = write_durably(path, bytes_of("new"), {.leftover = c.leftover});
        EXPECT_EQ(written.ok() ? 0 : written.error().code, c.error);
        EXPECT_EQ(slurp(path), c.error == 0 ? "new" : "old");
        // Bytes written through the link would show up here.
        EXPECT_EQ(slurp(target), "kept");
        // Looks at the name itself without following a link: whatever was in the way is still
        // there after a failure, and gone after a success, when the rename used the name up.
        EXPECT_EQ(fs::exists(fs::symlink_status(temporary_path(path))), c.error != 0);
    }
}

TEST(Files, WriteDurablyStopsWhenTheFileIsNoLongerWanted) {
    TempDir dir;
    const fs::path path = dir.path() / "bans.json";
    ASSERT_TRUE(replace(path, bytes_of("old"), Mode::exactly(0644)).ok());
    bool asked = false;
    // The question comes between writing the temporary file and the rename, the last moment at
    // which the old file can still be kept. A no ends in ECANCELED and takes the temporary file
    // away.
    auto written = write_durably(path, bytes_of("new"), {.still_wanted = [&] {
                                     asked = true;
                                     // The bytes are on the disk by the time the writer asks.
                                     EXPECT_EQ(slurp(temporary_path(path)), "new");
                                     return false;
                                 }});
    EXPECT_TRUE(asked);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, ECANCELED);
    EXPECT_EQ(written.error().where, path);
    EXPECT_EQ(slurp(path), "old");
    EXPECT_FALSE(fs::exists(temporary_path(path)));
}

TEST(Files, ReadStopsAtTheLimitAndReportsErrno) {
    TempDir dir;
    auto path = dir.path() / "f";
    ASSERT_TRUE(replace(path, bytes_of(std::string(20000, 'x')), Mode::keep_or(0644)).ok());
    // The limit is inclusive: 20000 bytes pass at 20000 and fail at 19999.
    EXPECT_EQ(read(path, 20000)->size(), 20000u);
    EXPECT_EQ(read(path, 19999).error().kind, FileError::Kind::TooLarge);
    EXPECT_EQ(read(path, 19999).error().text(), "larger than 19999 bytes");
    // A limit of whole KiB is told in KiB, 16384 as 16, while 19999 above is told in bytes.
    EXPECT_EQ(read(path, 16 * 1024).error().text(), "larger than 16 KiB");
    EXPECT_TRUE(read(dir.path() / "none", 10).error().missing());
    EXPECT_TRUE(read(dir.path(), 10).error().folder());
}

}  // namespace
}  // namespace norv_net::files
