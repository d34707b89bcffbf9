/*
 * Builds copies of the default resources against a test server and checks what each build leaves
 * behind. A resource directory is copied from the source tree into a temporary one and passed to
 * the registry with a shared build context. The result then shows in two places: the returned
 * object lists the commands, and the server state holds the bundle for clients, if there is one.
 * The second test replaces one data file between copy and build to see which contents stop the
 * start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "resources/powers.hpp"
#include "resources/registry/build.hpp"
#include "server/server_fixture.hpp"
#include "server/state/server_state.hpp"
#include "temp_dir.hpp"

// Each default resource as the program builds it: its manifest read, its
// files and page checked and bundled within the limit, its server scripts
// run with the server API, its commands registered.
namespace tavo::bundled {
namespace {

namespace fs = std::filesystem;

// The tests read the real resource directories, so adding or renaming a command there also needs a
// change in the table below.
const fs::path kResources = fs::path(TAVO_SOURCE_DIR) / "data/default-resources";

// GoogleTest makes a new fixture for each test, but the cases inside one test share its directory,
// context and server state. Member order matters: context is initialised from parts, so parts must
// be declared first.
class DefaultBuild : public norv_net::test_support::ServerFixture {
protected:
    TempDir dir;
    // The callback given to Weather returns 1 on each call, which keeps the real time out of these
    // builds.
    resources::ServerParts parts{handle, std::make_shared<norv_net::server::AdminSet>(),
                                 std::make_shared<weather::Weather>([] { return std::uint64_t{1}; }),
                                 std::make_shared<resources::OutgoingQueue>(),
                                 std::make_shared<resources::CommandRegistry>()};
    registry::BuildContext context{parts, lines.sink(), std::make_shared<registry::Generations>(), std::nullopt, {}};

    // The remaining context fields must be set before the first build_resource call. The context
    // keeps only a pointer to clock, so clock has to outlive its use.
    DefaultBuild() {
        context.clock = &clock;
        context.families.voice = resources::voice_functions(handle);
        context.families.moderation =
            resources::moderation_functions(parts, std::make_shared<const resources::CommandCaller>());
        context.families.chat = resources::chat_functions(AdminTag{});
    }

    // Looks the bundle up inside locked and returns a copy, so the caller can inspect it after the
    // callback has ended. An unknown name gives nullopt, which the test reads as a resource
    // without a client part.
    std::optional<norv_net::proto::Bundle> bundle_of(const std::string& name) {
        return locked([&](norv_net::server::ServerState& s) -> std::optional<norv_net::proto::Bundle> {
            auto it = s.bundles.find(name);
            if (it == s.bundles.end()) return std::nullopt;
            return *it->second;
        });
    }
};

TEST_F(DefaultBuild, EachDefaultResourceBuildsWithItsCommandsAndItsPage) {
    struct Case {
        std::string name;
        std::vector<std::string> commands;  // sorted
        // Compared only when a bundle exists, so rows with client false keep this false too.
        bool page;
        bool client;
    };
    const Case cases[] = {
        {"chat", {"l", "me", "msg", "near", "players", "r", "say", "tag", "w", "whisper", "zone"}, true, true},
        {"voice", {"voicerange"}, true, true},
        {"peds", {}, true, true},
        {"car", {"car", "dv"}, false, false},
        {"car-tools", {"fix", "flip"}, false, true},
        {"moderation",
         {"acceptbring", "announce", "ban", "bans", "bring", "goto", "kick", "move", "unban", "whitelist"},
         false,
         true},
        {"crash", {}, false, false},
        {"bug", {"bug", "bugs"}, false, false},
        {"flight", {}, false, false},
        {"stats", {}, false, false},
        {"world", {"time", "weather"}, false, false},
        {"weapons", {"weapon"}, false, true},
        {"god", {"god"}, false, true},
        {"traffic", {}, false, false},
        {"save", {}, false, true},
        {"waypoint", {}, false, true},
        {"playerblips", {}, false, true},
        {"roster", {}, true, true},
        {"race", {"race"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Building from a copy keeps the source tree out of the test. The copy creates the target
        // directory itself.
        fs::copy(kResources / c.name, dir.path() / c.name, fs::copy_options::recursive);
        auto built = registry::build_resource(dir.path() / c.name, c.name, context);
        ASSERT_TRUE(built) << built.error();
        std::vector<std::string> names;
        for (const auto& info : built->host.commands())
            names.push_back(info.name);
        // The comparison includes the order, so the host must list its commands sorted, as the
        // table does.
        EXPECT_EQ(names, c.commands);
        auto bundle = bundle_of(c.name);
        ASSERT_EQ(bundle.has_value(), c.client);
        if (bundle) EXPECT_EQ(bundle->files.contains(".tavo-nui-v1"), c.page);
    }
}

// The host edits weapons.txt: a fault in it stops the start instead of giving
// something the games were never seen to handle.
TEST_F(DefaultBuild, WeaponsStartOnlyFromAListOfConfirmedItems) {
    struct Case {
        std::string list;
        std::string error;  // empty: it starts
    } cases[] = {
        {"pistol 362c337e\n", ""},
        {"[melee]  \r\nbat 29E48687\r\n\r\n# comment\r\n", ""},
        {"[pistols]\r\nrifle 13a8dc79\r\n", "Invalid equipment entry"},
        {"[melee]\r\nbat 29e48687\r\nbat 29e48687\r\n", "Invalid equipment entry"},
        {"[melee]\r\nmelee 29e48687\r\n", "Invalid equipment entry"},
        {"[melee]\r\nBat 29e48687\r\n", "Invalid equipment entry"},
        {"[swords]\r\n", "Unknown equipment kind"},
        {"# nothing\r\n\r\n", "Empty equipment list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // Without overwrite options, fs::copy fails on files that already exist, so the previous
        // case's copy must go first. On the first pass nothing is there, which remove_all accepts.
        fs::remove_all(dir.path() / "weapons");
        fs::copy(kResources / "weapons", dir.path() / "weapons", fs::copy_options::recursive);
        // Has to follow the copy, which brings the default weapons.txt along.
        write_text(dir.path() / "weapons/weapons.txt", c.list);
        auto built = registry::build_resource(dir.path() / "weapons", "weapons", context);
        if (c.error.empty()) {
            EXPECT_TRUE(built) << built.error();
        } else {
            ASSERT_FALSE(built);
            // Matches a part of the message, leaving room for other text around it.
            EXPECT_NE(built.error().find(c.error), std::string::npos) << built.error();
        }
    }
}

}  // namespace
}  // namespace tavo::bundled
