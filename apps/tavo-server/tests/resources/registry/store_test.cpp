/*
 * Runs Lua chunks against a `store` table whose contents are kept as one JSON object on disk. The
 * fixture owns a single service with a write callback that counts failures and wakes a waiting
 * test. Each script harness is registered on the same file and service, so a later harness finds
 * what an earlier one saved. Writing happens apart from `store.set`, so a test flushes the service
 * before it reads the file.
 */
#include "resources/registry/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "script/harness.hpp"
#include "temp_dir.hpp"

namespace tavo::registry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A 4 MiB store goes through the bridge and the writer in one turn.
constexpr script::ScriptLimits kRoomy{256u << 20, std::chrono::seconds(30)};

class StoreApi : public ::testing::Test {
protected:
    // Members are initialised from top to bottom: `folder` and `file` are derived from `dir`, so
    // they have to follow it.
    TempDir dir;
    fs::path folder = dir.path() / "res";
    fs::path file = folder / "store.json";
    std::mutex mutex;
    std::condition_variable wrote;
    int failures = 0;
    // Stands after the mutex, the condition variable and the counter because its callback uses
    // them: members are destroyed in reverse order, so the service goes first.
    store::Store service{{20ms, [this](const fs::path& path, std::string_view content) {
                              auto written = store::write_durably(path, content);
                              // Taken after the disk write, so a test holding the mutex never
                              // waits for the disk.
                              std::lock_guard lock(mutex);
                              failures += !written;
                              wrote.notify_all();
                              return written;
                          }}};

    StoreApi() { fs::create_directory(folder); }

    std::unique_ptr<script::testing::Harness> build() {
        auto h = std::make_unique<script::testing::Harness>("res", kRoomy);
        auto registered = register_store(h->host(), file, service);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(registered) << registered.error();
        return h;
    }
    // What `print` of the expressions showed.
    static std::string shown(script::testing::Harness& h, const std::string& expressions) {
        EXPECT_EQ(h.load("print(" + expressions + ")"), "");
        Lines lines = h.take_lines();
        // Cuts six characters, the length of `[res] ` for the harness name used in build(). Any
        // other number of lines comes back as a count such as `(2 lines)`, which makes the
        // comparison fail readably.
        return lines.size() == 1 ? lines[0].substr(6) : "(" + std::to_string(lines.size()) + " lines)";
    }
    // The first line of a chunk's error: its text without the traceback.
    static std::string raised(script::testing::Harness& h, const std::string& code) {
        std::string error = h.load(code);
        return error.substr(0, error.find('\n'));
    }
    std::string on_disk() {
        EXPECT_TRUE(service.flush(10s));
        return read_text(file);
    }
};

TEST_F(StoreApi, TheFileAfterSetsAndRemovals) {
    auto h = build();
    EXPECT_EQ(shown(*h, "store.get('x')"), "nil");
    ASSERT_EQ(h->load("store.set('x', 1)"), "");
    EXPECT_EQ(on_disk(), R"({"x":1})");
    // Both `store.set('c')` and an explicit nil remove a key, a third argument is ignored, and the
    // second set of `a` replaces the first.
    ASSERT_EQ(h->load("store.set('b', {true, 'x'}) store.set('a', 1) store.set('\\195\\169', 'e') store.set('Z', 0) "
                      "store.set('c', 'gone') store.set('c') store.set('x', nil) store.set('d', 2, 3) "
                      "store.set('a', {k = {1.5, 2}})"),
              "");
    // Keys come out in byte order: Z is 0x5A, a is 0x61, and é starts with 0xC3, so it is last.
    EXPECT_EQ(on_disk(), "{\"Z\":0,\"a\":{\"k\":[1.5,2]},\"b\":[true,\"x\"],\"d\":2,\"\xc3\xa9\":\"e\"}");
    // `get` hands out a copy: changing `t[1]` leaves the stored `true` as it was.
    EXPECT_EQ(shown(*h, "(function() local t = store.get('b') t[1] = false return store.get('b')[1], #t end)()"),
              "true 2");

    // The next build reads it back.
    auto again = build();
    EXPECT_EQ(shown(*again, "store.get('a').k[1], store.get('d'), store.get('c')"), "1.5 2 nil");
}

