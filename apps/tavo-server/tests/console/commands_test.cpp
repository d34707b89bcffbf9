/*
 * Runs console lines against a test server and compares the replies with the server's state, the
 * admins file and the messages queued for players. Each line gets a fresh command table, so
 * whatever lasts from one line to the next lives in the server handle, the admin set, the weather
 * object and the temporary folder. Players have to join before a line can name them. The clock is
 * moved by hand, which lets weather blends and cycles run out without waiting.
 */
#include "console/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "config/side_files.hpp"
#include "config/world_text.hpp"
#include "server/access.hpp"
#include "server/server_fixture.hpp"
#include "server/world.hpp"
#include "temp_dir.hpp"
#include "weather/hash.hpp"

namespace tavo {
namespace {

using norv_net::proto::NetObject;
using norv_net::proto::PedOrVehicle;
using norv_net::proto::ServerMsg;
using norv_net::proto::World;
namespace server = norv_net::server;

// 8 + 56 = 64 characters. Listings show a key's first eight, here 0a1b2c3d, while the admins file
// holds all of them.
const std::string kAnnKey = "0a1b2c3d" + std::string(56, 'e');
// A guest key: its owner can be listed, as guest:9f, but is refused as an admin.
const std::string kBobKey = "guest:9f01";

class ConsoleCommands : public norv_net::test_support::ServerFixture {
protected:
    TempDir dir;
    server::AdminSet admins;
    weather::Weather weather;
    // Must stay below dir, admins and weather: members are initialised in the order of their
    // declaration, and this one is built from all three.
    console::ConsoleContext context{dir.path() / "server.toml", dir.path() / "admins.txt", admins, weather, {}};
    // Kept by player number so that a test can look at what was queued for one player.
    std::map<std::uint32_t, norv_net::test_support::FakeGame> games;

    // Adds a player through the fixture and then gives it the wanted identity, all under one lock.
    // The number must not be in use yet.
    void join(std::uint32_t number, std::string name, std::string key,
              std::optional<norv_net::fluxer::Account> account = std::nullopt) {
        games[number] = add_player(number, 0);
        with_lock(handle, [&](server::ServerState& s) {
            auto& p = s.players.at(number);
            // The entry under the old key has to go before set_key, while the player still knows
            // that key. Otherwise the old key would go on leading to this number.
            s.numbers.erase(p.info().key);
            set_name(p, std::move(name));
            set_key(p, std::move(key));
            p.account = std::move(account);
            s.numbers[p.info().key] = number;
        });
    }

    void two_players() {
        join(1, "Ann", kAnnKey);
        join(4, "Bob", kBobKey);
    }

    void two_objects() {
        with_lock(handle, [](server::ServerState& s) {
            NetObject car;
            car.id = 2;
            car.kind = PedOrVehicle::Vehicle;
            car.model = 0x1a2bULL;
            car.owner = 1;
            // Chosen for output with one decimal: negative zero keeps its sign, 12.34 becomes 12.3
            // and -7.06 becomes -7.1. The other object adds 1e6, which must print without an
            // exponent, and -0.04, which prints as -0.0.
            car.pos = {-0.0f, 12.34f, -7.06f};
            NetObject ped;
            ped.id = 9;
            ped.kind = PedOrVehicle::Ped;
            // The largest 64-bit value, so a model cut to 32 bits on its way to the listing would
            // show.
            ped.model = 0xffffffffffffffffULL;
            ped.owner = 4;
            ped.pos = {1e6f, -0.04f, 3.0f};
            s.objects[car.id] = car;
            s.objects[ped.id] = ped;
        });
    }

