/*
 * Checks how a native resource.toml is parsed and how a folder's manifest is chosen. The first
 * test sends a table of texts through Manifest::parse and compares either the whole manifest or a
 * part of the refusal. The second calls manifest_kind on a single folder that changes step by
 * step, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "resources/registry/manifest.hpp"
#include "temp_dir.hpp"

namespace tavo::registry {
namespace {

TEST(Manifest, ReadsTheEightKeysAndRefusesTheRest) {
    const VoiceManifest voice{2, 8, 25};
    Manifest full;
    full.description = "d";
    full.version = "1.0";
    full.server_scripts = {"s.luau", "t.luau"};
    full.client_scripts = {"c.luau"};
    full.files = {"a.txt"};
    full.ui_page = "ui/index.html";
    full.autostart = false;
    // 25.5 has an exact float value, so comparing with == holds after parsing.
    full.voice = VoiceManifest{2, 8, 25.5f};
    Manifest voiced;
    voiced.voice = voice;

    struct Case {
        std::string text;
        // An empty text is accepted and equals a default Manifest, so no key is required. A voice
        // policy, once given, must be complete: three numbers, whole or not, as an array, an
        // inline table or a `[voice]` section.
        std::optional<Manifest> manifest;  // none: refused
        std::string error;                 // the part of the refusal the case is about
    };
    // Where a position is given, an unknown key is reported at the key and a wrong type at the
    // value: in `server_scripts = "x"` the value begins at column 18, after 14 letters, a space,
    // the equals sign and a space. Keys are case-sensitive, so `Version` is unknown.
    const Case cases[] = {
        {"", Manifest{}, ""},
        {"description = \"d\"\nversion = \"1.0\"\nserver_scripts = [\"s.luau\", \"t.luau\"]\n"
         "client_scripts = [\"c.luau\"]\nfiles = [\"a.txt\"]\nui_page = \"ui/index.html\"\nautostart = false\n"
         "voice = [2, 8.0, 25.5]\n",
         full, ""},
        {"voice = { whisper_m = 2, normal_m = 8, shout_m = 25 }", voiced, ""},
        {"[voice]\nwhisper_m = 2.0\nnormal_m = 8\nshout_m = 25", voiced, ""},
        {"voice = [2, 8, 25]", voiced, ""},
        {"Version = \"1\"", std::nullopt,
         "line 1, column 1: unknown field `Version`, expected one of `description`, `version`, `server_scripts`, "
         "`client_scripts`, `files`, `ui_page`, `autostart`, `voice`"},
        {"[voice]\nwhisper_m = 2\nnormal_m = 8", std::nullopt, "missing field `shout_m` in `voice`"},
        {"[voice]\nwhisper_m = 2\nnormal_m = 8\nshout_m = 25\nyell_m = 40", std::nullopt,
         "line 5, column 1: unknown field `yell_m`, expected one of `whisper_m`, `normal_m`, `shout_m`"},
        {"voice = [2, 8]", std::nullopt, "invalid length 2 for `voice`, expected 3 numbers"},
        {"voice = [2, 8, \"25\"]", std::nullopt, "invalid type for `shout_m`: a string, expected a number"},
        {"server_scripts = \"x\"", std::nullopt,
         "line 1, column 18: invalid type for `server_scripts`: a string, expected an array of strings"},
        {"files = [\"a\", 1]", std::nullopt, "invalid type for `files`: an integer, expected a string"},
        {"version = 1", std::nullopt, "invalid type for `version`: an integer, expected a string"},
        {"autostart = \"yes\"", std::nullopt, "invalid type for `autostart`: a string, expected a boolean"},
        {"description = \"a\"\nserver_scripts = [", std::nullopt, "line 2, column"},
        {"version = \"1\"\nversion = \"2\"", std::nullopt, "line 2, column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Manifest::parse(c.text);
        if (c.manifest) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, *c.manifest);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
        }
    }
}

TEST(Manifest, AFolderIsNativeWhenAnythingNamedResourceTomlIsThere) {
    TempDir dir;
    namespace fs = std::filesystem;
    // The content is a bare `x`, which is no working manifest: the choice goes by what lies in the
    // folder, not by what the file says.
    auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    EXPECT_EQ(manifest_kind(dir.path()), std::nullopt);
    fs::create_directory(dir.path() / "__resource.lua");
    EXPECT_EQ(manifest_kind(dir.path()), std::nullopt) << "a folder is no manifest";
    // The folder has to go first, because a file can't be created under a name that a directory
    // holds.
    fs::remove(dir.path() / "__resource.lua");
    touch(dir.path() / "__resource.lua");
    EXPECT_EQ(manifest_kind(dir.path()), "__resource.lua");
    // With both Lua names present, fxmanifest.lua is preferred to the older one.
    touch(dir.path() / "fxmanifest.lua");
    EXPECT_EQ(manifest_kind(dir.path()), "fxmanifest.lua");
    // The link's target doesn't exist, yet the entry counts. A check that followed the link would
    // find nothing and pick fxmanifest.lua.
    fs::create_symlink("nowhere", dir.path() / "resource.toml");
    EXPECT_EQ(manifest_kind(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace tavo::registry
