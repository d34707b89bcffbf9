/*
 * Runs FiveM manifests through convert_fivem and checks the native manifest, the data files and
 * the warnings that come out. Most rules sit in one table, whose folders are written to disk,
 * converted and compared field by field. The other tests take single steps apart: manifest_kind
 * picks the manifest, list_files walks the folder, resolve_patterns matches patterns against that
 * list, and fivem_meta_json writes the directives down as JSON. Matching works on the list and not
 * on the disk, so a file the walk leaves out is reported as missing.
 */
#include "resources/registry/fivem_convert.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace tavo::registry {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using Paths = std::vector<std::string>;

// The length is given because of the NUL inside: built from the bare literal, the string would end
// after four bytes. The bytes are not valid UTF-8, so they stand for a file that is not text.
const std::string kBinary("\x89PNG\0\xff", 6);

// Adds to a folder that exists already and overwrites files of the same name; two tests below call
// it a second time on one folder for that.
void write(const fs::path& at, const Files& files) {
    fs::create_directories(at);
    for (const auto& [path, content] : files) {
        fs::create_directories((at / path).parent_path());
        std::ofstream(at / path, std::ios::binary) << content;
    }
}

// One folder and what its conversion must give. The defaults let a row stop after its last field
// that matters; the fields left off are still compared, and must come out empty.
struct Case {
    const char* name;
    // Lua source inside a C++ literal, so backslashes are escaped twice: four here are two in the
    // Lua string and one in the path.
    std::string manifest;
    // The manifest is not listed, the test adds it. This is why the `**` cases expect
    // fxmanifest.lua among the scripts: it is a Lua file in the folder like the others.
    Files files;
    // Order counts. The matches of one pattern come sorted, and a script named again is dropped:
    // `s.lua` as shared script, then `s.lua`, `c.lua`, `s.lua` as client scripts give `s.lua`,
    // `c.lua`.
    Paths client = {};
    Paths server = {};
    // Files for the page, compared with manifest.files. Without a page it stays empty, and the
    // same app.js and config.json turn up under `data`.
    Paths assets = {};
    // The path after cleaning, so `.\html\index.html` becomes `html/index.html`. A page on the web
    // leaves it empty and gives a warning instead.
    std::optional<std::string> page = {};
    // Text files that are not served with a page. The page itself, the server script and the
    // manifest land neither here nor in `assets` when `files` names them, and they draw no
    // warning.
    Paths data = {};
    // Unusable files share one warning that lists extensions, or the whole name where there is
    // none, as with LICENSE.
    Paths warnings = {};
};

