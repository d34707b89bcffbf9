/*
 * Runs manifest texts as Lua and checks the directives they record. load_manifest gives a map from
 * directive name to its values, while eval_manifest, on a host made for manifests, gives the same
 * kind of records as a flat list in call order. The side and directive functions then read a
 * finished map. A manifest that fails yields an error text instead of a map.
 */
#include "fivem/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::fivem {
namespace {

// A search backwards from position 0 can match only there, so the rest of the text is not scanned.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

struct Case {
    const char* name;
    std::string text;
    // The values of a name stay in the order they were recorded. A failing case leaves this empty,
    // and it is not compared.
    DirectiveMap map;
    // When the manifest fails: the start of its error text.
    std::string error = {};
};

// One lower-case "s" is cut from a name, whatever the word: `class` becomes "clas" and `ss`
// becomes "s", but `FILES` stays. A second value is filed under the name as written plus "_extra",
// so `data_files 'A' 'b'` gives "data_file" and "data_files_extra". Flattening stops at the first
// gap in a table: with no third entry, `[4]` is left out. A table that holds itself would flatten
// without end, and the memory cap is what stops it.
const Case kCases[] = {
    {"one value each", "fx_version 'cerulean'\ngame 'gta5'", {{"fx_version", {"cerulean"}}, {"game", {"gta5"}}}},
    {"tables flatten in order across calls",
     "client_scripts { 'a.lua', { 'b.lua', 'c.lua' } }\nclient_script 'd.lua'",
     {{"client_script", {"a.lua", "b.lua", "c.lua", "d.lua"}}}},
    {"only the array part of a table", "files { 'a', 'b', x = 'c', [4] = 'd' }", {{"file", {"a", "b"}}}},
    {"one trailing lower-case s goes",
     "dependencies { 'x' }\ndependency 'y'\nclass 'c'\nFILES 'F'\nFiles 'f'\nexports 'e'\nss 's'",
     {{"FILES", {"F"}},
      {"File", {"f"}},
      {"clas", {"c"}},
      {"dependencie", {"x"}},
      {"dependency", {"y"}},
      {"export", {"e"}},
      {"s", {"s"}}}},
    {"a second value goes under _extra",
     "data_file 'DLC_ITYP_REQUEST' 'stream/props.ytyp'",
     {{"data_file", {"DLC_ITYP_REQUEST"}}, {"data_file_extra", {"stream/props.ytyp"}}}},
    {"_extra takes the s-rule as a whole", "data_files 'A' 'b'", {{"data_file", {"A"}}, {"data_files_extra", {"b"}}}},
    {"values as text, nil skipped",
     "version(2)\nauthor(nil)\nlua54(true)\nsize(1.5)",
     {{"lua54", {"true"}}, {"size", {"1.5"}}, {"version", {"2"}}}},
    {"numbers in the profile's form", "version(1.0)\nfx_version(2)", {{"fx_version", {"2"}}, {"version", {"1"}}}},
    {"locals and assignments are variables",
     "local v = '1.0'\nversion(v)\nx = 5\nfoo(x)",
     {{"foo", {"5"}}, {"version", {"1.0"}}}},
    {"the libraries compute values",
     "description(string.format('%s-%d', 'a', 3))\nfor i = 1, 2 do file('f' .. i) end",
     {{"description", {"a-3"}}, {"file", {"f1", "f2"}}}},
    {"the script API is not there", "json 'x'\nprint 'y'", {{"json", {"x"}}, {"print", {"y"}}}},
    {"a backquoted word is its hash", "model `adder`", {{"model", {"-1216765807"}}}},
    {"an interpolated string reads as Luau's", "description `v{1 + 1}`", {{"description", {"v2"}}}},
    {"the byte-order mark",
     "\xEF\xBB\xBF"
     "fx_version 'cerulean'",
     {{"fx_version", {"cerulean"}}}},
    {"attributes are dropped", "local v <const> = 'x'\nversion(v)", {{"version", {"x"}}}},
    // `load` is a directive word like any other: it records, never runs.
    {"machine access stays out",
     "probe(type(os.execute), type(_G.load), type(string.dump), type(io))\nload 'return 1'",
     {{"load", {"return 1"}}, {"probe", {"nil"}}}},
    {"a VM global is no directive",
     "fx_version 'cerulean'\ntable 'x'",
     {},
     "fxmanifest.lua:2: attempt to call a table value"},
    {"a table's __index runs while it flattens",
     "files(setmetatable({}, {__index = function() error('bad', 0) end}))",
     {},
     "bad"},
    {"a syntax error names the file and line",
     "fx_version 'cerulean'\ngame 'gta5'\nclient_script = =",
     {},
     "fxmanifest.lua:3:"},
    {"an unclosed interpolation",
     "description `a{b`",
     {},
     "fxmanifest.lua:1: an interpolated string with an unclosed brace is not supported here"},
    {"a loop runs out of time", "fx_version 'cerulean'\nwhile true do end", {}, "took longer than 200 ms: stopped"},
    {"memory below the cap", "local s = string.rep('x', 3 * 1024 * 1024)\nsize(#s)", {{"size", {"3145728"}}}},
    {"memory over the cap", "local s = string.rep('x', 9 * 1024 * 1024)", {}, "out of memory"},
    {"a table that holds itself", "local t = {}\nt[1] = t\nfiles(t)", {}, "out of memory"},
};

TEST(FivemManifest, DirectiveMaps) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto map = load_manifest(c.text);
        if (c.error.empty()) {
            // Ends the test at once on failure, since `*map` must not be read when there is no
            // map.
            ASSERT_TRUE(map) << map.error();
            EXPECT_EQ(*map, c.map);
        } else {
            ASSERT_FALSE(map);
            // Only the start is compared, so a case can pin the file and line and leave the
            // parser's wording open.
            EXPECT_TRUE(starts_with(map.error(), c.error)) << map.error();
        }
    }
}

