/*
 * Feeds JSON text to parse_listed and parse_server_list and checks the entry built or the start of
 * the refusal, then runs advertised_count over a table of numbers. The entry texts are glued from
 * one shared run of required members, so a case mostly states the members it is about. Lists are
 * built from the same minimal entry, and one of them is compared with what parse_listed makes of
 * that entry alone.
 */
#include "proto/listing.hpp"

#include <gtest/gtest.h>

namespace norv_net::proto {
namespace {

// Every key an entry must have, "seen" apart.
const std::string kRequired =
    R"("key":"k1","join":"198.51.100.4:30120","name":"Home","port":30120,"max_players":32,"fingerprint":"ab12",)"
    R"("version":11)";
// Reads kRequired while being built, so it must stay below it: globals of one source file are
// initialized in the order of their definitions.
const std::string kMinimal = R"({"seen":1700000000,)" + kRequired + "}";

// A comma is added after the given members, so pass at least one and no trailing comma. They stand
// ahead of kRequired, which makes the name in kRequired the duplicate when one is passed here.
std::string with(const std::string& members) { return "{" + members + "," + kRequired + "}"; }

TEST(ListedReader, AMinimalEntryTakesItsDefaults) {
    auto read = parse_listed(kMinimal);
    ASSERT_TRUE(read.ok()) << read.error();
    Listed expected;
    expected.key = "k1";
    expected.join = "198.51.100.4:30120";
    expected.seen = 1700000000;
    expected.name = "Home";
    expected.port = 30120;
    expected.max_players = 32;
    expected.fingerprint = "ab12";
    expected.version = 11;
    EXPECT_EQ(*read, expected);

    auto full = parse_listed(with(R"("seen":5,"description":"d","tags":["a"],"address":"h:1","players":["p"],)"
                                  R"("player_count":9)"));
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->description, "d");
    EXPECT_EQ(full->tags, std::vector<std::string>{"a"});
    EXPECT_EQ(full->address, "h:1");
    EXPECT_EQ(full->players, std::vector<std::string>{"p"});
    EXPECT_EQ(full->player_count, 9u);
}

TEST(ListedReader, SkipsUnknownKeysAndRefusesWhatIsMissingDoubledOrOutOfRange) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> refusal;  // the start of the refusal's text
    };
    // The null name case keeps kRequired from the port on, so key and join are absent too; the
    // refusal still names the null, so a bad value is reported ahead of missing fields.
    const Case cases[] = {
        {"an unknown key of any value", with(R"("seen":1,"region":{"eu":[1,{"x":null}]})"), std::nullopt},
        {"nulls where the entry allows them", with(R"("seen":1,"address":null,"player_count":null)"), std::nullopt},
        {"no seen", "{" + kRequired + "}", "missing field `seen`"},
        {"a key twice", with(R"("seen":1,"name":"Other")"), "duplicate field `name`"},
        {"an unknown key twice still counts once each", with(R"("seen":1,"r":1,"r":2)"), std::nullopt},
        {"a negative seen", with(R"("seen":-1)"), "invalid value: integer `-1`, expected u64"},
        {"a fraction for seen", with(R"("seen":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {"a null name", R"({"seen":1,"name":null,)" + kRequired.substr(kRequired.find(R"("port")")) + "}",
         "invalid type: null, expected a string"},
        {"text after the entry", kMinimal + "x", "trailing characters"},
        {"not an object", "7", "invalid type: integer `7`, expected struct Listed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = parse_listed(c.text);
        if (!c.refusal) {
            EXPECT_TRUE(read.ok()) << read.error();
            continue;
        }
        ASSERT_FALSE(read.ok());
        // rfind with position 0 can match only at the start, so this is a prefix test and the rest
        // of the text is left open.
        EXPECT_EQ(read.error().rfind(*c.refusal, 0), 0u) << read.error();
    }
}

TEST(ServerListReader, TakesTheObjectOrTheOneElementArray) {
    auto object = parse_server_list(R"({"next":"x","servers":[)" + kMinimal + "," + kMinimal + "]}");
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_EQ(object->servers.size(), 2u);
    auto array = parse_server_list("[[" + kMinimal + "]]");
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(array->servers, std::vector<Listed>{*parse_listed(kMinimal)});

    auto missing = parse_server_list(R"({"list":[]})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("missing field `servers`", 0), 0u) << missing.error();
    // One bad entry refuses the whole list.
    auto bad = parse_server_list(R"({"servers":[)" + kMinimal + R"(,{"seen":1}]})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("missing field `key`", 0), 0u) << bad.error();
}

TEST(AdvertisedCount, IsTheLargerOfNamesAndTotalWithinTheLimit) {
    struct Case {
        std::size_t names;
        std::optional<std::uint32_t> total;
        std::uint32_t max;
        std::uint32_t count;
    };
    // With 10 names and a total of 40 the larger is 40, which a max of 32 cuts to 32. Without a
    // total the names stand alone, and a max of 0 gives 0.
    const Case cases[] = {
        {300, std::nullopt, 500, 300}, {10, 40, 32, 32}, {40, std::nullopt, 32, 32},
        {10, 5, 32, 10},               {0, 7, 32, 7},    {3, 1000, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(advertised_count(c.names, c.total, c.max), c.count) << c.names << " " << c.max;
}

}  // namespace
}  // namespace norv_net::proto