// The last row fixes the order of the warnings: client scripts, server scripts, files, page,
// unusable files, dependencies, wherever these stand in the manifest. Within one step missing
// files come before those that aren't Lua, so `nope` is reported ahead of `c.js`, which is written
// first. A shared script is resolved once for each side, so its warning comes twice. Dependencies
// starting with `/` are conditions on the server and give no warning, and `dependency` is read
// before `dependencies`.
const Case kCases[] = {
    {"a pattern in folder order",
     "client_script 'client/*.lua'",
     {{"client/b.lua", ""}, {"client/a.lua", ""}, {"client/x.js", ""}},
     {"client/a.lua", "client/b.lua"}},
    {"a match that is no Lua script",
     "client_script 'client/*'",
     {{"client/b.lua", ""}, {"client/a.lua", ""}, {"client/x.js", ""}},
     {"client/a.lua", "client/b.lua"},
     {},
     {},
     {},
     {},
     {"client/x.js: only Lua scripts run in tavo"}},
    {"** over folders",
     "server_script 'server/**/*.lua'",
     {{"server/main.lua", ""}, {"server/a/b/c.lua", ""}, {"other.lua", ""}},
     {},
     {"server/a/b/c.lua", "server/main.lua"}},
    {"** alone is every file",
     "server_script '**'",
     {{"a.lua", ""}, {"b/c.lua", ""}},
     {},
     {"a.lua", "b/c.lua", "fxmanifest.lua"}},
    {"letter case, written as in the folder", "client_script 'Client.LUA'", {{"client.lua", ""}}, {"client.lua"}},
    {"slashes and leading ./ and /",
     "client_script '.\\\\client\\\\a.lua'\nclient_script './/client/b.lua'",
     {{"client/a.lua", ""}, {"client/b.lua", ""}},
     {"client/a.lua", "client/b.lua"}},
    {"shared and client scripts once each",
     "shared_script 's.lua'\nclient_scripts { 's.lua', 'c.lua', 's.lua' }",
     {{"s.lua", ""}, {"c.lua", ""}},
     {"s.lua", "c.lua"},
     {"s.lua"}},
    {"the MySQL libraries go without a word",
     "server_scripts { '@oxmysql/lib/MySQL.lua', '@mysql-async/lib/MySQL.lua', 'server.lua' }",
     {{"server.lua", ""}},
     {},
     {"server.lua"}},
    {"another resource's file and no file",
     "shared_script '@ox_lib/init.lua'\nclient_script 'gone.lua'\nfile '.\\\\@x'",
     {},
     {},
     {},
     {},
     {},
     {},
     {"@ox_lib/init.lua: another resource's file, not loaded", "gone.lua: no such file",
      "@ox_lib/init.lua: another resource's file, not loaded", ".\\@x: another resource's file, not loaded"}},
    {"a page on the web",
     "ui_page 'https://example.invalid/index.html'",
     {},
     {},
     {},
     {},
     {},
     {},
     {"ui_page: a page on the web, not shown"}},
    {"the page's path cleaned",
     "ui_page '.\\\\html\\\\index.html'",
     {{"html/index.html", "<p>"}},
     {},
     {},
     {},
     "html/index.html"},
    // config.json is a web asset's name, so with a page it is one.
    {"assets, data files and game files with a page",
     "ui_page 'html/index.html'\nfiles { 'html/app.js', 'html/logo.png', 'config.json', 'config.ini', "
     "'models/car.ydr', 'html/index.html', 'server.lua', 'fxmanifest.lua' }\nserver_script 'server.lua'",
     {{"html/index.html", "<p>"},
      {"html/app.js", "x()"},
      {"html/logo.png", kBinary},
      {"config.json", "{}"},
      {"config.ini", "a=1"},
      {"models/car.ydr", kBinary},
      {"server.lua", ""}},
     {},
     {"server.lua"},
     {"html/app.js", "html/logo.png", "config.json"},
     "html/index.html",
     {"config.ini"},
     {"files tavo can't use (models, maps, sounds of GTA V): .ydr"}},
    {"the same without a page",
     "files { 'html/app.js', 'html/logo.png', 'config.json', 'models/car.ydr', 'LICENSE' }",
     {{"html/app.js", "x()"},
      {"html/logo.png", kBinary},
      {"config.json", "{}"},
      {"models/car.ydr", kBinary},
      {"LICENSE", kBinary}},
     {},
     {},
     {},
     {},
     {"html/app.js", "config.json"},
     {"files tavo can't use (models, maps, sounds of GTA V): .png .ydr LICENSE"}},
    {"a stream folder nobody names",
     "fx_version 'cerulean'",
     {{"stream/car.yft", kBinary}},
     {},
     {},
     {},
     {},
     {},
     {"files tavo can't use (models, maps, sounds of GTA V): stream/"}},
    {"dependencies on resources, not on the server",
     "dependencies { '/server:5848', '/onesync', 'es_extended' }\n"
     "dependency 'oxmysql'",
     {},
     {},
     {},
     {},
     {},
     {},
     {"it asks for the resource oxmysql: exports between resources are not there yet",
      "it asks for the resource es_extended: exports between resources are not there yet"}},
    {"hidden folders and node_modules are never listed",
     "client_script '**'",
     {{".git/config.lua", ""},
      {"node_modules/x.lua", ""},
      {"web/node_modules/y.lua", ""},
      {"a/.b.lua", ""},
      {"a/c.lua", ""}},
     {"a/c.lua", "fxmanifest.lua"}},
    {"warnings in the order of the steps",
     "client_scripts { 'c.js', 'nope' }\nserver_scripts { 's.txt', '@x/y.lua' }\nfile 'missing'\n"
     "ui_page 'http://x'\nfile 'm.ydr'\ndependency 'd'",
     {{"c.js", ""}, {"s.txt", ""}, {"m.ydr", kBinary}},
     {},
     {},
     {},
     {},
     {},
     {"nope: no such file", "c.js: only Lua scripts run in tavo", "@x/y.lua: another resource's file, not loaded",
      "s.txt: only Lua scripts run in tavo", "missing: no such file", "ui_page: a page on the web, not shown",
      "files tavo can't use (models, maps, sounds of GTA V): .ydr",
      "it asks for the resource d: exports between resources are not there yet"}},
};

