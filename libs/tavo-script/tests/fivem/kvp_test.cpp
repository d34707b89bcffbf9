/*
 * Runs scripts against a resource's key-value store and checks both what the getters return and
 * what then lies in kvp.json. Kept joins the parts: start() registers the store with a counting
 * writer and installs the prelude, run() executes a script, and the harness hands over the printed
 * lines. start() has to come before run(), since it puts the script functions in place. The
 * last-but-one test leaves Kept out and calls the functions beneath the prelude directly.
 */
#include "fivem/kvp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fivem/prelude.hpp"
#include "script/harness.hpp"
#include "temp_dir.hpp"

namespace tavo::fivem {
namespace {

using norv_net::Result;
using script::testing::Harness;
using Lines = std::vector<std::string>;

// Without a newline find gives npos, and substr then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A converted resource's host with its kept values in a folder of its own;
// every write is counted, and fails while `failing` holds a text.
class Kept {
public:
    // The file must be there before start(), which loads it. The separate flag keeps "no file"
    // apart from a file with empty content.
    explicit Kept(std::string content = {}, bool with_file = false) {
        if (with_file) write_text(path(), content);
    }

    // Returns an empty text on success, else the error of the first step that failed. A file that
    // cannot be loaded shows up here, not in a later run().
    std::string start() {
        // The store calls this again on later changes, and it reads `failing` at that moment, so a
        // test can start with working writes and make them fail afterwards.
        auto kept = register_kvp(h.host(), path(), [this](const std::filesystem::path& p, std::string_view text) {
            ++writes;
            if (!failing.empty()) return Result<void>(norv_net::Err{failing});
            return write_kvp_file(p, text);
        });
        if (!kept) return kept.error();
        if (auto set = h.host().set_global_bool("SERVER", true); !set) return set.error();
        auto prelude = install_fivem_prelude(h.host(), {});
        return prelude ? std::string() : prelude.error();
    }

    // The failure's first line: what the script sees, without the traceback.
    std::string run(std::string_view source) {
        auto ran = h.host().run_fivem_script(source, "server.lua");
        return ran ? std::string() : first_line(ran.error());
    }

    std::filesystem::path path() const { return dir.path() / "kvp.json"; }
    std::string file() const { return read_text(path()); }