    // Gives nullopt if no command took the line, which is different from a command that replied
    // with empty text.
    std::optional<std::string> run(std::string_view line) {
        console::CommandTable table;
        console::add_server_commands(table, handle, context);
        auto reply = table.run(line);
        if (!reply) return std::nullopt;
        // Checked for whatever line a test runs: a reply from these commands must ask for the time
        // to be shown with it.
        EXPECT_TRUE(reply->with_time) << line;
        return reply->text;
    }
    std::string reply(std::string_view line) {
        auto r = run(line);
        EXPECT_TRUE(r.has_value()) << line;
        // A missing reply is recorded as a failure above, and the test goes on with a text that no
        // command gives.
        return r.value_or("(none)");
    }
    World world() { return server::world::world_now(handle); }
    // The reply is the world status line after the change.
    void expect_status(std::string_view line) {
        // The line must run before the world is read. C++ does not fix the order in which
        // arguments are evaluated, so both calls inside the comparison could read the world too
        // early.
        std::string r = reply(line);
        EXPECT_EQ(r, console::world_status(world())) << line;
    }
    std::string path() const { return context.admins_path.string(); }
};

TEST_F(ConsoleCommands, WordsAreExactAndTheLineSplitsAtItsFirstSpace) {
    two_players();
    // Expected for "players --JSON" and "players x" as well: an argument other than the exact
    // --json is ignored and gives the plain listing.
    std::string listing = "2 players: #1 Ann (0a1b2c3d), #4 Bob (guest:9f)";
    struct Case {
        // 4294967296 is one more than 32 bits can hold. It is answered like an unknown id, with
        // the text quoted as typed, instead of wrapping round to 0.
        const char* line;
        // Words are case-sensitive and a tab does not end them, so "HELP" and "time\t12:00" find
        // no command. The help text names resources and restart, but add_server_commands does not
        // register them, so they find none here either.
        std::optional<std::string> reply;
    } cases[] = {
        {"", ""},
        {" \t ", ""},
        {"HELP", std::nullopt},
        {"Players", std::nullopt},
        {"time\t12:00", std::nullopt},
        {"resources", std::nullopt},
        {"restart things", std::nullopt},
        {"players --JSON", listing},
        {"players x", listing},
        {"  players  ", listing},
        {"rules  reload", "rules | rules reload"},
        {"rules", "welcome: off; name_filter: off (0 words)"},
        {"ambient maybe", "ambient on|off"},
        {"ambient", "ambient on|off"},
        {"traffic 1.5", "traffic: expected a number from 0 to 1"},
        {"traffic nan", "traffic: expected a number from 0 to 1"},
        {"people inf", "people: expected a number from 0 to 1"},
        {"traffic", "traffic: expected a number from 0 to 1"},
        {"remove 4294967296", "no object `4294967296`"},
        {"remove 7x", "no object `7x`"},
        {"remove +", "no object `+`"},
        {"remove", "no object ``"},
        {"time 25:00", "`25:00` is no time of day"},
        {"weather 0xZZ", "0xZZ: invalid digit found in string"},
        {"introducing", "this server doesn't introduce (--introduce)"},
        {"admin promote", "admin | admin add <#id|name|fluxer:id> | admin remove <#id|name|key|fluxer:id>"},
        {"help",
         "check | rules [reload] | who [home|private|everyone] | invite | world | time HH:MM | weather [instant] "
         "<name|hex|none> | weather cycle | ambient on|off | traffic <0..1> | people <0..1> | players | objects | "
         "remove <id> | admin [add|remove <player>] | resources | start <name> | stop <name> | restart <name> | "
         "refresh | <a resource's command>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.reply);
    }
}

TEST_F(ConsoleCommands, ListingsByteForByte) {
    // The empty listings keep their punctuation: the players line ends in a colon and a space, the
    // objects line in a line feed.
    EXPECT_EQ(reply("players"), "0 players: ");
    EXPECT_EQ(reply("players --json"), R"({"players":[],"tavo_status":1})");
    EXPECT_EQ(reply("objects"), "0 objects\n");
    two_players();
    two_objects();
    EXPECT_EQ(reply("players"), "2 players: #1 Ann (0a1b2c3d), #4 Bob (guest:9f)");
    // Keys are cut to eight characters here too, so a reader of the JSON gets no full key.
    EXPECT_EQ(reply("players --json"),
              R"({"players":[{"id":1,"key":"0a1b2c3d","name":"Ann"},{"id":4,"key":"guest:9f","name":"Bob"}],)"
              R"("tavo_status":1})");
    // With objects present, line feeds stand between the lines and none follows the last.
    EXPECT_EQ(reply("objects"),
              "2 objects\n"
              "2 Vehicle 1a2b owner #1 at (-0.0, 12.3, -7.1)\n"
              "9 Ped ffffffffffffffff owner #4 at (1000000.0, -0.0, 3.0)");
}

TEST_F(ConsoleCommands, RemoveTakesAnObjectAndLogsIt) {
    two_players();
    two_objects();
    // The plus sign is accepted, and both the reply and the log show the number as read, not as
    // typed.
    EXPECT_EQ(reply("remove +9"), "object 9 removed");
    EXPECT_EQ(reply("remove 9"), "no object `9`");
    // Ten characters are just "1 objects\n", so the object that is left is not compared.
    EXPECT_EQ(reply("objects").substr(0, 10), "1 objects\n");
    // The second, refused removal adds nothing to the log.
    EXPECT_EQ(lines.all(), std::vector<std::string>{"object 9 removed"});
}

TEST_F(ConsoleCommands, WorldSettersReplyWithTheWorldAfterTheChange) {
    // The player joins before the changes so that there is a queue for the world messages to land
    // in.
    auto game = add_player(1, 0);
    expect_status("world");
    std::string after_time = reply("time 07:05");
    World w = world();
    EXPECT_EQ(w.hour, 7);
    EXPECT_EQ(w.minute, 5);
    EXPECT_EQ(after_time, console::world_status(w));
    expect_status("ambient on");
    EXPECT_TRUE(world().ambient);
    expect_status("traffic 0");
    EXPECT_EQ(world().traffic, 0.0);
    expect_status("people 1");
    EXPECT_EQ(world().people, 1.0);
    // Four messages for four changes: time, ambient, traffic and people. The plain "world" at the
    // start sends none.
    EXPECT_EQ(tags(queued(game)), (std::vector<std::string>{"world", "world", "world", "world"}));
}

TEST_F(ConsoleCommands, WeatherBlendsQueuesAndGoesInstantly) {
    const std::uint32_t sunny = weather::hash_of("sunny"), rain = weather::hash_of("rain"),
                        fog = weather::hash_of("fog");
    EXPECT_EQ(reply("weather"), "weather cycle off");
    expect_status("weather instant sunny");
    EXPECT_EQ(world().weather, sunny);
    // A change with "instant" still sets a segment, but one that takes no time.
    EXPECT_EQ(world().weather_segment->duration_ms, 0u);

    expect_status("weather rain");
    // Copied out, because world() returns a temporary and the revision is needed again further
    // down.
    auto blend = *world().weather_segment;
    EXPECT_EQ(blend.from, sunny);
    EXPECT_EQ(blend.to, rain);
    EXPECT_EQ(blend.duration_ms, 30000u);

    // Another weather while rain blends in waits; the status still shows rain.
    std::string status = console::world_status(world());
    // Eight hex digits and the terminating zero.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", fog);
    // The reply joins the unchanged status and a note. Fog must not show in the world yet, so rain
    // is checked again right after.
    EXPECT_EQ(reply("weather fog"), status + "; " + hex + " queued after current blend");
    EXPECT_EQ(world().weather, rain);
    expect_status("weather instant fog");
    EXPECT_EQ(world().weather, fog);
    EXPECT_EQ(world().weather_segment->from, fog);
    // Just one more than the blend's revision: putting fog in the queue did not use one up.
    EXPECT_EQ(world().weather_segment->revision, blend.revision + 1);

    expect_status("weather none");
    EXPECT_EQ(world().weather, 0u);
    EXPECT_NE(reply("weather none").find("weather each game's own"), std::string::npos);

    // "instant" alone, and "Cycle", are weather names.
    reply("weather instant");
    EXPECT_EQ(world().weather, weather::hash_of("instant"));
    expect_status("weather Cycle");
    // The capital letter makes it a name and not the cycle command. Names are hashed in small
    // letters, hence the hash of "cycle".
    EXPECT_EQ(world().weather, weather::hash_of("cycle"));
    EXPECT_EQ(reply("weather"), "weather cycle off");
}

TEST_F(ConsoleCommands, AQueuedWeatherStartsAtTheFirstStepAfterTheBlend) {
    reply("weather instant sunny");
    reply("weather rain");
    reply("weather fog");
    // 20 of the blend's 30 seconds, so this step has to leave fog waiting. The 11 seconds further
    // on make 31 and let it start.
    clock.advance(std::chrono::seconds(20));
    EXPECT_EQ(weather.step_cycle(handle), std::nullopt);
    EXPECT_EQ(world().weather, weather::hash_of("rain"));
    clock.advance(std::chrono::seconds(11));
    EXPECT_EQ(weather.step_cycle(handle), std::nullopt);  // the cycle is off
    EXPECT_EQ(world().weather, weather::hash_of("fog"));
    // The queued weather gets a full blend of its own, starting from rain, and does not appear at
    // once.
    EXPECT_EQ(world().weather_segment->from, weather::hash_of("rain"));
    EXPECT_EQ(world().weather_segment->duration_ms, 30000u);
}

TEST_F(ConsoleCommands, WeatherCycleStartsAtOnceAndIsDescribed) {
    std::string r = reply("weather cycle");
    std::string status = console::world_status(world());
    ASSERT_TRUE(r.starts_with(status + "; weather cycle: ")) << r;
    std::string described = reply("weather");
    // The clock has not moved between the two lines, so the minutes left in both descriptions
    // agree and the texts can be compared whole.
    EXPECT_EQ(r, status + "; " + described);
    EXPECT_TRUE(described.ends_with(" more min"));
    // No step is taken in these 21 minutes, so the current weather has outlasted its time. The
    // minutes left must read 0 and not go below it.
    clock.advance(std::chrono::minutes(21));
    EXPECT_TRUE(reply("weather").ends_with(" for 0 more min"));
    // Choosing a weather by name also ends the cycle.
    reply("weather sunny");
    EXPECT_EQ(reply("weather"), "weather cycle off");
}

TEST_F(ConsoleCommands, AdminAddAndRemoveAPlayerByKey) {
    two_players();
    EXPECT_EQ(reply("admin"), "0 admins, 0 of them Fluxer accounts (" + path() + "); in now: none");
    // Bob has a guest key, which is refused before anything is saved.
    EXPECT_EQ(reply("admin add #4"), "Ask this player to update tavo before granting admin.");
    EXPECT_EQ(reply("admin add Carl"), "no player `Carl` in (`players` lists them)");
    // A change of rights ends the life an admin move was checked against.
    auto alive_since = [&] {
        return with_lock(handle, [](server::ServerState& s) { return s.players.at(1).alive_since; });
    };
    // Marks the player as alive again, so that the next change of rights can be seen to clear the
    // mark.
    auto live = [&] { with_lock(handle, [&](server::ServerState& s) { s.players.at(1).alive_since = clock.now(); }); };
    live();
    // Names match in any letter case, and the reply uses the name as the player wrote it.
    EXPECT_EQ(reply("admin add aNN"), "Ann is an admin (saved in " + path() + ")");
    EXPECT_FALSE(alive_since());
    live();
    // The file and the set in memory must agree after a change, and both hold the full key.
    EXPECT_EQ(config::read_admins(context.admins_path), std::set<std::string>{kAnnKey});
    EXPECT_EQ(admins.entries, std::set<std::string>{kAnnKey});
    auto told = queued(games[1]);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(std::get<ServerMsg::Notice>(told[0].value).text, "you are an admin of this server now");
    EXPECT_EQ(reply("admins add 1"), "Ann is an admin already");
    EXPECT_EQ(reply("admin list"), "1 admins, 0 of them Fluxer accounts (" + path() + "); in now: #1 Ann");

    EXPECT_EQ(reply("admin remove Carl"), "`Carl` is no admin");
    std::string capitals = kAnnKey;
    // The cast to unsigned char is needed because toupper is undefined for negative values. The
    // key must be found in capitals although it is stored in small letters.
    for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The repeated add, the listing and the failed removal changed no rights, so the mark set by
    // live() is still there.
    EXPECT_TRUE(alive_since());
    EXPECT_EQ(reply("admin remove " + capitals), "`" + capitals + "` is no admin now");
    EXPECT_FALSE(alive_since());
    EXPECT_TRUE(admins.entries.empty());
    EXPECT_TRUE(config::read_admins(context.admins_path).empty());
}

TEST_F(ConsoleCommands, AdminByFluxerAccount) {
    // The id has a leading space on purpose: it must still match the entry 0042.
    join(2, "Cat", "c" + std::string(63, '1'), norv_net::fluxer::Account{" 0042", "cat_f", std::nullopt, std::nullopt});
    EXPECT_EQ(reply("admin add fluxer:"), "a Fluxer account is fluxer:<id>, the id in digits");
    EXPECT_EQ(reply("admin add fluxer:12a"), "a Fluxer account is fluxer:<id>, the id in digits");
    // The prefix is taken in any letter case and the space is dropped, but the zeros stay: the id
    // is text, and 0042 is not 42.
    EXPECT_EQ(reply("admin add FLUXER: 0042"), "fluxer:0042 is an admin wherever they sign in, on this server while "
                                               "it requires Fluxer (saved in " + path() + ")");
    EXPECT_EQ(reply("admin add FLUXER: 0042"), "fluxer:0042 is an admin already");
    EXPECT_EQ(reply("admin add #2"), "Cat is an admin already");
    EXPECT_EQ(reply("admin"), "1 admins, 1 of them Fluxer accounts (" + path() + "); in now: #2 Cat");
    reply("admin remove fluxer:0042");
    // For a player who is signed in, the account is saved and not the key.
    EXPECT_EQ(reply("admin add #2"), "Cat is an admin by their Fluxer account (saved in " + path() + ")");
    // The name and account name follow the entry as a comment after the #.
    EXPECT_NE(read_text(context.admins_path).find("fluxer:0042  # Cat (Fluxer cat_f)\n"),
              std::string::npos);
    // An admin by key and by account loses both at once.
    admins.entries.insert("c" + std::string(63, '1'));
    // The key was put straight into the set, because "admin add" would have answered that Cat is
    // an admin already.
    EXPECT_EQ(reply("admin remove 2"), "`2` is no admin now");
    EXPECT_TRUE(admins.entries.empty());
}

TEST_F(ConsoleCommands, FindPlayerPrefersTheNumberAndRefusesASharedName) {
    join(3, "Ann", kAnnKey);
    // A player whose name is another player's number. A plain "3" must find number 3, and this one
    // is reached as #5.
    join(5, "3", "b" + std::string(63, '5'));
    join(6, "bob", "b" + std::string(63, '6'));
    join(7, "BOB", "b" + std::string(63, '7'));
    auto players = handle.player_list();
    auto number = [](const console::FoundPlayer& f) {
        auto* p = std::get_if<norv_net::proto::PlayerInfo>(&f);
        // 0 stands for no single player found; none of the players here has that number.
        return p ? p->id : 0;
    };
    EXPECT_EQ(number(console::find_player(players, "3")), 3u);
    EXPECT_EQ(number(console::find_player(players, "##3")), 3u);
    EXPECT_EQ(number(console::find_player(players, "#5")), 5u);
    EXPECT_EQ(number(console::find_player(players, "ANN")), 3u);
    // After a # only a number counts, so a name is not looked up.
    EXPECT_TRUE(std::holds_alternative<console::NoPlayer>(console::find_player(players, "#Ann")));

    // "Bob" fits both bob and BOB, so the line is refused and the numbers are listed; "#7" then
    // settles it.
    EXPECT_EQ(reply("admin add Bob"), "`Bob` is the name of #6 and #7; give the number of the one you mean");
    EXPECT_EQ(reply("admin remove bob"), "`bob` is the name of #6 and #7; give the number of the one you mean");
    EXPECT_TRUE(admins.entries.empty());
    EXPECT_EQ(reply("admin add #7"), "BOB is an admin (saved in " + path() + ")");
}

TEST_F(ConsoleCommands, ANameWithALineFeedAddsOneEntryOnly) {
    std::string other = std::string(64, 'd');
    // The name carries a line feed and then 64 characters shaped like a key. Written as it stands
    // into the comment behind the entry, that second line would be read as another admin.
    join(1, "Eve\n" + other, "e" + std::string(63, '0'));
    EXPECT_TRUE(reply("admin add #1").ends_with("(saved in " + path() + ")"));
    EXPECT_EQ(config::read_admins(context.admins_path), std::set<std::string>{"e" + std::string(63, '0')});
}

TEST_F(ConsoleCommands, AnAdminsFileThatCannotBeWritten) {
    two_players();
    // Put in memory only, so that there is an entry to remove although no file can be written.
    admins.entries.insert("f" + std::string(63, '0'));
    // A folder where the file belongs fails for everyone, root included.
    std::filesystem::create_directory(context.admins_path);
    std::string r = reply("admin add Ann");
    EXPECT_TRUE(r.starts_with("not saved: " + path() + ": ")) << r;
    // A failed save leaves the set as it was, with one entry, and Ann is told nothing.
    EXPECT_EQ(admins.entries.size(), 1u);
    EXPECT_TRUE(queued(games[1]).empty());
    // Removal goes the other way: the rights are gone from memory even if the file cannot follow,
    // and the reply says so.
    r = reply("admin remove " + std::string("f") + std::string(63, '0'));
    EXPECT_TRUE(r.starts_with("removed until the server stops, but not from the file: " + path() + ": ")) << r;
    EXPECT_TRUE(admins.entries.empty());
}

TEST_F(ConsoleCommands, AReadOnlyFolder) {
    // Root ignores the folder's mode, so the save would succeed and the check would fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    two_players();
    write_text(context.admins_path, std::string(config::kAdminsHeader));
    ::chmod(dir.path().c_str(), 0555);
    // The admins file itself stays writable and only its folder is locked, so the failure shows
    // that a save needs to create a file there. The mode is put back before any check, since
    // nothing can be deleted from a locked folder.
    std::string r = reply("admin add Ann");
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(r.starts_with("not saved: ")) << r;
    EXPECT_TRUE(admins.entries.empty());
}

}  // namespace
}  // namespace tavo
