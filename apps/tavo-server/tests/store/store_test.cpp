#include "store/store.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "killed_writer.hpp"
#include "temp_dir.hpp"

namespace tavo::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The disk as the writer thread sees it: records every write and can hold the
// writer inside the write of one path until the test lets it go.
class Disk {
public:
    Result<void> write(const fs::path& path, std::string_view content) {
        {
            std::unique_lock lock(mutex_);
            // Recorded before the wait, so a write that is being held already shows up in
            // writes_of().
            calls_.emplace_back(path, content);
            if (hold_ == path) {
                held_ = true;
                changed_.notify_all();
                // The wait gives up the mutex, so the test can still call release() and
                // writes_of() while the writer stands here.
                changed_.wait(lock, [&] { return !hold_; });
            }
        }
        // The real write comes after the hold and outside the lock: while a path is held, its file
        // keeps the old content.
        return write_durably(path, content);
    }
    void hold(const fs::path& path) {
        std::lock_guard lock(mutex_);
        hold_ = path;
        // Cleared so that wait_held() waits for this hold and does not return at once because of
        // an earlier one.
        held_ = false;
    }
    void wait_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_.reset();
        }
        changed_.notify_all();
    }
    std::vector<std::string> writes_of(const fs::path& path) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> contents;
        for (const auto& [p, content] : calls_)
            if (p == path) contents.push_back(content);
        return contents;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<fs::path, std::string>> calls_;
    std::optional<fs::path> hold_;
    bool held_ = false;
};

struct StoreTest : ::testing::Test {
    static constexpr auto kPause = 20ms;
    TempDir dir;
    Disk disk;
    // Declared after dir and disk and so destroyed before them, since its callback reaches disk
    // through this.
    Store store{{kPause, [this](const fs::path& p, std::string_view c) { return disk.write(p, c); }}};
    fs::path path = dir.path() / "store.json";
};

TEST_F(StoreTest, WritesQueuedBeforeTheWriterWakesReachTheDiskOnce) {
    fs::path other = dir.path() / "other.json";
    disk.hold(other);
    EXPECT_FALSE(store.write(other, "{}"));
    // The writer must be stuck in the other path first. Otherwise it could take {"a":1} before
    // {"a":2} replaces it, and the path would be written twice.
    disk.wait_held();
    EXPECT_FALSE(store.write(path, "{\"a\":1}"));
    EXPECT_FALSE(store.write(path, "{\"a\":2}"));
    disk.release();
    ASSERT_TRUE(store.flush(10s));
    EXPECT_EQ(disk.writes_of(path), std::vector<std::string>{"{\"a\":2}"});
    EXPECT_EQ(read_text(path), "{\"a\":2}");
    EXPECT_FALSE(fs::exists(dir.path() / "store.new"));
}

TEST_F(StoreTest, WriteDuringAWriteOfThatPathIsWrittenInTheNextPass) {
    disk.hold(path);
    store.write(path, "one");
    disk.wait_held();
    store.write(path, "two");
    disk.release();
    ASSERT_TRUE(store.flush(10s));
    // The writer had already taken "one" when "two" was queued, so "two" cannot replace it and
    // needs a write of its own.
    EXPECT_EQ(disk.writes_of(path), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(read_text(path), "two");
}

TEST_F(StoreTest, ReadSeesQueuedContentBeforeTheDiskDoes) {
    EXPECT_EQ(store.read(path).error(), ENOENT);
    ASSERT_TRUE(write_durably(path, "old"));
    EXPECT_EQ(*store.read(path), "old");
    disk.hold(path);
    store.write(path, "new");
    disk.wait_held();
    // The writer is held before it touches the file, so "new" can only come from the store's
    // memory, while the file still reads "old".
    EXPECT_EQ(*store.read(path), "new");
    EXPECT_EQ(read_text(path), "old");
    disk.release();
    ASSERT_TRUE(store.flush(10s));
    EXPECT_EQ(*store.read(path), "new");
}

TEST_F(StoreTest, FlushWithNothingQueuedIsTrueAtOnce) { EXPECT_TRUE(store.flush(0ms)); }

TEST_F(StoreTest, MissingFolderFailsEveryPauseUntilItIsBack) {
    fs::path folder = dir.path() / "res";
    fs::path file = folder / "store.json";
    EXPECT_FALSE(store.write(file, "one"));
    auto started = std::chrono::steady_clock::now();
    // Each attempt fails while the folder is missing and the content stays queued, so the flush
    // runs out its 200 ms and returns false.
    EXPECT_FALSE(store.flush(10 * kPause));
    auto attempts = disk.writes_of(file).size();
    auto pauses = (std::chrono::steady_clock::now() - started) / kPause;
    EXPECT_GE(attempts, 2u);
    // A flush of 200 ms spans at least 10 pauses of 20 ms, which then allows 12 attempts: the
    // extra two leave room for the first attempt and for the division rounding down. More would
    // mean retries without a pause.
    EXPECT_LE(attempts, static_cast<std::size_t>(pauses) + 2);
    // The error is that of an earlier attempt; the new content is queued all the same. Reporting
    // it does not clear it, as the next write gets it again.
    EXPECT_EQ(store.write(file, "two"), "No such file or directory (os error 2)");
    EXPECT_EQ(store.write(file, "three"), "No such file or directory (os error 2)");
    EXPECT_EQ(*store.read(file), "three");

    fs::create_directory(folder);
    ASSERT_TRUE(store.flush(10s));
    EXPECT_EQ(read_text(file), "three");
    // The successful write cleared the remembered error.
    EXPECT_FALSE(store.write(file, "four"));
}

TEST(StoreFile, TemporaryFileIsNotFollowedThroughALink) {
    TempDir dir;
    write_text(dir.path() / "target", "keep");
    fs::create_symlink(dir.path() / "target", dir.path() / "store.json.new");
    // The link sits at the temporary name the write uses. The write has to fail there, leaving the
    // link's target untouched and creating no store.json.
    EXPECT_EQ(write_durably(dir.path() / "store.json", "{}").error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_text(dir.path() / "target"), "keep");
    EXPECT_FALSE(fs::exists(dir.path() / "store.json"));
}

// A process killed while it replaces the file leaves the old or the new content.
TEST(StoreFile, KillDuringAWriteLeavesOldOrNewContent) {
    TempDir dir;
    fs::path path = dir.path() / "store.json";
    // Same length but different letters, so a cut or mixed file equals neither. The size gives the
    // kill time to land inside a write.
    const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
    ASSERT_TRUE(write_durably(path, a));
    int cut_short = 0;  // rounds killed with the temporary file still there
    norv_net::test_support::kill_while_writing(
        8, [&](int i) { (void)write_durably(path, i % 2 ? a : b); },
        [&] {
            std::string left = read_text(path);
            EXPECT_TRUE(left == a || left == b) << left.size() << " bytes";
            cut_short += fs::exists(dir.path() / "store.json.new");
        });
    // At least one kill must have landed mid-write, or the rounds would prove nothing about
    // interrupted writes.
    EXPECT_GT(cut_short, 0);
}

TEST(ProcessStore, WritesAndReadsBack) {
    TempDir dir;
    fs::path path = dir.path() / "store.json";
    EXPECT_FALSE(write(path, "{\"k\":1}"));
    EXPECT_EQ(*read(path), "{\"k\":1}");
    // read() may answer from the queue, so the file itself is checked only after the flush.
    ASSERT_TRUE(flush(10s));
    EXPECT_EQ(read_text(path), "{\"k\":1}");
}

}  // namespace
}  // namespace tavo::store
