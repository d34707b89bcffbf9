/*
 * Runs json_file::read() and save() on real files in temporary folders. A read has three outcomes:
 * an error, success without a value for a missing file, or the bytes. A save is also given the
 * bytes its caller believes to be on disk, goes ahead only if they match, and then updates them
 * for the next save. The refusal tests check that neither the disk nor those known bytes change.
 */
#include "base/json_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "temp_dir.hpp"

namespace norv_net {
namespace {

namespace fs = std::filesystem;

TEST(JsonFile, ReadTellsMissingUnreadableAndBytes) {
    TempDir dir;
    const fs::path plain = dir.path() / "plain.json";
    write_text(plain, "{}");
    const fs::path limit = dir.path() / "limit.json";
    // Exactly at the limit is still readable; the next file is one byte over and is not.
    write_text(limit, std::string(json_file::kMaxBytes, ' '));
    const fs::path over = dir.path() / "over.json";
    write_text(over, std::string(json_file::kMaxBytes + 1, ' '));
    const fs::path link = dir.path() / "link.json";
    // Points at a file that reads well by itself, so only being a link can make it fail.
    fs::create_symlink(plain, link);
    const fs::path folder = dir.path() / "folder.json";
    fs::create_directory(folder);
    const fs::path pipe = dir.path() / "pipe.json";
    // A plain blocking open of a pipe with no writer waits for one, so a read that did that would
    // hang here.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    struct Case {
        fs::path path;
        bool readable;
        // Empty for a missing file, which counts as readable; not looked at when readable is
        // false.
        std::optional<std::size_t> size;
    };
    const Case cases[] = {
        {dir.path() / "absent.json", true, std::nullopt},
        {plain, true, 2},
        {limit, true, json_file::kMaxBytes},
        {over, false, {}},
        {link, false, {}},
        {folder, false, {}},
        {pipe, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        auto got = json_file::read(c.path);
        ASSERT_EQ(got.ok(), c.readable);
        if (!c.readable) {
            // rfind() from position 0 matches only at the start: the message must begin with the
            // path.
            EXPECT_EQ(got.error().rfind(c.path.string() + ": ", 0), 0u) << got.error();
            continue;
        }
        ASSERT_EQ(got->has_value(), c.size.has_value());
        if (c.size) {
            EXPECT_EQ((*got)->size(), *c.size);
        }
    }
}

// A link swapped in after the file was judged must never be read through.
TEST(JsonFile, ReadJudgesTheFileItOpened) {
    TempDir dir;
    const fs::path path = dir.path() / "bans.json";
    const fs::path secret = dir.path() / "secret";
    write_text(secret, "secret");
    std::atomic<bool> stop{false};
    // Each rename swaps the name in one step, so after the first round the path is at any moment
    // either the plain file or the link, and a reader that checks first and opens later can meet
    // both.
    std::thread swapper([&] {
        const fs::path plain = dir.path() / "plain", link = dir.path() / "link";
        while (!stop) {
            write_text(plain, "{}");
            fs::rename(plain, path);
            fs::create_symlink(secret, link);
            fs::rename(link, path);
        }
    });
    bool leaked = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (!leaked && std::chrono::steady_clock::now() < until) {
        auto got = json_file::read(path);
        // Errors and a missing file are fine here, as both happen while the names change; only the
        // secret's content counts.
        leaked = got && *got && text_of(**got) == "secret";
    }
    // The thread loops until it sees this, so it has to come before the join.
    stop = true;
    swapper.join();
    EXPECT_FALSE(leaked);
}

TEST(JsonFile, SaveCreatesAndReplacesWhatItKnows) {
    TempDir dir;
    const fs::path path = dir.path() / "bans.json";
    // Empty means no file is believed to be there, so the first save creates one.
    std::optional<Bytes> known;
    ASSERT_TRUE(json_file::save(path, known, bytes_of("first")).ok());
    EXPECT_EQ(read_text(path), "first");
    // The save has updated `known`, and the next one relies on that to match the disk.
    EXPECT_EQ(known, to_bytes("first"));
    ASSERT_TRUE(json_file::save(path, known, bytes_of("second")).ok());
    EXPECT_EQ(read_text(path), "second");
    EXPECT_EQ(known, to_bytes("second"));
    EXPECT_FALSE(fs::exists(dir.path() / "bans.json.new"));
}

TEST(JsonFile, SaveRefusesWhatItMustNotOverwrite) {
    struct Case {
        const char* what;
        std::optional<std::string> on_disk;  // before the save
        std::optional<std::string> known;
        bool leave_new;
        std::size_t size = 5;
    };
    // Each case has one reason to be refused: with the leftover, disk and known bytes agree, and
    // the oversized one starts with no file and none known.
    const Case cases[] = {
        {"changed on disk since read", "edited by hand", "as read", false},
        {"appeared since known missing", "made by hand", std::nullopt, false},
        {"removed since read", std::nullopt, "as read", false},
        {"a half-written .new left behind", "as read", "as read", true},
        {"more than 4 MiB", std::nullopt, std::nullopt, false, json_file::kMaxBytes + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.path() / "whitelist.json";
        const fs::path fresh = dir.path() / "whitelist.json.new";
        if (c.on_disk) write_text(path, *c.on_disk);
        if (c.leave_new) write_text(fresh, "half");
        std::optional<Bytes> known;
        if (c.known) known = to_bytes(*c.known);
        const std::optional<Bytes> known_before = known;

        EXPECT_FALSE(json_file::save(path, known, to_bytes(std::string(c.size, 'x'))).ok());
        // Had a refused save changed this, a second try could match the disk and overwrite it.
        EXPECT_EQ(known, known_before);
        EXPECT_EQ(fs::exists(path), c.on_disk.has_value());
        if (c.on_disk) {
            EXPECT_EQ(read_text(path), *c.on_disk);
        }
        EXPECT_EQ(fs::exists(fresh), c.leave_new);
        if (c.leave_new) {
            EXPECT_EQ(read_text(fresh), "half");
        }
    }
}

TEST(JsonFile, SaveRefusesAnUnreadableFileAndLeavesIt) {
    TempDir dir;
    const fs::path target = dir.path() / "real.json";
    write_text(target, "kept");
    const fs::path link = dir.path() / "bans.json";
    fs::create_symlink(target, link);
    // The same bytes as behind the link, so the refusal can't come from a mismatch.
    std::optional<Bytes> known = to_bytes("kept");
    EXPECT_FALSE(json_file::save(link, known, bytes_of("new")).ok());
    // The link was neither replaced by a plain file nor, as the next check shows, written through.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(target), "kept");
}

}  // namespace
}  // namespace norv_net
