/*
 * Drives the installed default resources through the resources thread and checks what reaches each
 * player's queue and the log. A test seats its players, names the admins and calls `start`, then
 * sends commands, game events or console lines and reads the outcome with `got` and `new_lines`.
 * Both reads use up what they look at, so the order of the checks matters. `forget` throws away
 * what starting or restarting sent, which would otherwise mix with the answers. Timed work runs
 * when a test calls `advance`, which moves the scripts' clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bundled/scenario_fixture.hpp"
#include "console/command_table.hpp"
#include "console/commands.hpp"
#include "temp_dir.hpp"

// The default resources together in the resources thread, as a host's server
// runs them: commands through the thread's registry and its admin test, the
// console, timers stepping work, and what one resource queues for another.
namespace tavo::bundled {
namespace {

using namespace std::chrono_literals;
using testing::Got;
using testing::JsonValue;
using testing::Lines;

namespace fs = std::filesystem;

class DefaultScenarios : public testing::Scenario {};

// The names in a `chat:suggestions` list.
std::set<std::string> suggested(const std::vector<std::vector<JsonValue>>& lists) {
    // Merges the names of several lists. A list with no arguments, or whose first argument is no
    // array, adds nothing, so the result is empty when no suggestions were sent.
    std::set<std::string> names;
    for (const auto& args : lists)
        if (const auto* list = args.empty() ? nullptr : std::get_if<JsonValue::Array>(&args[0].value))
            for (const JsonValue& entry : *list)
                names.insert(testing::field(entry, "name"));
    return names;
}

TEST_F(DefaultScenarios, RestrictedCommandsAreRefusedBeforeAnyScriptHearsThem) {
    seat(1, "Ann");
    seat(2, "Bob");
    start();
    // Copied under the lock before the commands run, to show at the end that the refused `time`
    // and `weather` changed nothing.
    const norv_net::proto::World world = locked([](norv_net::server::ServerState& s) { return s.world; });
    forget();
    const std::string lines[] = {"say hello",  "tag off",  "zone 5",   "god",          "announce hello", "kick #2",
                                 "ban #2",     "bans",     "unban 1",  "whitelist on", "goto #2",        "bring #2",
                                 "move #2 @s", "time 9:00", "weather rain", "bugs"};
    std::set<std::string> tried;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // The refusal names only the command, not its arguments: "kick #2" gives "/kick: only an
        // admin may".
        const std::string word = line.substr(0, line.find(' '));
        tried.insert(word);
        command(1, "/" + line);
        Got ann = got(1);
        EXPECT_EQ(ann.notices, Lines{"/" + word + ": only an admin may"});
        EXPECT_TRUE(ann.events.empty());
        EXPECT_TRUE(got(2).empty());
        // The empty text is found in every line, so this fails on any new log line at all.
        EXPECT_EQ(new_lines(""), Lines{}) << "no script ran";
    }
    // Comparing with the thread's own registry works both ways: a restricted command missing from
    // `lines` fails the test, and so does a listed one that is no longer restricted. Add new
    // restricted commands to `lines`.
    std::set<std::string> restricted;
    for (const auto& entry : thread->commands())
        if (entry.info.restricted) restricted.insert(entry.info.name);
    EXPECT_EQ(tried, restricted) << "every restricted command of the default resources";
    // `kick #2` and `ban #2` were among the lines, so Bob's connection must still be open.
    EXPECT_FALSE(games.at(2).connection->close_info());
    EXPECT_EQ(locked([](norv_net::server::ServerState& s) { return s.world; }), world);
}

TEST_F(DefaultScenarios, SayIsTheServersVoiceFromTheConsoleAndAnAdmin) {
    seat(1, "Ann");
    seat(2, "Bob");
    make_admin(2);
    start();
    forget();
    command(1, "/say I am the server");
    EXPECT_EQ(got(1).notices, Lines{"/say: only an admin may"});
    EXPECT_TRUE(got(2).empty());

    EXPECT_EQ(console("say hello  all "), "");
    // The text keeps its two inner spaces and loses only the one at the end.
    EXPECT_EQ(new_lines("[chat] "), Lines{"[chat] server: hello  all"});
    for (std::uint32_t n : {1u, 2u}) {
        auto lines = got(n).named("chat:add");
        ASSERT_EQ(lines.size(), 1u) << n;
        EXPECT_EQ(testing::field(lines[0][0], "kind"), "server");
        EXPECT_EQ(testing::field(lines[0][0], "author"), "server");
        EXPECT_EQ(testing::field(lines[0][0], "text"), "hello  all");
    }
    // An admin's /say goes out under the server's name too: the log line says "server", not Bob.
    command(2, "/say from Bob");
    EXPECT_EQ(got(1).chat(), Lines{"from Bob"});
    EXPECT_EQ(new_lines("[chat] "), Lines{"[chat] server: from Bob"});
}

TEST_F(DefaultScenarios, AConsoleAdminAddShowsTheTagAndTheCommandsWithinTwoSeconds) {
    seat(1, "Ann");
    seat(2, "Bob");
    start();
    TempDir settings;
    console::ConsoleContext context{settings.path() / "server.toml", settings.path() / "admins.txt", *admins, *weather,
                                    {}};
    // `admin add` belongs to the run loop's command table rather than to a script, so it is run
    // here directly and not through `console`, which hands its line to the thread.
    console::CommandTable table;
    console::add_server_commands(table, handle, context);
    // Lets the resources send their first lists, so that the check below shows Bob without `say`
    // before he becomes an admin.
    advance(2000ms);
    Got before = got(2);
    EXPECT_FALSE(suggested(before.named("chat:suggestions")).contains("say"));
    forget();

    auto reply = table.run("admin add #2");
    ASSERT_TRUE(reply);
    // rfind from position 0 can match only at the start, so this tests the beginning of the reply
    // and leaves the rest free.
    EXPECT_EQ(reply->text.rfind("Bob is an admin", 0), 0u) << reply->text;
    advance(2000ms);
    Got bob = got(2);
    EXPECT_EQ(bob.notices, Lines{"you are an admin of this server now"});
    std::set<std::string> names = suggested(bob.named("chat:suggestions"));
    for (const char* name : {"say", "kick", "time", "bugs"})
        EXPECT_TRUE(names.contains(name)) << name;
    auto tags = got(1).named("chat:tags");
    ASSERT_EQ(tags.size(), 1u) << "everyone hears of the new tag once";
    const auto& list = std::get<JsonValue::Array>(tags[0][0].value);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(testing::field(list[0], "name"), "Bob");
    EXPECT_EQ(testing::field(list[0], "text"), "[Admin]");
    EXPECT_TRUE(suggested(got(1).named("chat:suggestions")).empty()) << "Ann's commands did not change";
}

TEST_F(DefaultScenarios, AGroupMoveIsSteppedSixteenPlayersEveryHalfSecond) {
    seat(1, "Ann");
    make_admin(1);
    // Ids 2 to 21 make 20 players to move, more than one step of 16 can take. Ann, who is both the
    // admin and the target, is not among the 20 sent.
    for (std::uint32_t n = 2; n <= 21; ++n)
        seat(n, "p" + std::to_string(n));
    start();
    forget();
    command(1, "/move @a @s");
    EXPECT_EQ(got(1).notices, Lines{"Group move queued; arrival is not confirmed."});

    std::vector<std::size_t> per_pass;
    std::vector<std::set<std::string>> orders;
    for (int pass = 0; pass < 4; ++pass) {
        advance(500ms);
        std::set<std::string> sent;
        // Reading each queue in every pass empties it, so a move is counted in the pass that sent
        // it and not again later.
        for (std::uint32_t n = 2; n <= 21; ++n)
            for (const auto& args : got(n).named("moderation:move")) {
                ASSERT_EQ(args.size(), 5u);
                EXPECT_EQ(args[0], JsonValue("summon_group"));
                EXPECT_EQ(args[3], JsonValue(std::uint64_t{1})) << "to the admin";
                // The text starts with the order's number, up to the first space. The set holds
                // distinct numbers, so two players given the same number would make the pass come
                // out short.
                const std::string& text = std::get<std::string>(args[1].value);
                sent.insert(text.substr(0, text.find(' ')));
            }
        per_pass.push_back(sent.size());
        orders.push_back(sent);
        Lines told = got(1).notices;
        // The summary comes in the same pass as the last moves: pass 1 sends orders 0 to 15, pass
        // 2 sends 16 to 19 and reports 20.
        if (pass == 2)
            EXPECT_EQ(told, Lines{"Move requests sent: 20; not sent: 0. Arrival is not confirmed."});
        else
            EXPECT_EQ(told, Lines{}) << pass;
    }
    // The passes end 0.5, 1, 1.5 and 2 seconds after the command. The first sends nothing, and the
    // last shows that the work has stopped.
    EXPECT_EQ(per_pass, (std::vector<std::size_t>{0, 16, 4, 0})) << "from a second after the start";
    EXPECT_TRUE(orders[1].contains("0") && orders[1].contains("15") && orders[2].contains("19"));
}

TEST_F(DefaultScenarios, CarToolsFollowTheAccessTheHostWrites) {
    seat(1, "Ann");
    seat(2, "Bob");
    make_admin(2);
    start();
    // Read once, before any edit: each case starts from this text, because after the first write
    // the file no longer holds the line to replace.
    const std::string source = read_text(folder / "car-tools/server.luau");
    const std::string line = "local ACCESS = \"admin\"";
    ASSERT_NE(source.find(line), std::string::npos);
    struct Case {
        std::string access;
        bool ann, bob;     // whether /fix reaches their game
        // "Admin" with a capital is not the value "admin": it shuts out even Bob, who is an admin,
        // just as "off" does.
        std::string page;  // the page's answer; empty: none
    } cases[] = {{"all", true, true, "all"}, {"off", false, false, ""}, {"Admin", false, false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        std::string edited = source;
        edited.replace(edited.find(line), line.size(), "local ACCESS = \"" + c.access + "\"");
        write_text(folder / "car-tools/server.luau", edited);
        // The restart makes the edited script take effect, and its reply shows that the script
        // still loads.
        EXPECT_EQ(console("restart car-tools"), "car-tools 1.0 restarted: 1 server, 1 client scripts");
        forget();
        for (std::uint32_t n : {1u, 2u}) {
            command(n, "/fix");
            Got game = got(n);
            if (n == 1 ? c.ann : c.bob)
                EXPECT_EQ(game.named("car-tools:use"), (std::vector<std::vector<JsonValue>>{{JsonValue("fix")}})) << n;
            else
                EXPECT_EQ(game.chat(), Lines{"You can't use car tools here."}) << n;
            event(n, "car-tools:page", {});
            auto page = got(n).named("car-tools:page");
            if (c.page.empty())
                EXPECT_TRUE(page.empty()) << n;
            else
                EXPECT_EQ(page, (std::vector<std::vector<JsonValue>>{{JsonValue(c.page)}})) << n;
        }
    }
}

TEST_F(DefaultScenarios, BugsAndTimeAnswerAnAdminAndTheConsole) {
    seat(1, "Ann");
    seat(2, "Bob");
    make_admin(2);
    start();
    forget();
    command(1, "/bug the car sank");
    EXPECT_EQ(got(1).notices, Lines{"bug report #1 saved, thank you"});
    EXPECT_EQ(console("bugs"), "");
    // Two lines, because nothing has read the log since `forget`: the first comes from Ann's /bug,
    // the second from the console's `bugs`. The next look finds only the line that /BUGS adds.
    EXPECT_EQ(new_lines("[bug] "), (Lines{"[bug] bug #1 from #1: the car sank", "[bug] #1 [new] the car sank"}));
    command(2, "/BUGS");
    EXPECT_EQ(new_lines("[bug] "), Lines{"[bug] #1 [new] the car sank"});
    EXPECT_TRUE(got(2).empty()) << "the reports go to the log only";

    command(2, "/time 21:30");
    // The server state here starts with the clock stopped.
    EXPECT_EQ(got(2).notices, Lines{"It's 21:30, and the clock is stopped now."});
    Got ann = got(1);
    ASSERT_EQ(ann.worlds.size(), 1u) << "every game hears of the new time";
    EXPECT_EQ(ann.worlds[0].hour, 21);
    EXPECT_EQ(ann.worlds[0].minute, 30);
    EXPECT_EQ(new_lines("[world] "), Lines{"[world] time #2: 21:30, and the clock is stopped"});
}

TEST_F(DefaultScenarios, GiveWeaponReachesTheWeaponsResourceThroughTheQueue) {
    // The extra resource must be in the folder before `start`, which starts what it finds there.
    // Its command is open to all, so a refusal further down can't come from the command itself.
    fs::create_directories(folder / "kit");
    write_text(folder / "kit/resource.toml", "version = \"1\"\nserver_scripts = [\"server.luau\"]\n");
    write_text(folder / "kit/server.luau",
               "register_command('kit', function(src, args) give_weapon(src, args[1] or '') end)\n");
    seat(1, "Ann");
    seat(2, "Bob");
    make_admin(2);
    start();
    forget();
    command(2, "/kit bat");
    EXPECT_EQ(got(2).named("weapons:apply"), (std::vector<std::vector<JsonValue>>{{JsonValue("29e48687")}}));
    command(1, "/kit bat");
    EXPECT_EQ(got(1).chat(), Lines{"Equipment is restricted here."}) << "the weapons resource's own access";
    command(2, "/kit crowbar");
    // No time has passed since the bat, so the second request is dropped without a notice or a
    // chat line.
    EXPECT_TRUE(got(2).empty()) << "3 s after the last";
    advance(3000ms);
    command(2, "/kit kni");
    EXPECT_EQ(got(2).named("weapons:apply"), (std::vector<std::vector<JsonValue>>{{JsonValue("6b992eee")}}));

    // Only a script raises it: from a game it reaches nothing.
    advance(3000ms);
    // Bob is an admin and the 3 seconds are over, so neither the access test nor the wait explains
    // the silence: the event itself is not accepted from a game.
    event(2, "weapons:script", {JsonValue(std::uint64_t{2}), JsonValue("bat")});
    EXPECT_TRUE(got(2).empty());
    EXPECT_EQ(new_lines("weapons:script"),
              Lines{"#2 sent event `weapons:script`, which no resource listens for: dropped"});
}

}  // namespace
}  // namespace tavo::bundled
