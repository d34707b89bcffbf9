/*
 * Checks the registry that gives a character name to one key at a time, the rules a name must
 * meet, and the welcome line filled with a player's name. Claims change the registry in memory;
 * unsaved then hands out a copy, and writing that copy makes the file that registry_load reads
 * back. Because the write comes later and can fail, the claim must stand without it, and an older
 * copy must not replace a newer one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/records/names.hpp"
#include "temp_dir.hpp"

namespace norv_net {
namespace {

namespace fs = std::filesystem;

std::string key(char c) { return std::string(64, c); }

// Subfolders count as one entry each and are not entered; a default-made directory_iterator marks
// the end.
std::size_t files_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(CharacterNames, Validation) {
    struct Case {
        std::string in;
        std::optional<std::string> valid;
    };
    // Spaces, tabs and line feeds are trimmed from the ends before the rules apply. Al with 2
    // characters is refused and Ali with 3 passes; 16 pass and 17 do not. PlAyEr is refused
    // whatever its letter case, but Players passes, since the reserved word must be the whole
    // name.
    const Case cases[] = {
        {"  Ann Lee \t\n", "Ann Lee"},
        {"Ann  Lee", std::nullopt},
        {"-Ann", std::nullopt},
        {"Ann_", std::nullopt},
        {"A-n_n", "A-n_n"},
        {"Al", std::nullopt},
        {"Ali", "Ali"},
        {std::string(16, 'x'), std::string(16, 'x')},
        {std::string(17, 'x'), std::nullopt},
        {"PlAyEr", std::nullopt},
        {"UNNAMED", std::nullopt},
        {"Players", "Players"},
        {"Jos\u00e9", std::nullopt},
        {"\vAnn", std::nullopt},  // a vertical tab is not trimmed
        {"Ann.Lee", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(names::valid_character_name(c.in), c.valid);
    }
}

TEST(CharacterNames, ClaimsAreUniqueAndWrittenAfterwards) {
    TempDir dir;
    // The path comes from the key file's: tavo-server.key gives tavo-server.character-names.json
    // in the same folder.
    names::CharacterNames registry{names::registry_path(dir.path() / "tavo-server.key"), {}};
    EXPECT_EQ(registry.path.filename(), "tavo-server.character-names.json");

    struct Step {
        std::string key, requested;
        Result<std::string> result;
    };
    const std::string invalid =
        "Character name required: choose 3-16 characters; use letters, numbers, spaces, _ or -.";
    const std::string taken = "Character name taken: choose a different name.";
    // The steps share one registry, so their order matters. Key a holds Ann, so ann is taken for
    // another key; when a moves on to Annie, ann is free and b gets it, giving up Bob. "Big Dick"
    // has a valid form and is refused by the word filter, hence the other text. A guest key is not
    // 64 hex digits and cannot hold a name.
    const Step steps[] = {
        {key('a'), " Ann ", std::string("Ann")},
        {std::string(64, 'B'), "ann", Err{taken}},
        {key('b'), "Bob", std::string("Bob")},
        {key('a'), "ANN", std::string("ANN")},  // the holder may change the letter case
        {key('a'), "Annie", std::string("Annie")},
        {key('b'), "ann", std::string("ann")},  // the old name is free again
        {key('c'), "xx", Err{invalid}},
        {key('c'), "Big Dick", Err{std::string("Character name required: that name is not allowed. Choose another.")}},
        {"guest:" + std::string(32, 'c'), "Carl",
         Err{std::string("Character name registry unavailable. Try again later.")}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.requested);
        auto got = names::claim(registry, step.key, step.requested);
        // Fatal, because the branches below read the value or the error, whichever both sides must
        // have.
        ASSERT_EQ(got.ok(), step.result.ok());
        if (got.ok()) {
            EXPECT_EQ(*got, *step.result);
        } else {
            EXPECT_EQ(got.error(), step.result.error());
        }
    }
    // Nothing is written while the claims are made (under the state lock); the newest copy afterwards.
    EXPECT_EQ(files_in(dir.path()), 0u);
    auto copy = names::unsaved(registry);
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(copy->write().ok());
    // Entries are written in key order on one line, with a line feed at the end.
    const std::string expected = "{\"" + key('a') + "\":\"Annie\",\"" + key('b') + "\":\"ann\"}\n";
    EXPECT_EQ(read_text(registry.path), expected);
    EXPECT_EQ(files_in(dir.path()), 1u);
    EXPECT_FALSE(names::unsaved(registry).has_value());
    // A claim the holder already has changes nothing to write.
    EXPECT_TRUE(names::claim(registry, key('a'), "Annie").ok());
    EXPECT_FALSE(names::unsaved(registry).has_value());
}

TEST(CharacterNames, AFailedWriteKeepsTheClaimAndIsTriedAgain) {
    TempDir dir;
    fs::path folder = dir.path() / "keys";
    fs::create_directory(folder);
    names::CharacterNames registry{folder / "tavo-server.character-names.json", {}};
    ASSERT_TRUE(names::claim(registry, key('a'), "Ann").ok());
    ASSERT_TRUE(names::unsaved(registry)->write().ok());

    // The registry's place taken by a folder: the rename over it fails.
    fs::remove(registry.path);
    fs::create_directory(registry.path);
    fs::create_directory(registry.path / "inside");
    ASSERT_TRUE(names::claim(registry, key('a'), "Anna").ok());
    auto first = names::unsaved(registry);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->write().ok());
    EXPECT_EQ(registry.entries.at(key('a')), "Anna");  // the claim stands in memory
    // The one entry is the folder in the registry's place; a leftover temporary file would make
    // two.
    EXPECT_EQ(files_in(folder), 1u);                  // no temporary file is left

    // The next claim writes the newest registry, the failed claim with it; an older copy is never written
    // after a newer one.
    fs::remove_all(registry.path);
    ASSERT_TRUE(names::claim(registry, key('b'), "Bob").ok());
    auto second = names::unsaved(registry);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->write().ok());
    // Success here does not mean the file changed. This copy holds Anna alone, so writing it now
    // would lose Bob.
    EXPECT_TRUE(first->write().ok());  // too old: nothing written
    const std::string expected = "{\"" + key('a') + "\":\"Anna\",\"" + key('b') + "\":\"Bob\"}\n";
    EXPECT_EQ(read_text(registry.path), expected);
}

TEST(CharacterNames, LoadChecksEveryEntryAndRewritesTheFile) {
    TempDir dir;
    const fs::path path = dir.path() / "tavo-server.character-names.json";
    // A missing file is a valid start: the load gives an empty registry and creates the file.
    auto fresh = names::registry_load(path);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text;
    EXPECT_TRUE(fresh->entries.empty());
    EXPECT_EQ(read_text(path), "{}\n");

    // Readable, but spaced and out of order, so the exact text compared below shows that the load
    // wrote the file anew.
    write_text(path, "{ \"" + key('b') + "\" : \"Bob\",\n \"" + key('a') + "\": \"Ann\" }");
    auto loaded = names::registry_load(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    EXPECT_EQ(loaded->entries, (std::map<std::string, std::string>{{key('a'), "Ann"}, {key('b'), "Bob"}}));
    EXPECT_EQ(read_text(path), "{\"" + key('a') + "\":\"Ann\",\"" + key('b') + "\":\"Bob\"}\n");

    const std::string prefix = "read character names: " + path.string() + ": ";
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // after the prefix; empty: any parser text
    };
    // Each text breaks one rule. A claim would trim " Ann", but the load refuses it as it stands,
    // and Ann beside ANN is one name held twice, since letter case does not count.
    const Case cases[] = {
        {"key in capitals", "{\"" + std::string(64, 'A') + "\":\"Ann\"}", "invalid character name entry"},
        {"key of 63", "{\"" + std::string(63, 'a') + "\":\"Ann\"}", "invalid character name entry"},
        {"name with a leading space", "{\"" + key('a') + "\":\" Ann\"}", "invalid character name entry"},
        {"one name under two keys", "{\"" + key('a') + "\":\"Ann\",\"" + key('b') + "\":\"ANN\"}",
         "invalid character name entry"},
        {"not an object", "[]", ""},
        {"a value not a string", "{\"" + key('a') + "\":1}", ""},
        {"not JSON", "{", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(path, c.text);
        auto got = names::registry_load(path);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text.rfind(prefix, 0), 0u) << got.error().text;
        if (!c.error.empty()) {
            EXPECT_EQ(got.error().text, prefix + c.error);
        }
        // A refused file is left byte for byte as it was, so what it holds can still be repaired.
        EXPECT_EQ(read_text(path), c.text);
    }

    fs::remove(path);
    // A folder cannot be read as a file, and that must be an error, not the empty registry a
    // missing file gives.
    fs::create_directory(path);
    auto folder = names::registry_load(path);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().text.rfind(prefix, 0), 0u) << folder.error().text;
}

TEST(CharacterNames, WelcomeLine) {
    struct Case {
        std::string welcome, player;
        std::optional<std::string> text;
    };
    // An empty welcome gives no message. The name is cleaned first, and "player" stands in when
    // nothing is left of it; an unclosed {name stays as text. Two cuts apply: the name to 32
    // characters, then the whole line to 200, so 190 dots leave room for the 10 characters of
    // "Annabelle ".
    const Case cases[] = {
        {"", "Ann", std::nullopt},
        {"Hi {name}, {name}!", "Ann", "Hi Ann, Ann!"},
        {"Hi {name}", "  \u00e9Ann!\n ", "Hi Ann"},
        {"Hi {name}", "!!!", "Hi player"},
        {"{name}{name", "Ann", "Ann{name"},
        {"{name}", std::string(40, 'x'), std::string(32, 'x')},
        {std::string(190, '.') + "{name}", "Annabelle Lee", std::string(190, '.') + "Annabelle "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.welcome);
        names::NameRules rules;
        rules.welcome = c.welcome;
        std::optional<proto::ServerMsg> msg = names::fill_welcome(rules, c.player);
        ASSERT_EQ(msg.has_value(), c.text.has_value());
        if (!msg) continue;
        using proto::JsonValue;
        const proto::ServerMsg expected(
            proto::ServerMsg::Event{"chat:add", {JsonValue(JsonValue::Object{{"kind", "system"}, {"text", *c.text}})}});
        EXPECT_EQ(*msg, expected);
    }
    names::NameRules rules;
    rules.welcome = "Hi {name}";
    // The loop compares message values; this fixes the exact JSON text that is sent, key order
    // included.
    auto wire = proto::encode_server_msg(*names::fill_welcome(rules, "Ann"), 4096);
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(*wire, R"({"t":"event","name":"chat:add","args":[{"kind":"system","text":"Hi Ann"}]})");
}

}  // namespace
}  // namespace norv_net
