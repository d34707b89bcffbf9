/*
 * Checks how the ban list is loaded from and saved to bans.json, each test in a temporary
 * directory of its own. Lists are loaded, changed in memory, saved and loaded again, and the raw
 * text of the file is compared where it matters. A file that cannot be read in full, or that
 * changed since the server last dealt with it, must stay byte for byte as it is. Bans added after
 * that hold in memory only, and the listing opens with a warning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/records/bans.hpp"
#include "temp_dir.hpp"

namespace norv_net::server {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kNow = 1'800'000'000;  // when rows are added, in seconds since 1970

std::string key(char c) { return std::string(64, c); }

// Writes one row in object form. The values go in unescaped, so callers must pass text already
// escaped for JSON, and extra has to bring its own leading comma.
std::string row(std::uint32_t number, const std::string& k, const std::string& name = "Ann",
                const std::string& reason = "spam", const std::string& extra = "") {
    return R"({"number":)" + std::to_string(number) + R"(,"key":")" + k + R"(","name":")" + name +
           R"(","by":"console","unix":0,"reason":")" + reason + "\"" + extra + "}";
}

TEST(BanFile, RoundTripThroughTheFile) {
    TempDir dir;
    const fs::path path = bans::path_for(dir.path() / "server.toml");
    ASSERT_EQ(path, dir.path() / "bans.json");

    // There is no file yet. That counts as an empty list, not as an unreadable one.
    RecordsFile list = record_list::load(path);
    EXPECT_FALSE(list.unreadable);
    EXPECT_TRUE(list.records.rows.empty());
    // Quotes, a backslash and characters outside ASCII must survive the escaping on the way out
    // and back in.
    ASSERT_TRUE(record_list::add(list, key('A'), "Ann \"the\" \\ \u00e9", "#3 Bob", "said \"hi\"\u2603", kNow));
    ASSERT_TRUE(record_list::add(list, key('b'), "Bob", "console", "x", kNow));
    // Takes out number 1 after number 2 was given, so the next row gets 3. The file then holds
    // rows 2 and 3 with last at 3.
    ASSERT_TRUE(record_list::remove(list, 1));
    ASSERT_TRUE(record_list::add(list, key('c'), "Cy", "console", "y", kNow));
    ASSERT_TRUE(record_list::save(list).ok());

    RecordsFile again = record_list::load(path);
    EXPECT_FALSE(again.unreadable);
    EXPECT_EQ(again.records, list.records);
    EXPECT_EQ(again.records.last, 3u);
    // A key in capitals is the same player after a restart too.
    EXPECT_EQ(bans::check(again, std::string(64, 'B')), "Banned: x");
    const std::string text = read_text(path);
    // The 17 characters run up to and including the colon after "rows", which fixes the order of
    // the keys and the lack of spaces.
    EXPECT_EQ(text.substr(0, 17), R"({"last":3,"rows":)");
    EXPECT_EQ(text.find('\n'), std::string::npos);

    // A later save replaces what this server wrote.
    ASSERT_TRUE(record_list::add(again, key('d'), "Di", "console", "z", kNow));
    EXPECT_TRUE(record_list::save(again).ok());
    EXPECT_EQ(record_list::load(path).records.rows.size(), 3u);
}

TEST(BanFile, AnythingOutOfFormIsUnreadableAndLeftAlone) {
    struct Case {
        const char* what;
        std::string text;
    };
    // One fault anywhere rejects the whole file. Some of these would pass elsewhere: adding a ban
    // lowers a key in capitals, but in the file it is an error. The reason "a\\nb" reaches the
    // parser as a JSON escape and becomes a real line break. 4294967296 is 2 to the 32nd, one more
    // than the number can hold.
    const Case cases[] = {
        {"empty file", ""},
        {"not JSON", "{"},
        {"trailing text", R"({"last":0,"rows":[]}x)"},
        {"key in capitals", R"({"last":1,"rows":[)" + row(1, std::string(64, 'A')) + "]}"},
        {"key of 63 digits", R"({"last":1,"rows":[)" + row(1, std::string(63, 'a')) + "]}"},
        {"the same key twice", R"({"last":2,"rows":[)" + row(1, key('a')) + "," + row(2, key('a')) + "]}"},
        {"rows out of order", R"({"last":2,"rows":[)" + row(2, key('a')) + "," + row(1, key('b')) + "]}"},
        {"number above last", R"({"last":1,"rows":[)" + row(2, key('a')) + "]}"},
        {"number 0", R"({"last":1,"rows":[)" + row(0, key('a')) + "]}"},
        {"name of 33 characters", R"({"last":1,"rows":[)" + row(1, key('a'), std::string(33, 'n')) + "]}"},
        {"reason of blanks", R"({"last":1,"rows":[)" + row(1, key('a'), "Ann", "   ") + "]}"},
        {"reason with a line break", R"({"last":1,"rows":[)" + row(1, key('a'), "Ann", "a\\nb") + "]}"},
        {"extra key in a row", R"({"last":1,"rows":[)" + row(1, key('a'), "Ann", "x", R"(,"extra":1)") + "]}"},
        {"missing unix",
         R"({"last":1,"rows":[{"number":1,"key":")" + key('a') + R"(","name":"Ann","by":"console","reason":"x"}]})"},
        {"extra key in the list", R"({"last":0,"rows":[],"more":true})"},
        {"repeated key", R"({"last":0,"last":0,"rows":[]})"},
        {"last as a float", R"({"last":1.0,"rows":[]})"},
        {"last beyond 32 bits", R"({"last":4294967296,"rows":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.path() / "bans.json";
        write_text(path, c.text);
        RecordsFile list = record_list::load(path);
        EXPECT_TRUE(list.unreadable);
        // The path is left empty for an unreadable file, and the save below fails without touching
        // the text.
        EXPECT_FALSE(list.path);
        EXPECT_TRUE(list.records.rows.empty());
        // Adding still works and the ban is enforced at once, though it will be gone after a
        // restart.
        ASSERT_TRUE(record_list::add(list, key('e'), "Eve", "console", "kept in memory", kNow));
        EXPECT_EQ(bans::check(list, key('e')), "Banned: kept in memory");
        EXPECT_FALSE(record_list::save(list).ok());
        EXPECT_EQ(read_text(path), c.text);
        EXPECT_EQ(bans::list(list, 0).front(),
                  "WARNING: Cannot read the ban list. Saved bans are not enforced. Changes last only until restart.");
    }
}

TEST(BanFile, ReadsBothRecordForms) {
    TempDir dir;
    const fs::path path = dir.path() / "bans.json";
    // The list is an array of last and rows here. Its first row is an array too, in the order
    // number, key, name, by, unix, reason, and the second is an object, so both forms may be
    // mixed. Blanks before and a line break after the list are accepted.
    write_text(path,
               " [2, [[1,\"" + key('a') + "\",\"Ann\",\"console\",86400,\"spam\"], " + row(2, key('b')) + "]]\r\n");
    RecordsFile list = record_list::load(path);
    ASSERT_FALSE(list.unreadable);
    ASSERT_EQ(list.records.rows.size(), 2u);
    EXPECT_EQ(list.records.rows[0], (Row{1, key('a'), "Ann", "console", 86400, "spam"}));
    EXPECT_EQ(list.records.rows[1].key, key('b'));
}

TEST(BanFile, SaveRefusedWhenTheFileMovedUnderIt) {
    struct Case {
        const char* what;
        void (*meddle)(const fs::path& path);
    };
    // The second case leaves bans.json itself alone: a bans.json.new beside it is enough to refuse
    // the save. The += appends to the name of a copy, so no directory separator is added.
    const Case cases[] = {
        {"edited by hand", [](const fs::path& p) { write_text(p, R"({"last":0,"rows":[]})"); }},
        {"a .new left behind", [](const fs::path& p) { write_text(fs::path(p) += ".new", "{\"la"); }},
        {"removed", [](const fs::path& p) { fs::remove(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.path() / "bans.json";
        RecordsFile list = record_list::load(path);
        ASSERT_TRUE(record_list::add(list, key('a'), "Ann", "console", "spam", kNow));
        ASSERT_TRUE(record_list::save(list).ok());
        // Cleared by hand, so the warning checked at the end must come from what follows.
        list.unsaved = false;

        c.meddle(path);
        // Taken after the meddling, because it is the changed file that must stay as it is. A
        // removed file must not be created again.
        const bool existed = fs::exists(path);
        const std::string before = existed ? read_text(path) : "";
        ASSERT_TRUE(record_list::add(list, key('b'), "Bob", "console", "spam", kNow));
        // Every later save fails too, until the host repairs it and restarts.
        EXPECT_FALSE(record_list::save(list).ok());
        EXPECT_FALSE(record_list::save(list).ok());
        EXPECT_EQ(fs::exists(path), existed);
        if (existed) {
            EXPECT_EQ(read_text(path), before);
        }
        EXPECT_EQ(bans::list(list, 0).front(), "WARNING: Unsaved changes last only until restart.");
    }
}

}  // namespace
}  // namespace norv_net::server
