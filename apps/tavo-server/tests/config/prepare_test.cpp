/*
 * Tables of raw settings are run through the functions that turn them into the values a server
 * starts with: who may join, files named after the key, the public address, listing tags, admin
 * entries and trusted keys. Each row pairs an input with its exact result or its exact refusal
 * text, and a trace names the row that failed. The last test instead writes real settings into a
 * temporary folder, loads them and asks for the name rules, so there the order of the steps
 * matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config/prepare.hpp"
#include "temp_dir.hpp"

namespace tavo {
namespace {

// A site on its own implies everyone, and everyone on its own takes the built-in site. Home and
// friends drop even a site given explicitly, so a closed server never carries a site to be listed
// on. With neither given, both stay unset and the built-in site is not filled in.
TEST(SettleListSite, WhoAndSiteGoTogether) {
    const std::string site = "https://list.example.test/";
    const std::string built_in = "https://built-in.example.test/";
    struct Case {
        std::optional<Who> who;
        std::optional<std::string> site;
        main::ListSite settled;
    } cases[] = {
        {Who::everyone, site, {Who::everyone, site}},
        {std::nullopt, site, {Who::everyone, site}},
        {Who::home, site, {Who::home, std::nullopt}},
        {Who::friends, site, {Who::friends, std::nullopt}},
        {Who::everyone, std::nullopt, {Who::everyone, built_in}},
        {Who::home, std::nullopt, {Who::home, std::nullopt}},
        {Who::friends, std::nullopt, {Who::friends, std::nullopt}},
        {std::nullopt, std::nullopt, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.who ? who_name(*c.who) : "unset") << " " << c.site.value_or("none"));
        EXPECT_EQ(main::settle_list_site(c.who, c.site, built_in), c.settled);
    }
}

// The three names are not derived alike. The certificate strips only `.key`, repeatedly, so
// `x.key.key` gives `x.cert` while `id.pem` keeps its ending and gives `id.pem.cert`. The other
// two replace just the last extension, whatever it is, so `id.pem` gives `id.story.key`. A dot in
// a folder name, as in `dir.d/id`, does not count as an extension.
TEST(KeyPathFiles, NamedAfterTheKey) {
    struct Case {
        const char* key;
        const char* certificate;
        const char* story;
        const char* registry;
    } cases[] = {
        {"tavo-server.key", "tavo-server.cert", "tavo-server.story.key", "tavo-server.character-names.json"},
        {"keys/a.b.key", "keys/a.b.cert", "keys/a.b.story.key", "keys/a.b.character-names.json"},
        {"x.key.key", "x.cert", "x.key.story.key", "x.key.character-names.json"},
        {"plain", "plain.cert", "plain.story.key", "plain.character-names.json"},
        {"dir.d/id", "dir.d/id.cert", "dir.d/id.story.key", "dir.d/id.character-names.json"},
        {"id.pem", "id.pem.cert", "id.story.key", "id.character-names.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(main::certificate_path(c.key), c.certificate);
        EXPECT_EQ(main::story_key_path(c.key), c.story);
        EXPECT_EQ(main::registry_path(c.key), c.registry);
    }
}

// Port 0 in the result means that no port was given. Several colons without brackets are read as a
// bare IPv6 host, so `::1` is not split, and brackets come off only when a port follows them. A
// port may have leading zeros and one plus sign, but an empty, negative, spaced or too large one
// is refused instead of being wrapped or ignored.
TEST(SplitPublic, HostAndPort) {
    struct Case {
        const char* text;
        std::optional<main::PublicAddress> address;  // none: refused
    } cases[] = {
        {"h:0080", main::PublicAddress{"h", 80}},
        {"h:+7", main::PublicAddress{"h", 7}},
        {"h:65535", main::PublicAddress{"h", 65535}},
        {":30120", main::PublicAddress{"", 30120}},
        {"play.example.test", main::PublicAddress{"play.example.test", 0}},
        {"::1", main::PublicAddress{"::1", 0}},
        {"2001:db8::1", main::PublicAddress{"2001:db8::1", 0}},
        {"[::1]:30200", main::PublicAddress{"::1", 30200}},
        {"[2001:db8::1]:30120", main::PublicAddress{"2001:db8::1", 30120}},
        {"[::1]", main::PublicAddress{"[::1]", 0}},
        {"", main::PublicAddress{"", 0}},
        {"h:", std::nullopt},
        {"h:+", std::nullopt},
        {"h:-", std::nullopt},
        {"h:-1", std::nullopt},
        {"h:++1", std::nullopt},
        {"h:65536", std::nullopt},
        {"h:99999999999999999999", std::nullopt},
        {"h: 80", std::nullopt},
        {"h:8o", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[::1]:x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto split = main::split_public(c.text);
        if (!c.address) {
            // ASSERT leaves the whole test, not just this row, so the result is never read in the
            // wrong state.
            ASSERT_FALSE(split);
            EXPECT_EQ(split.error(), "--public " + std::string(c.text) + ": the port");
        } else {
            ASSERT_TRUE(split) << split.error();
            EXPECT_EQ(*split, *c.address);
        }
    }
}

// The program's own tags come first, `fluxer-required` before `first-join-v1`, and the host cannot
// set them: the same words in the host's text are dropped even when their flag is off. With
// `list_story` on, `story` and `freeroam` are dropped too. Matching is by exact case, so `Story`
// and `Fluxer-Required` stay. Blank pieces vanish, and trimming covers the wide space U+3000 but
// leaves the space inside `a b`.
TEST(ListingTags, HostTagsAfterTheProgramsOwn) {
    using Tags = std::vector<std::string>;
    struct Case {
        const char* text;
        bool first_join, fluxer_required, list_story;
        Tags tags;
    } cases[] = {
        {" fight , ,eu ,first-join-v1", true, true, false, {"fluxer-required", "first-join-v1", "fight", "eu"}},
        {" fight , ,eu ,first-join-v1", false, false, false, {"fight", "eu"}},
        {" fight , ,eu ,first-join-v1", true, false, false, {"first-join-v1", "fight", "eu"}},
        {" fight , ,eu ,first-join-v1", false, true, false, {"fluxer-required", "fight", "eu"}},
        {"", false, false, false, {}},
        {",,, ,", false, false, false, {}},
        {"Fluxer-Required,fluxer-required ,x", false, false, false, {"Fluxer-Required", "x"}},
        {"story,freeroam,race,Story", false, false, false, {"story", "freeroam", "race", "Story"}},
        {"story,freeroam,race,Story", true, false, true, {"first-join-v1", "race", "Story"}},
        {"a b,\tc\u3000", false, false, false, {"a b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " " << c.first_join << c.fluxer_required << c.list_story);
        EXPECT_EQ(main::listing_tags(c.text, c.first_join, c.fluxer_required, c.list_story), c.tags);
    }
}

TEST(AdminEntries, KeysInLowerCaseOtherEntriesAsGiven) {
    std::string upper(64, 'A');
    std::string lower(64, 'a');
    std::string key = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
    std::string key_lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Seven entries become six, because `upper` and `lower` are the same key once lowered. The
    // runs of B and C are hex digits too, but with 63 and 65 of them they are not keys and keep
    // their case.
    auto entries = main::admin_entries({upper, "fluxer:123", std::string(63, 'B')},
                                       {key, lower, "Fluxer:Abc", std::string(65, 'C')});
    EXPECT_EQ(entries, (std::set<std::string>{lower, key_lower, "fluxer:123", std::string(63, 'B'), "Fluxer:Abc",
                                              std::string(65, 'C')}));
}

// One bad key refuses the whole list, even after a good one. The message quotes the key after
// trimming and lowering, which is why 63 capital As are shown in small letters and two spaces as
// nothing.
TEST(TrustKeys, SixtyFourHexDigits) {
    std::string key(64, 'A');
    std::string lower(64, 'a');
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> keys;
        const char* error;
    } cases[] = {
        {{}, {}, ""},
        {{key, " " + std::string(64, '0') + "\t"}, {lower, std::string(64, '0')}, ""},
        {{key, std::string(63, 'A')}, {}, "--fluxer-trust aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa: a key is 64 hex digits"},
        {{std::string(65, 'f')}, {}, "--fluxer-trust fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff: a key is 64 hex digits"},
        {{std::string(63, 'a') + "g"}, {}, "--fluxer-trust aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag: a key is 64 hex digits"},
        {{"  "}, {}, "--fluxer-trust : a key is 64 hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto keys = main::trust_keys(c.given);
        if (*c.error) {
            ASSERT_FALSE(keys);
            EXPECT_EQ(keys.error(), c.error);
        } else {
            ASSERT_TRUE(keys) << keys.error();
            EXPECT_EQ(*keys, c.keys);
        }
    }
}

TEST(RulesAfterReload, NewRulesOrNoneToKeepTheOld) {
    TempDir dir;
    auto settings = dir.path() / "server.toml";
    // The stream is a temporary, so the text is flushed and closed before the next line loads it.
    auto reload = [&](const std::string& text) {
        std::ofstream(settings, std::ios::binary | std::ios::trunc) << text;
        return main::rules_after_reload(config::load(settings, true), settings);
    };
    auto plain = reload("welcome = \" Hello \"\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->welcome, "Hello");
    EXPECT_FALSE(plain->filter);
    // No rules means that the old ones stay in force; here the filter is on but `names.txt` does
    // not exist yet.
    EXPECT_EQ(reload("name_filter = true\n"), std::nullopt);
    std::ofstream(dir.path() / "names.txt") << "badword\n";
    auto filtered = reload("name_filter = true\n");
    ASSERT_TRUE(filtered);
    EXPECT_TRUE(filtered->filter);
    EXPECT_EQ(filtered->words.size(), 1u);
    EXPECT_EQ(reload("who = 1\n"), std::nullopt);
    std::filesystem::remove(settings);
    // Loads directly, since the helper would write the settings file again.
    EXPECT_EQ(main::rules_after_reload(config::load(settings, true), settings), std::nullopt);
}

}  // namespace
}  // namespace tavo