TEST(FivemConvert, Folders) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The table is const and shared, so the manifest goes into a copy.
        Files files = c.files;
        files["fxmanifest.lua"] = c.manifest;
        write(dir.path(), files);
        auto converted = convert_fivem(dir.path(), "fxmanifest.lua");
        // Stops the test on a failed conversion, since the checks below dereference the result.
        ASSERT_TRUE(converted) << converted.error();
        EXPECT_EQ(converted->manifest.client_scripts, c.client);
        EXPECT_EQ(converted->manifest.server_scripts, c.server);
        EXPECT_EQ(converted->manifest.files, c.assets);
        EXPECT_EQ(converted->manifest.ui_page, c.page);
        EXPECT_EQ(converted->data_files, c.data);
        EXPECT_EQ(converted->warnings, c.warnings);
        // No directive in the table touches these two: a converted resource starts by itself and
        // has no voice policy.
        EXPECT_TRUE(converted->manifest.autostart);
        EXPECT_FALSE(converted->manifest.voice);
    }
}

// Uses the older manifest name. A directive given twice fills its manifest field from the first
// value, here `Shop`, while the record keeps both values in order.
TEST(FivemConvert, TheRecordAndTheDirectives) {
    TempDir dir;
    write(dir.path(), {{"__resource.lua", "description 'Shop'\ndescription 'ignored'\nversion '1.2'\nexport 'Buy'"}});
    EXPECT_EQ(manifest_kind(dir.path()), "__resource.lua");
    auto converted = convert_fivem(dir.path(), "__resource.lua");
    ASSERT_TRUE(converted) << converted.error();
    FivemManifest expected;
    expected.manifest.description = "Shop";
    expected.manifest.version = "1.2";
    expected.directives = {{"description", {"Shop", "ignored"}}, {"export", {"Buy"}}, {"version", {"1.2"}}};
    // Compares the whole result, so data files and warnings must be empty too.
    EXPECT_EQ(*converted, expected);
    // With a resource.toml beside it, the folder is native.
    write(dir.path(), {{"fxmanifest.lua", ""}, {"resource.toml", ""}});
    // All three manifest names are in the folder now, and an empty resource.toml is enough to win.
    EXPECT_EQ(manifest_kind(dir.path()), std::nullopt);
}