TEST_F(StoreApi, FourMebibytesFitAndOneByteMoreIsRefused) {
    auto h = build();
    // {"k":"…"} is 8 bytes around the text.
    const std::string fits = std::to_string(kStoreBytes - 8);
    ASSERT_EQ(h->load("store.set('k', string.rep('a', " + fits + "))"), "");
    EXPECT_EQ(on_disk().size(), kStoreBytes);

    EXPECT_EQ(raised(*h, "store.set('k', string.rep('b', " + fits + " + 1))"), "the store is full");
    // The limit holds for the whole store, so even a tiny new key is refused while `k` fills it.
    EXPECT_EQ(raised(*h, "store.set('z', 1)"), "the store is full");
    EXPECT_EQ(shown(*h, "#store.get('k'), store.get('k'):sub(1, 1), store.get('z')"), fits + " a nil");
    // A shorter value under the same key gives its room back at once, so `z` fits within the same
    // chunk.
    ASSERT_EQ(h->load("store.set('k', 'short') store.set('z', 1)"), "");
    EXPECT_EQ(on_disk(), R"({"k":"short","z":1})");
}

TEST_F(StoreApi, AFailedWriteIsReportedAndItsContentStillReachesTheDisk) {
    auto h = build();
    fs::path away = dir.path() / "away";
    fs::rename(folder, away);
    ASSERT_EQ(h->load("store.set('a', 1)"), "");
    {
        // The service records a failure after the writer returns; by the retry it has.
        std::unique_lock lock(mutex);
        wrote.wait(lock, [&] { return failures > 1; });
    }
    // This error reports the earlier write. The new value is taken all the same, as the next line
    // shows, so a raise here does not mean the set was refused.
    EXPECT_EQ(raised(*h, "store.set('b', 2)"), "store.json: No such file or directory (os error 2)");
    EXPECT_EQ(shown(*h, "store.get('b')"), "2");
    fs::rename(away, folder);
    EXPECT_EQ(on_disk(), R"({"a":1,"b":2})");
    EXPECT_EQ(h->load("store.set('c', 3)"), "");
}

TEST_F(StoreApi, AStoreFileThatIsNoObjectRefusesTheBuild) {
    struct Case {
        const char* what;
        std::string content;  // empty: a folder at the file's place
        std::string refusal;
    };
    const Case cases[] = {
        {"a list", "[1]", "store.json: expected one JSON object"},
        {"cut short", "{\"a\":", "store.json: "},
        {"a folder", "", "store.json: Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file);
        if (c.content.empty())
            fs::create_directory(file);
        else
            write_text(file, c.content);
        script::testing::Harness h("res", kRoomy);
        auto registered = register_store(h.host(), file, service);
        ASSERT_FALSE(registered);
        EXPECT_TRUE(registered.error().starts_with(c.refusal)) << registered.error();
        // A refused registration leaves no `store` global behind in the script.
        EXPECT_EQ(h.load("assert(store == nil)"), "");
    }
}

TEST_F(StoreApi, ABadKeyOrValueChangesNothing) {
    auto h = build();
    ASSERT_EQ(h->load("store.set('a', 1)"), "");
    EXPECT_NE(h->load("store.set('a', function() end)"), "");
    EXPECT_NE(h->load("store.set({}, 1)"), "");
    // Byte 255 occurs in no valid UTF-8 text. Setting such a key raises, while getting it just
    // gives nil.
    EXPECT_NE(h->load("store.set('\\255', 1)"), "");
    EXPECT_EQ(shown(*h, "store.get('a'), store.get('\\255')"), "1 nil");
    EXPECT_EQ(on_disk(), R"({"a":1})");
}

}  // namespace
}  // namespace tavo::registry