TEST(FivemManifest, DirectivesComeInTheManifestsOrder) {
    auto host = script::ScriptHost::manifest_env();
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ(host->name(), "fxmanifest");
    auto directives = eval_manifest(*host, "b 'x'\na 'y' 'z'\nb 'w'");
    ASSERT_TRUE(directives) << directives.error();
    // The list does not merge names: `b` appears twice, with `a` between. The second value of `a`
    // becomes a record of its own right after the first.
    EXPECT_EQ(*directives, (std::vector<Directive>{{"b", "x"}, {"a", "y"}, {"a_extra", "z"}, {"b", "w"}}));
}

TEST(FivemManifest, SidesAndValues) {
    auto map = load_manifest(
        "shared_script 's.lua'\nserver_script 'v.lua'\nclient_scripts { 'c.lua', 'd.lua' }\nexport 'e'\n"
        "server_export 'se'\ndescription 'first'\ndescription 'second'");
    ASSERT_TRUE(map) << map.error();
    // A shared script belongs to both sides, and here comes ahead of the side's own scripts.
    EXPECT_EQ(side_scripts(*map, "server"), (std::vector<std::string>{"s.lua", "v.lua"}));
    EXPECT_EQ(side_scripts(*map, "client"), (std::vector<std::string>{"s.lua", "c.lua", "d.lua"}));
    // The exports differ by side, `export` for the client and `server_export` for the server, but
    // both carry the whole map.
    EXPECT_EQ(side_meta(*map, "client"), (SideMeta{{"e"}, *map}));
    EXPECT_EQ(side_meta(*map, "server"), (SideMeta{{"se"}, *map}));
    // A repeated directive gives its first value here, while directive_list below keeps both. A
    // missing one is nullopt here and an empty list there, not an error.
    EXPECT_EQ(directive_value(*map, "description"), "first");
    EXPECT_EQ(directive_value(*map, "version"), std::nullopt);
    EXPECT_EQ(directive_list(*map, "description"), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(directive_list(*map, "ui_page").empty());
}

}  // namespace
}  // namespace tavo::fivem