TEST(FivemConvert, Failures) {
    struct Failure {
        const char* name;
        Files files;
        // Handed to convert_fivem and expected in front of errors from reading or running the
        // manifest. The chunk name behind it stays `fxmanifest.lua` even for the older file, so
        // that error carries both names. The page case has neither: it fails after the manifest
        // has run. Unlike script patterns, ui_page must match the letter case on disk.
        std::string manifest_name;
        std::string error;
    } failures[] = {
        {"a manifest that does not run",
         {{"fxmanifest.lua", "fx_version 'cerulean'\ngame = = 'gta5'"}},
         "fxmanifest.lua",
         "fxmanifest.lua: fxmanifest.lua:2: unexpected symbol near '='"},
        {"the old name runs under the same chunk",
         {{"__resource.lua", "table 'x'"}},
         "__resource.lua",
         "__resource.lua: fxmanifest.lua:1: attempt to call a table value"},
        {"a manifest that is not text",
         {{"fxmanifest.lua", kBinary}},
         "fxmanifest.lua",
         "fxmanifest.lua: stream did not contain valid UTF-8"},
        {"a page in another letter case",
         {{"fxmanifest.lua", "ui_page 'html/Index.html'"}, {"html/index.html", "<p>"}},
         "fxmanifest.lua",
         "ui_page: no file html/Index.html"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        write(dir.path(), f.files);
        auto converted = convert_fivem(dir.path(), f.manifest_name);
        ASSERT_FALSE(converted);
        // Compares the start only, so whatever Lua adds behind the expected words is left open.
        EXPECT_EQ(converted.error().substr(0, f.error.size()), f.error);
    }
}

TEST(FivemConvert, FolderLimits) {
    TempDir dir;
    // 12 folders below the top are looked into, 13 are not.
    std::string twelve = "1/2/3/4/5/6/7/8/9/10/11/12";
    write(dir.path(), {{twelve + "/in.lua", ""}, {twelve + "/13/out.lua", ""}, {"top.lua", ""}});
    // Links to a file and to a folder inside the same tree; the walk lists neither, nor anything
    // reached through them.
    fs::create_symlink(dir.path() / "top.lua", dir.path() / "link.lua");
    fs::create_directory_symlink(dir.path() / "1", dir.path() / "linked");
    auto listed = list_files(dir.path());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (Paths{twelve + "/in.lua", "top.lua"}));
    std::vector<std::string> warnings;
    // Both files exist on disk but are not in `*listed`, so both count as missing. The call
    // appends to `warnings`, which the next line checks.
    EXPECT_EQ(resolve_patterns({twelve + "/13/out.lua", "link.lua"}, *listed, warnings), Paths{});
    EXPECT_EQ(warnings, (Paths{twelve + "/13/out.lua: no such file", "link.lua: no such file"}));

    // 4,096 files are listed, the 4,097th fails the walk.
    TempDir full;
    for (int i = 0; i < 4096; ++i)
        std::ofstream(full.path() / ("f" + std::to_string(i)));
    auto all = list_files(full.path());
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), 4096u);
    // One file more and the walk gives an error, not a list cut off at 4096.
    std::ofstream(full.path() / "more");
    auto over = list_files(full.path());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "more than 4096 files in its folder");
    // The conversion needs the listing even though this manifest names no files, and it passes the
    // error on without a file name in front.
    write(full.path(), {{"fxmanifest.lua", "fx_version 'cerulean'"}});
    auto converted = convert_fivem(full.path(), "fxmanifest.lua");
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), "more than 4096 files in its folder");
}

// The JSON holds all directives under `meta` with sorted keys, and the client's exports again
// under `exports`.
TEST(FivemConvert, MetadataFile) {
    auto map = fivem::load_manifest("fx_version 'cerulean'\ngame 'gta5'");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(fivem_meta_json(fivem::side_meta(*map, "client").exports, *map).value(),
              R"({"meta":{"fx_version":["cerulean"],"game":["gta5"]},"exports":[]})");
    // `exports` is recorded under the singular `export`. The server export shows up in `meta` but
    // not in the client's `exports`, and the quotes in the author's name are escaped.
    map = fivem::load_manifest("exports { 'Open', 'Close' }\nserver_export 'Hidden'\nauthor 'A \"B\"'\nfile 'x'");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(fivem_meta_json(fivem::side_meta(*map, "client").exports, *map).value(),
              R"({"meta":{"author":["A \"B\""],"export":["Open","Close"],"file":["x"],"server_export":["Hidden"]},)"
              R"("exports":["Open","Close"]})");
    // Lua reads `\255` as the single byte 0xFF, which is not valid UTF-8. The manifest loads,
    // since a Lua string may hold any bytes, and the failure comes only when the JSON is written.
    map = fivem::load_manifest("author '\\255'");
    ASSERT_TRUE(map) << map.error();
    EXPECT_FALSE(fivem_meta_json({}, *map));
}

}  // namespace
}  // namespace tavo::registry
