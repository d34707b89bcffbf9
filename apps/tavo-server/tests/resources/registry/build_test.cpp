/*
 * Writes small resource folders to a temporary directory, runs build_resource on them and checks
 * the result together with what it leaves behind in the server. The fixture holds one
 * BuildContext, so a test and the build it starts see the same generation counter, outgoing queue,
 * log lines and server state. Refusals are checked by their text in one table. The other tests
 * follow the effects of a build: the stored bundle and voice policy, the log of a converted FiveM
 * folder, the undoing of half-done work when a script fails, and the handling of symbolic links.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "resources/registry/build.hpp"
#include "server/objects.hpp"
#include "server/server_fixture.hpp"
#include "server/state/server_state.hpp"
#include "temp_dir.hpp"

namespace tavo::registry {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// 6 MiB, or 6144 KiB. The table below sizes its scripts from this number, so that they land
// exactly on the limit or a few bytes past it.
constexpr std::size_t kLimit = 6291456;

// gtest makes a new object for each test, so each begins with an empty folder, a new queue and a
// new generation counter. `handle`, `lines` and `clock` come from the base class, which is
// constructed first; that is why the member initializers here may use them.
class Build : public norv_net::test_support::ServerFixture {
protected:
    TempDir dir;
    // Held by the test as well as by the context, so a test can queue something before a build and
    // look at the queue after it. It must stay declared above `context`: members are initialized
    // in the order of declaration, and `context` copies this pointer.
    std::shared_ptr<resources::OutgoingQueue> outgoing = std::make_shared<resources::OutgoingQueue>();
    // One context serves all the builds of a test, so the generations count on from one to the
    // next: in the bundle test the first build gets 1 and the second 2.
    BuildContext context{
        resources::ServerParts{handle, std::make_shared<norv_net::server::AdminSet>(),
                               std::make_shared<weather::Weather>([] { return std::uint64_t{1}; }), outgoing,
                               std::make_shared<resources::CommandRegistry>()},
        lines.sink(),
        std::make_shared<Generations>(),
        std::nullopt,
        {},
    };

    // The braces above don't set the clock, so it is put in here, before a test body can start a
    // build.
    Build() { context.clock = &clock; }

    // Lays out one resource folder, `base/name`, and gives back its path. Files already there
    // under other names stay, so a second call with the same name adds to the folder and does not
    // start afresh.
    static fs::path write(const fs::path& base, const std::string& name, const Files& files) {
        fs::path at = base / name;
        for (const auto& [path, content] : files) {
            fs::create_directories((at / path).parent_path());
            // Binary mode keeps the bytes as given, which the size cases count on. The stream is a
            // temporary: it is flushed and closed at the end of the statement, before a build
            // reads the file.
            std::ofstream(at / path, std::ios::binary) << content;
        }
        // Needed for an empty map, where the loop makes no folder; otherwise it changes nothing.
        fs::create_directories(at);
        return at;
    }

    fs::path folder(const std::string& name, const Files& files) { return write(dir.path(), name, files); }

    // The folder's name is also the resource's name. The table test goes without this helper: its
    // cases repeat names such as `voice`, and inside the one `dir` they would find each other's
    // files.
    Result<Resource> build(const std::string& name, const Files& files) {
        return build_resource(folder(name, files), name, context);
    }

    // Gives back a copy, made while the callback still runs, so the caller can compare it later
    // without a pointer into the server state. A name without a bundle gives an empty optional.
    std::optional<norv_net::proto::Bundle> bundle_of(const std::string& name) {
        return locked([&](norv_net::server::ServerState& s) -> std::optional<norv_net::proto::Bundle> {
            auto it = s.bundles.find(name);
            if (it == s.bundles.end()) return std::nullopt;
            return *it->second;
        });
    }
};

// `manifest_rest` goes behind the client_scripts line because it may open a `[voice]` table: in
// TOML a key written after such a header belongs to that table, and client_scripts would no longer
// be a top-level key.
std::string client(const std::string& manifest_rest = "") { return "client_scripts = [\"c.lua\"]\n" + manifest_rest; }

TEST_F(Build, EachStepRefusesWithItsText) {
    struct Case {
        // The name decides some rules: `[voice]` is refused for `race` and accepted for `voice`,
        // and `weapons` needs a weapons.txt that other cases build without.
        std::string name;
        Files files;
        std::string error;  // empty: built
    };
    // For the UI cases where size doesn't matter. Two others use a 4 MiB page: listed again in
    // `files` it still builds, so it is counted once (twice would be 8 MiB), while 2 MiB and one
    // byte of CSS beside it are refused.
    const std::string page = "<html></html>";
    // A file's name counts along with its content: `c.lua` has 5 bytes, so kLimit - 5 bytes of
    // script fill the limit exactly and kLimit - 4 go one byte over. The message still says 6144
    // KiB, because 6291457 / 1024 is rounded down. The encoded size has a limit of its own: 3 MiB
    // of NUL bytes pass the first one, but at six bytes each they come to 18432 KiB, more than
    // 12288. For voice distances both ends and equal neighbours are allowed, as `[1, 1, 120]`
    // shows.
    const Case cases[] = {
        {"exact", {{"resource.toml", client()}, {"c.lua", std::string(kLimit - 5, 'a')}}, ""},
        {"over",
         {{"resource.toml", client()}, {"c.lua", std::string(kLimit - 4, 'a')}},
         "its client files come to 6144 KiB, more than 6144 KiB"},
        {"over-in-two",
         {{"resource.toml", "client_scripts = [\"c.lua\", \"d.lua\"]"},
          {"c.lua", std::string(kLimit / 2, 'a')},
          {"d.lua", std::string(kLimit / 2, 'a')}},
         "its client files come to 6144 KiB, more than 6144 KiB"},
        {"voice",
         {{"resource.toml", client("voice = [5, 3, 10]")}, {"c.lua", ""}},
         "voice distances must be ordered and between 1 and 120 m"},
        {"voice",
         {{"resource.toml", client("voice = [1, 1, 121]")}, {"c.lua", ""}},
         "voice distances must be ordered and between 1 and 120 m"},
        {"voice",
         {{"resource.toml", client("voice = [nan, 8, 25]")}, {"c.lua", ""}},
         "voice distances must be ordered and between 1 and 120 m"},
        {"voice", {{"resource.toml", "voice = [1, 1, 120]"}}, "voice needs a [voice] policy and a client script"},
        {"voice", {{"resource.toml", client("voice = [1, 1, 120]")}, {"c.lua", ""}}, ""},
        {"race",
         {{"resource.toml", client("[voice]\nwhisper_m = 2\nnormal_m = 8\nshout_m = 25")}, {"c.lua", ""}},
         "[voice] is reserved for the voice resource"},
        {"page-twice",
         {{"resource.toml", "ui_page = \"ui/index.html\"\nfiles = [\"ui/index.html\", \"ui/a.css\"]"},
          {"ui/index.html", std::string(4 << 20, 'p')},
          {"ui/a.css", "p{}"}},
         ""},
        {"page-over",
         {{"resource.toml", "ui_page = \"ui/index.html\"\nfiles = [\"ui/a.css\"]"},
          {"ui/index.html", std::string(4 << 20, 'p')},
          {"ui/a.css", std::string((2 << 20) + 1, 'p')}},
         "NUI resource exceeds bundle limit"},
        {"page-name",
         {{"resource.toml", "ui_page = \"ui/index.html\"\nfiles = [\"ui/a b.css\"]"}, {"ui/index.html", page}},
         "unsupported UI asset: ui/a b.css"},
        {"page-same",
         {{"resource.toml", "ui_page = \"index.html\"\nfiles = [\"a.css\", \"a.css\"]"},
          {"index.html", page},
          {"a.css", ""}},
         "duplicate NUI asset"},
        {"page-missing", {{"resource.toml", "ui_page = \"index.html\""}}, "index.html: No such file or directory"},
        {"climb",
         {{"resource.toml", "client_scripts = [\"../climb/c.lua\"]"}, {"c.lua", ""}},
         "`../climb/c.lua`: give a path inside the resource (no `..`, not absolute)"},
        {"dot",
         {{"resource.toml", "client_scripts = [\"./c.lua\"]"}, {"c.lua", ""}},
         "`./c.lua`: give a path inside the resource (no `..`, not absolute)"},
        {"inner-dot", {{"resource.toml", "client_scripts = [\"a/./c.lua\"]"}, {"a/c.lua", ""}}, ""},
        {"marker",
         {{"resource.toml", "files = [\".TAVO-NUI-V1\"]"}, {".TAVO-NUI-V1", ""}},
         "reserved NUI metadata filename"},
        {"nul",
         {{"resource.toml", client()}, {"c.lua", std::string(3 << 20, '\0')}},
         "its client files come to 18432 KiB once encoded, more than 12288 KiB"},
        {"no-manifest", {{"c.lua", ""}}, "resource.toml: No such file or directory"},
        {"bad-manifest",
         {{"resource.toml", "Version = 1"}},
         "resource.toml: line 1, column 1: unknown field `Version`"},
        {"fivem", {{"fxmanifest.lua", "ui_page 'x.html'"}}, "ui_page: no file x.html"},
        {"fivem",
         {{"fxmanifest.lua", "server_script 's.lua'"}, {"s.lua", "-- one\nlocal x <const> = 1\nerror('three')"}},
         "s.lua: fivem/s.lua:3: three"},
        {"script", {{"resource.toml", "server_scripts = [\"s.lua\"]"}, {"s.lua", "error('no', 0)"}}, "s.lua: no"},
        {"weapons", {{"resource.toml", ""}}, "weapons.txt: No such file or directory"},
        {"store", {{"resource.toml", ""}, {"store.json", "[1]"}}, "store.json: "},
        {"store",
         {{"resource.toml", "server_scripts = [\"s.lua\"]"},
          {"s.lua", "assert(store.get('a') == 1)"},
          {"store.json", "{\"a\": 1}"}},
         ""},
        {"weapons",
         {{"resource.toml", "server_scripts = [\"s.lua\"]"},
          {"s.lua", "assert(weapon_list == 'x')"},
          {"weapons.txt", "x"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.error);
        // A new directory for each case, because cases with the same name would otherwise find an
        // earlier one's files, such as its store.json or weapons.txt.
        TempDir each;
        auto built = build_resource(write(each.path(), c.name, c.files), c.name, context);
        if (c.error.empty()) {
            EXPECT_TRUE(built) << built.error();
        } else {
            // ASSERT leaves the whole test here, because the next line reads an error that a
            // successful build doesn't have.
            ASSERT_FALSE(built);
            // Only the start is compared, so a case such as `store.json: ` leaves the wording
            // behind it open.
            EXPECT_EQ(built.error().substr(0, c.error.size()), c.error);
        }
    }
}

TEST_F(Build, ABuiltResourceHandsItsBundleAndPolicyToTheServer) {
    // After C++ and TOML unescaping the manifest says `ui\d.txt`, while the file lies at
    // `ui/d.txt`. The build finds it, and the bundle keeps the name as the manifest wrote it.
    auto built = build("voice", {{"resource.toml",
                                  "client_scripts = [\"c.lua\"]\nfiles = [\"ui\\\\d.txt\"]\n"
                                  "voice = { whisper_m = 2, normal_m = 8, shout_m = 25 }"},
                                 {"c.lua", "talk()"},
                                 {"ui/d.txt", "data"}});
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(built->sent);
    EXPECT_EQ(built->generation, 1u);
    auto bundle = bundle_of("voice");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(*bundle, norv_net::proto::Bundle::make("voice", {"c.lua"}, {{"c.lua", "talk()"}, {"ui\\d.txt", "data"}}));
    // The policy is stored in the server state beside the bundles, with the distances in the order
    // whisper, normal, shout.
    auto voice = locked([](norv_net::server::ServerState& s) { return s.voice; });
    EXPECT_EQ(voice, (norv_net::server::VoicePolicy{2, 8, 25}));

    // Without a client script or a page nothing is stored for clients, but the build succeeds and
    // still uses up a generation number.
    auto quiet = build("quiet", {{"resource.toml", "files = [\"d.txt\"]"}, {"d.txt", "data"}});
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FALSE(quiet->sent) << "files alone send nothing";
    EXPECT_EQ(quiet->generation, 2u);
    EXPECT_FALSE(bundle_of("quiet"));
}

// With an fxmanifest.lua and no resource.toml the folder goes through the conversion first. The
// server script holds things that standard Lua doesn't take as they are: a byte order mark in the
// chunk's text and a name in backquotes, which stands for its hash.
TEST_F(Build, AFivemFolderBuildsFromItsConversion) {
    std::string manifest =
        "fx_version 'cerulean'\nclient_script 'c.lua'\nserver_script 's.lua'\nfile 'config.json'\nexport 'Open'\n"
        "dependency 'es_extended'";
    // The TriggerServerEvent call sits behind `if false` and doesn't run, yet the log names it
    // below, so the report doesn't depend on the call being reached.
    auto built = build("shop", {{"fxmanifest.lua", manifest},
                                {"c.lua", "open()"},
                                {"config.json", "{}"},
                                {"s.lua", "\xEF\xBB\xBFlocal car <const> = `adder`\nprint(car)\n"
                                          "print(LoadResourceFile(GetCurrentResourceName(), 'config.json'))\n"
                                          "if false then TriggerServerEvent('x') end"}});
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(built->sent);
    auto bundle = bundle_of("shop");
    ASSERT_TRUE(bundle);
    // The directives stand in alphabetical order, not in the manifest's. The record names s.lua,
    // but the bundle compared below has no such file: server scripts stay on the server.
    std::string meta = R"({"meta":{"client_script":["c.lua"],"dependency":["es_extended"],"export":["Open"],)"
                       R"("file":["config.json"],"fx_version":["cerulean"],"server_script":["s.lua"]},)"
                       R"("exports":["Open"]})";
    Files files{{"c.lua", "open()"}, {"config.json", "{}"}, {".tavo-fivem-v1", meta}};
    EXPECT_EQ(*bundle, norv_net::proto::Bundle::make("shop", {"c.lua"}, files));
    // Lines without this prefix are dropped, so other output to the same sink can't upset the
    // comparison. Order counts: what the script prints comes before the notes on the conversion.
    std::vector<std::string> logged;
    for (const std::string& line : lines.all())
        if (line.starts_with("[shop]")) logged.push_back(line);
    // The hash is printed as a signed 32-bit number: 3078201489 is above 2147483647, so it appears
    // as 3078201489 - 4294967296 = -1216765807.
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "[shop] -1216765807",
                          "[shop] {}",
                          "[shop] it asks for the resource es_extended: exports between resources are not there yet",
                          "[shop] its server scripts use what tavo doesn't have: TriggerServerEvent"}));
}

// a.lua runs to its end and b.lua fails, so the build has real work to undo: a timer, a queued
// event and a car.
TEST_F(Build, AFailingServerScriptLeavesNothingBehind) {
    auto game = add_player(1, 0);
    locked([](norv_net::server::ServerState& s) { s.players.at(1).pos = norv_net::proto::Vec3{10, 20, 30}; });
    // Queued ahead of the build, to tell the removal of the build's own entries from a queue that
    // was simply emptied.
    ASSERT_TRUE(outgoing->push({resources::Outgoing::Emit{"before", {}}}));
    // The assert around spawn_car makes the last check mean something: had no car been spawned,
    // the error would come from a.lua instead of b.lua.
    auto built =
        build("race", {{"resource.toml", "client_scripts = [\"c.lua\"]\nserver_scripts = [\"a.lua\", \"b.lua\"]"},
                       {"c.lua", ""},
                       {"a.lua",
                        "set_timeout(0, function() emit('late') end) emit('early') "
                        "assert(spawn_car(1, 'ab', {handoff = true}))"},
                       {"b.lua", "error('broken', 0)"}});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "b.lua: broken");
    // The byte count has to fall back along with the entries. An event without arguments counts
    // for its name alone, here 6 bytes. It is read before take() fetches the entries.
    EXPECT_EQ(outgoing->bytes(), std::string("before").size());
    auto queued = outgoing->take();
    ASSERT_EQ(queued.size(), 1u) << "what the build queued went with it";
    EXPECT_EQ(std::get<resources::Outgoing::Emit>(queued[0].item).name, "before");
    EXPECT_FALSE(bundle_of("race"));
    EXPECT_TRUE(norv_net::server::objects(handle).empty()) << "the car its script spawned went with it";
}

TEST_F(Build, LinksInsideTheFolderWorkAndLinksOutOfItAreRefused) {
    std::ofstream(dir.path() / "admins.txt") << "secret";
    // `at` is `dir/r`, and a relative link is resolved from the folder it lies in: `real.txt`
    // stays inside, while `../admins.txt` is the file next to the resource.
    fs::path at = folder("r", {{"resource.toml", "files = [\"in.txt\"]"}, {"real.txt", "ok"}});
    fs::create_symlink("real.txt", at / "in.txt");
    EXPECT_TRUE(build_resource(at, "r", context));
    // Opening the file again truncates it, so the same folder gets a new manifest. It names a
    // client script as well, since files alone send nothing.
    std::ofstream(at / "resource.toml") << "client_scripts = [\"c.lua\"]\nfiles = [\"out.txt\"]";
    std::ofstream(at / "c.lua") << "";
    fs::create_symlink("../admins.txt", at / "out.txt");
    auto refused = build_resource(at, "r", context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "`out.txt`: outside the resource or not a file");
    // out.txt is still listed and still points outside, but the page's own message comes back, so
    // the page is checked before it.
    std::ofstream(at / "resource.toml") << "ui_page = \"index.html\"\nfiles = [\"out.txt\"]";
    fs::create_symlink("../admins.txt", at / "index.html");
    refused = build_resource(at, "r", context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "UI asset outside resource or not a file");
}

}  // namespace
}  // namespace tavo::registry