    // Declared before `h`, so it is destroyed after the host that writes into it.
    TempDir dir;
    // Every change is flushed to the disk inside the turn: a loaded machine's flushes must fit.
    Harness h{"res", {64u << 20, std::chrono::seconds(30)}};
    int writes = 0;
    std::string failing;
};

// A missing file is an empty store, not an error. The broken text is five bytes long, which is
// where the parser reports the end, at column 5.
TEST(FivemKvp, LoadingTheFile) {
    struct Case {
        const char* name;
        bool with_file;
        std::string content;
        std::string error;
    } cases[] = {
        {"no file", false, "", ""},
        {"written by hand", true, "{ \"b\": [1, 2], \"a\": \"x\", \"n\": null }", ""},
        {"not an object", true, "[1, 2]", "its kept values: not a JSON object"},
        {"broken", true, "{\"a\":", "its kept values: EOF while parsing a value at line 1 column 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kept k(c.content, c.with_file);
        EXPECT_EQ(k.start(), c.error);
    }

    // Stored values of another kind do not fail the getters: the array under `b` reads as the
    // integer 0, null reads as nil, and a missing float as 0.
    Kept k("{ \"b\": [1, 2], \"a\": \"x\", \"n\": null }", true);
    ASSERT_EQ(k.start(), "");
    ASSERT_EQ(k.run("print(GetResourceKvpString('a'), GetResourceKvpInt('b'), GetResourceKvpString('n'), "
                    "GetResourceKvpFloat('none'))"),
              "");
    EXPECT_EQ(k.h.take_lines(), Lines{"[res] x 0 nil 0"});
    // Loading and reading leave a file written by hand in its own layout; only a change rewrites
    // it.
    EXPECT_EQ(k.writes, 0);
}

// `b` is set first yet stands second in the file. Two setters in one script make two writes, so
// changes are not gathered until the turn ends.
TEST(FivemKvp, TheFileHoldsCompactJsonInKeyOrder) {
    Kept k;
    ASSERT_EQ(k.start(), "");
    ASSERT_EQ(k.run("SetResourceKvpInt('b', 1) SetResourceKvp('a', 'x')"), "");
    EXPECT_EQ(k.file(), R"({"a":"x","b":1})");
    EXPECT_EQ(k.writes, 2);
}

TEST(FivemKvp, SettersAndGetters) {
    Kept k;
    ASSERT_EQ(k.start(), "");
    // The rows share one store and one key, so each starts from what the row before left. That is
    // why the delete in the last row leaves "{}".
    struct Case {
        const char* set;
        const char* file;
        const char* read;
    } cases[] = {
        {"SetResourceKvp('a', 5)", R"({"a":"5"})", "GetResourceKvpString('a')"},
        {"SetResourceKvpInt('a', 5.7)", R"({"a":5})", "GetResourceKvpInt('a')"},
        {"SetResourceKvpFloat('a', 2.5)", R"({"a":2.5})", "GetResourceKvpFloat('a')"},
        {"SetResourceKvpFloat('a', 2.5)", R"({"a":2.5})", "GetResourceKvpInt('a')"},
        {"SetResourceKvpFloat('a', 'x')", R"({"a":0})", "GetResourceKvpString('a')"},
        {"SetResourceKvpFloat('a', 0/0)", R"({"a":null})", "GetResourceKvpFloat('a')"},
        {"SetResourceKvpNoSync('a', true)", R"({"a":"true"})", "GetResourceKvpString('a')"},
        {"SetResourceKvpIntNoSync('a', '12')", R"({"a":12})", "GetResourceKvpString('a')"},
        {"DeleteResourceKvp('a')", "{}", "GetResourceKvpString('a')"},
    };
    // The printed results, in the order of `cases`. 5.7 set as an integer is cut to 5, and 2.5
    // read as one gives 2. The text 'x' set as a float is kept as 0, which the string getter shows
    // as nil because it does not convert numbers. 0/0 has no JSON number, so it is kept as null
    // and reads back as 0.
    const char* read[] = {"5", "5", "2.5", "2", "nil", "0", "true", "nil", "nil"};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(k.run(std::string(c.set) + " print(" + c.read + ")"), "");
        EXPECT_EQ(k.file(), c.file);
        EXPECT_EQ(k.h.take_lines(), Lines{std::string("[res] ") + read[i++]});
    }
}

TEST(FivemKvp, OnlyChangesAreWritten) {
    Kept k;
    ASSERT_EQ(k.start(), "");
    ASSERT_EQ(k.run("SetResourceKvp('a', 'x') SetResourceKvp('a', 'x')"), "");
    // The second call sets the value already there, so it costs no write.
    EXPECT_EQ(k.writes, 1);
    ASSERT_EQ(k.run("DeleteResourceKvp('none')"), "");
    EXPECT_EQ(k.writes, 1);
    // A whole float is kept as the integer it equals.
    ASSERT_EQ(k.run("SetResourceKvpInt('n', 2) SetResourceKvpInt('n', 2.0) SetResourceKvpFloat('n', 2.5)"), "");
    // One write for 2, none for 2.0 because it equals the kept 2, and one for 2.5: 1 + 2 = 3.
    EXPECT_EQ(k.writes, 3);
    ASSERT_EQ(k.run("DeleteResourceKvp('a')"), "");
    EXPECT_EQ(k.writes, 4);
    EXPECT_EQ(k.file(), R"({"n":2.5})");
}

TEST(FivemKvp, RefusalsLeaveTheOldValue) {
    Kept k;
    ASSERT_EQ(k.start(), "");
    // {"k":"..."} is 8 bytes around the text.
    ASSERT_EQ(k.run("SetResourceKvp('k', string.rep('a', 1048568))"), "");
    // 1048568 + 8 = 1048576 bytes, so a file of exactly 1 MiB is still accepted.
    EXPECT_EQ(k.file().size(), 1048576u);
    EXPECT_EQ(k.run("SetResourceKvp('k', string.rep('b', 1048569))"), "this resource keeps too much");
    EXPECT_EQ(k.run("SetResourceKvp('other', 'x')"), "this resource keeps too much");
    // Both refusals come before the writer is called. The limit is on the whole file, so even a
    // one-letter value under another key is refused while `k` fills it.
    EXPECT_EQ(k.writes, 1);
    EXPECT_EQ(k.file().size(), 1048576u);
    ASSERT_EQ(k.run("print(#GetResourceKvpString('k'), GetResourceKvpString('k'):sub(1, 1), "
                    "GetResourceKvpString('other'))"),
              "");
    EXPECT_EQ(k.h.take_lines(), Lines{"[res] 1048568 a nil"});

    // Makes room first, so that the failures below come from the writer and not from the size
    // limit.
    ASSERT_EQ(k.run("DeleteResourceKvp('k') SetResourceKvp('a', 'old')"), "");
    k.failing = "No space left on device";
    EXPECT_EQ(k.run("SetResourceKvp('a', 'new')"), "not kept: No space left on device");
    EXPECT_EQ(k.run("SetResourceKvp('fresh', 'new')"), "not kept: No space left on device");
    // A failed write must not leave the new value in memory either: `a` still reads "old" and
    // `fresh` does not exist, just as in the file.
    ASSERT_EQ(k.run("print(GetResourceKvpString('a'), GetResourceKvpString('fresh'))"), "");
    EXPECT_EQ(k.h.take_lines(), Lines{"[res] old nil"});
    EXPECT_EQ(k.file(), R"({"a":"old"})");
}

// Calls `__fivem.kvp_set` itself, because the prelude's setters turn values into text or numbers
// first, so `true` would arrive as "true". The values are spliced in as Lua source: `print` is a
// function and `coroutine.running()` a thread.
TEST(FivemKvp, OnlyTextAndNumbersAreKept) {
    TempDir dir;
    Harness h{"res", {64u << 20, std::chrono::seconds(30)}};
    ASSERT_TRUE(register_kvp(h.host(), dir.path() / "kvp.json"));
    for (const char* value : {"true", "{}", "print", "coroutine.running()"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(first_line(h.load(std::string("__fivem.kvp_set('a', ") + value + ")")),
                  "a kept value is text or a number");
    }
    EXPECT_EQ(first_line(h.load("__fivem.kvp_set('a', '\xff')")), "deserialize error: a string is not valid UTF-8");
    // A number is accepted as a key and sorts as text, so 2 comes before "a".
    EXPECT_EQ(h.load("__fivem.kvp_set('a', 1) __fivem.kvp_set(2, 'two') local k = __fivem.kvp_keys() "
                     "print(k[1], k[2], __fivem.kvp_get('a'), __fivem.kvp_get(2), __fivem.kvp_get('none'))"),
              "");
    EXPECT_EQ(h.take_lines(), Lines{"[res] 2 a 1 two nil"});
    // No `.new` file may stay beside kvp.json once the writes are done.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "kvp.json.new"));
}

// A search fixes its keys when it starts, in key order: `car:3`, set afterwards, is not found, and
// the third FindKvp gives nil. An unknown or ended handle also gives nil instead of an error.
// Handle numbers are not reused at once: after 2 is ended the next search gets 3.
TEST(FivemKvp, SearchesSeeTheKeysOfTheirStart) {
    Kept k;
    ASSERT_EQ(k.start(), "");
    ASSERT_EQ(k.run(R"(
        SetResourceKvp("car:2", "b") SetResourceKvp("car:1", "a") SetResourceKvp("house", "h")
        local h = StartFindKvp("car:")
        local other = StartFindKvp("")
        SetResourceKvp("car:3", "c")
        print(h, other, FindKvp(h), FindKvp(h), FindKvp(h), FindKvp(99))
        EndFindKvp(other)
        print(FindKvp(other), StartFindKvp("car:"))
    )"),
              "");
    EXPECT_EQ(k.h.take_lines(), (Lines{"[res] 1 2 car:1 car:2 nil nil", "[res] nil 3"}));
}

}  // namespace
}  // namespace tavo::fivem
