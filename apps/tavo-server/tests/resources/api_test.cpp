/*
 * Checks what Lua scripts can do once register_server_api has filled their host, by running chunks
 * and comparing printed lines, error texts, server state and the messages queued on fake
 * connections. Running a chunk returns its error text, so an empty string means success, and
 * reading the printed lines also takes them, so each check sees just what came since the last one.
 * Resources of one test share the server state, admin list, weather, command registry and outgoing
 * queue. What emit, __fivem.others, give_weapon and execute queue has no effect until deliver()
 * makes a pass.
 */
#include "resources/api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "resources/api_fixture.hpp"
#include "server/access.hpp"
#include "server/objects.hpp"

namespace tavo::resources {
namespace {

using namespace std::chrono_literals;
using norv_net::proto::ServerMsg;
using norv_net::server::ServerState;
using testing::ApiFixture;
using testing::Lines;

// The names of the families other modules register, one marker each.
OtherFamilies markers(std::vector<std::string>& order) {
    // Builds an installer that notes its name in `order` when it runs and registers a function
    // that does nothing, so a test can see both that a family was installed and when. The
    // installers hold `order` by reference, so the vector has to outlive each registration that
    // uses them.
    auto mark = [&order](std::string space, std::string name) -> Installer {
        return [&order, space, name](script::ScriptHost& host) -> Result<void> {
            order.push_back(space.empty() ? name : space + "." + name);
            return host.register_fn(space, name, [](lua_State*) -> Result<void> { return {}; });
        };
    };
    OtherFamilies f;
    f.voice = mark("voice", "set_mode");
    f.moderation = mark("", "moderate");
    f.chat = mark("chat", "admin_tag");
    // Goes into the same `world` table as the API's own functions, which lets the matrix test
    // check that neither side replaces the other.
    f.areas = mark("world", "area");
    f.db = mark("db", "run");
    f.store = mark("store", "get");
    // This family leaves a text in a global instead of a function, so it can't go through `mark`
    // and notes its name itself.
    f.weapons = [&order](script::ScriptHost& host) -> Result<void> {
        order.push_back("weapon_list");
        return host.set_global_text("weapon_list", "pistol");
    };
    f.fivem = mark("__fivem", "env");
    return f;
}

class Api : public ApiFixture {};

// Two things choose the families: the exact, case-sensitive resource name opens voice, moderation,
// chat or weapons, and the manifest kind gives either world.area (toml) or the __fivem functions
// (fivem). So "Voice" and "voices" as toml get world.area and no more, while "voice" gets
// voice.set_mode too.
TEST_F(Api, RegistrationMatrix) {
    // The markers install just __fivem.env, so a __fivem.others that is found comes from
    // register_server_api itself.
    const char* const probes[] = {"voice.set_mode", "moderate", "chat.admin_tag", "weapon_list", "world.area",
                                  "__fivem.others", "__fivem.env"};
    struct Row {
        const char* name;
        ManifestKind kind;
        // Has to follow the order of `probes`, since the found names are collected in that order
        // and the vectors are compared whole.
        std::vector<std::string> present;  // among the probes
    };
    const std::vector<std::string> fivem = {"__fivem.others", "__fivem.env"};
    const Row rows[] = {
        {"voice", ManifestKind::toml, {"voice.set_mode", "world.area"}},
        {"voice", ManifestKind::fivem, {"voice.set_mode", "__fivem.others", "__fivem.env"}},
        {"Voice", ManifestKind::toml, {"world.area"}},
        {"Voice", ManifestKind::fivem, fivem},
        {"moderation", ManifestKind::toml, {"moderate", "world.area"}},
        {"moderation", ManifestKind::fivem, {"moderate", "__fivem.others", "__fivem.env"}},
        {"chat", ManifestKind::toml, {"chat.admin_tag", "world.area"}},
        {"chat", ManifestKind::fivem, {"chat.admin_tag", "__fivem.others", "__fivem.env"}},
        {"CHAT", ManifestKind::toml, {"world.area"}},
        {"CHAT", ManifestKind::fivem, fivem},
        {"weapons", ManifestKind::toml, {"weapon_list", "world.area"}},
        {"weapons", ManifestKind::fivem, {"weapon_list", "__fivem.others", "__fivem.env"}},
        {"voices", ManifestKind::toml, {"world.area"}},
        {"voices", ManifestKind::fivem, fivem},
    };
    std::vector<std::string> order;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.kind == ManifestKind::toml ? " toml" : " fivem"));
        running.clear();
        auto& h = start(row.name, row.kind, markers(order));
        std::vector<std::string> present;
        for (const char* probe : probes) {
            std::string name = probe;
            std::size_t dot = name.find('.');
            // Indexing a missing table would raise an error in Lua and fail the load, so a dotted
            // name is guarded by its table: voice.set_mode becomes (voice and voice.set_mode),
            // which is nil when `voice` is absent.
            std::string expr = dot == std::string::npos ? name : "(" + name.substr(0, dot) + " and " + name + ")";
            ASSERT_EQ(h.load("print(" + expr + " ~= nil)"), "");
            if (h.take_lines() == Lines{"[" + std::string(row.name) + "] true"}) present.emplace_back(probe);
        }
        EXPECT_EQ(present, row.present);
        // What every resource has, the world functions next to the area ones and net.emit next to net.on.
        ASSERT_EQ(h.load("print(SERVER, type(world.get), type(world.set_weather), type(net.on), type(net.emit), "
                         "type(store.get), type(db.run), type(give_weapon), type(players))"),
                  "");
        EXPECT_EQ(h.take_lines(), Lines{"[" + std::string(row.name) +
                                        "] true function function function function function function function "
                                        "function"});
    }
    // The rows above all appended to `order`, so it is emptied before each of the two sequences
    // that are compared.
    order.clear();
    running.clear();
    start("voice", ManifestKind::toml, markers(order));
    // A toml resource gets its named family first, then areas, db and store. The fivem one below
    // has no areas, gets weapons after store, and __fivem.env comes last.
    EXPECT_EQ(order, (std::vector<std::string>{"voice.set_mode", "world.area", "db.run", "store.get"}));
    order.clear();
    start("weapons", ManifestKind::fivem, markers(order));
    EXPECT_EQ(order, (std::vector<std::string>{"db.run", "store.get", "weapon_list", "__fivem.env"}));
}

// Each installer prints, at the moment it runs, which API globals already exist. The six flags
// stand for players, player, world.get, emit, SERVER and __fivem.others, so moving a registration
// step flips a flag in the expected lines. For example, chat sees players and player but not yet
// world.get.
TEST_F(Api, TheOrderPutsEachFamilyAfterTheStepsBeforeIt) {
    OtherFamilies f;
    std::vector<std::string> seen;
    auto probe = [&seen](const char* step) -> Installer {
        // The `and` guards in the chunk keep it from indexing `world` or `__fivem` while they are
        // still nil, which would fail the registration instead of printing false.
        return [&seen, step](script::ScriptHost& host) -> Result<void> {
            auto ran = host.run_chunk(std::string("print('") + step +
                                          "', players ~= nil, player ~= nil, (world and world.get) ~= nil, emit ~= nil, "
                                          "SERVER ~= nil, __fivem ~= nil and __fivem.others ~= nil)",
                                      "probe.lua");
            if (!ran) return ran;
            return {};
        };
    };
    f.voice = probe("voice");
    f.moderation = probe("moderation");
    f.chat = probe("chat");
    f.areas = probe("areas");
    f.fivem = probe("fivem");
    // As toml resources these three run the areas probe as well and print two lines. The named
    // family runs before areas, so its line is the first.
    for (const char* name : {"voice", "moderation", "chat"}) {
        start(name, ManifestKind::toml, f);
        seen.push_back(printed(name).at(0));
    }
    // The names x and y match no named family, so the first line comes from the probe of the
    // manifest kind: fivem for x, areas for y. Just the fivem probe finds __fivem.others in place.
    start("x", ManifestKind::fivem, f);
    seen.push_back(printed("x").at(0));
    start("y", ManifestKind::toml, f);
    seen.push_back(printed("y").at(0));
    EXPECT_EQ(seen, (std::vector<std::string>{"[voice] voice false false false false false false",
                                              "[moderation] moderation true false false false false false",
                                              "[chat] chat true true false false false false",
                                              "[x] fivem true true true true true true",
                                              "[y] areas true true true true true false"}));
}

// The store installer comes right after db, so it would be the next to run. It reports a test
// failure if called, which proves that the first error stops the sequence and is returned
// unchanged.
TEST_F(Api, AFailedFamilyEndsTheRegistration) {
    OtherFamilies f;
    f.db = [](script::ScriptHost&) -> Result<void> { return norv_net::Err{std::string("no db")}; };
    f.store = [](script::ScriptHost&) -> Result<void> {
        ADD_FAILURE() << "after a failure";
        return {};
    };
    // Uses a harness of its own because start() expects the registration to succeed.
    script::testing::Harness h("r");
    auto done = register_server_api(h.host(), parts(), {"r", ManifestKind::toml, std::make_shared<int>(0)}, f);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no db");
}

// Optional facts are left out of the table: players without a position have no `pos`, and those
// without an account no `fluxer`. `car` is there for each player and is false when on foot, so a
// script can test it directly.
TEST_F(Api, PlayersAsScriptsSeeThem) {
    add_player(1, 0);
    add_player(2, 4);
    add_player(3, 0);
    add_player(4, 0);
    locked([&](ServerState& s) {
        s.players.at(1).pos = norv_net::proto::Vec3{1.5f, 2, 3};
        // The third field is blank, and the script still gets "ann" as the account's name, not a
        // space.
        s.players.at(1).account = norv_net::fluxer::Account{"42", "ann", std::string(" "), std::nullopt};
        s.players.at(2).car = 8;  // a passenger
        s.players.at(3).car = 9;
        s.players.at(3).driving_at = clock.now();
        s.players.at(4).car = 10;
        // Being in a car is not enough to be its driver: a driving time of now gives driver true,
        // one from 2 seconds ago gives false, and so does none at all, as with player 2.
        s.players.at(4).driving_at = clock.now() - 2s;
    });
    start("r");
    // Ids that fit 32 bits but belong to no player give nil, and a numeric string such as '3' is
    // taken as an id.
    ASSERT_EQ(run("r", "for _, p in ipairs(players()) do print(json.encode(p)) end "
                       "print(player(0), player(9), player('3').id)"),
              "");
    EXPECT_EQ(printed("r"),
              (Lines{R"([r] {"car":false,"fluxer":{"id":"42","name":"ann","username":"ann"},"id":1,)"
                     R"("key":")" + key_of(1) + R"(","name":"p1","pos":{"x":1.5,"y":2,"z":3},"zone":0})",
                     R"([r] {"car":{"driver":false,"object":8},"id":2,"key":")" + key_of(2) +
                         R"(","name":"p2","zone":4})",
                     R"([r] {"car":{"driver":true,"object":9},"id":3,"key":")" + key_of(3) +
                         R"(","name":"p3","zone":0})",
                     R"([r] {"car":{"driver":false,"object":10},"id":4,"key":")" + key_of(4) +
                         R"(","name":"p4","zone":0})",
                     "[r] nil nil 3"}));
    std::string failed = run("r", "player(-1)");
    // Only the start of the error is compared, up to its first newline, so the text that follows
    // it is free to change.
    EXPECT_EQ(failed.rfind("bad argument #1 (out of range)\n", 0), 0u) << failed;
    failed = run("r", "notice(nil, 'x')");
    EXPECT_EQ(failed.rfind("bad argument #1 (unsigned 32-bit number expected, got nil)\n", 0), 0u) << failed;
}

TEST_F(Api, NoticeKickAndEventsReachThePlayers) {
    auto one = add_player(1, 0);
    auto two = add_player(2, 0);
    start("r");
    // -1 addresses every player, and absent ids are ignored without an error. 4294967298 is 2^32 +
    // 2: cut to 32 bits it would become player 2, who would then get a third event.
    ASSERT_EQ(run("r", "notice(1, 'hi') notice(9, 'nobody') "
                       "net.emit(-1, 'chat:add', {kind = 'system', text = 'hi'}) net.emit(2, 'only', 1, nil) "
                       "net.emit(99, 'absent') net.emit(4294967298, 'past') "
                       "print(kick(1), kick(2, 'afk'), kick(5))"),
              "");
    EXPECT_EQ(printed("r"), Lines{"[r] true true false"});
    auto first = queued(one);
    // The notice and the event are still in the queue after the kick, in the order the script sent
    // them.
    ASSERT_EQ(tags(first), (std::vector<std::string>{"notice", "event"}));
    EXPECT_EQ(std::get<ServerMsg::Notice>(first[0].value).text, "hi");
    auto chat = std::get<ServerMsg::Event>(first[1].value);
    EXPECT_EQ(chat.name, "chat:add");
    ASSERT_EQ(chat.args.size(), 1u);
    EXPECT_EQ(chat.args[0], (JsonValue(JsonValue::Object{{"kind", "system"}, {"text", "hi"}})));
    auto second = queued(two);
    ASSERT_EQ(tags(second), (std::vector<std::string>{"event", "event"}));
    auto only = std::get<ServerMsg::Event>(second[1].value);
    EXPECT_EQ(only.name, "only");
    // A trailing nil counts as an argument and arrives as JSON null, so the event has two
    // arguments, not one.
    ASSERT_EQ(only.args.size(), 2u);
    EXPECT_EQ(only.args[1], JsonValue(nullptr));
    ASSERT_TRUE(one.connection->close_info());
    EXPECT_EQ(one.connection->close_info()->code, 3u);
    // A kick without a reason uses "kicked" as the reason, and the usual prefix goes in front of
    // it.
    EXPECT_EQ(one.connection->close_info()->reason, "kicked: kicked");
    ASSERT_TRUE(two.connection->close_info());
    EXPECT_EQ(two.connection->close_info()->reason, "kicked: afk");
}

// The text is read as a hexadecimal 64-bit number with an optional plus sign. Leading zeros don't
// count against the length, so 03D45E1E69EC09232 passes, while 13D45E1E69EC09232 needs more than
// 64 bits and is refused. A 0x prefix, a minus sign and a text without digits are refused too.
TEST_F(Api, SpawnCarReadsTheModelText) {
    add_player(1, 0);
    locked([](ServerState& s) {
        s.players.at(1).pos = norv_net::proto::Vec3{10, 20, 30};
        s.players.at(1).heading = 90;
    });
    start("r");
    struct Case {
        const char* model;
        bool made;
    };
    const Case cases[] = {
        {"3D45E1E69EC09232", true}, {"+ff", true},  {"03D45E1E69EC09232", true}, {"13D45E1E69EC09232", false},
        {"0xff", false},            {"", false},    {"+", false},                {"-1", false},
        {"0", false},  // the game server wants a model
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // A refused model gives nil, not a Lua error, so the chunk has to load cleanly for the bad
        // rows as well.
        ASSERT_EQ(run("r", std::string("print(spawn_car(1, '") + c.model + "', {handoff = true}))"), "");
        Lines line = printed("r");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0] != "[r] nil", c.made) << line[0];
    }
    auto objects = norv_net::server::objects(handle);
    ASSERT_FALSE(objects.empty());
    // The last row that makes a car is the one with the leading zero, so the newest object must
    // have the same model as the text without it.
    EXPECT_EQ(objects.back().model, 0x3D45E1E69EC09232u);
    // Heading 0 points along +y and 90 along -x, so x falls from 10 to 5 and y stays at 20.
    EXPECT_NEAR(objects.back().pos[0], 5.0f, 1e-3);  // 5 m ahead at heading 90
    EXPECT_NEAR(objects.back().pos[1], 20.0f, 1e-3);
}

TEST_F(Api, SpawnCarPlacesAHandoffCarWithin150Metres) {
    add_player(1, 0);
    locked([](ServerState& s) { s.players.at(1).pos = norv_net::proto::Vec3{0, 0, 0}; });
    start("r");
    // A place that is too far off gives nil, but a malformed option raises an error, which is why
    // the last two calls go through pcall. `near` is a global so that the next chunk can still
    // read it.
    ASSERT_EQ(run("r", "near = spawn_car(1, 'ab', {handoff = true, at = {100, 0, 0}, heading = -90}) "
                       "print(spawn_car(1, 'ab', {handoff = true, at = {151, 0, 0}})) "
                       "print(pcall(spawn_car, 1, 'ab', {handoff = true, at = {1, 2}})) "
                       "print(pcall(spawn_car, 1, 'ab', {handoff = true, at = {1, 2, 3}, heading = 'x'}))"),
              "");
    EXPECT_EQ(printed("r"), (Lines{"[r] nil", "[r] false bad argument #3 (number expected for at[3], got nil)",
                                   "[r] false bad argument #3 (number expected for heading, got string)"}));
    ASSERT_EQ(run("r", "print(near ~= nil)"), "");
    EXPECT_EQ(printed("r"), Lines{"[r] true"});
    auto objects = norv_net::server::objects(handle);
    // Just the first of the four calls may leave a car behind; a refused or failed call must not
    // create an object.
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_FLOAT_EQ(objects[0].pos[0], 100);
    // The heading is brought into the range of a full turn: -90 + 360 = 270.
    EXPECT_FLOAT_EQ(objects[0].heading, 270);
}

// Without handoff the far `at` is neither used nor refused, and the car appears in front of the
// player. Such a car is not held, so remove_held_car finds nothing and returns false.
TEST_F(Api, SpawnCarWithoutHandoffAsksNearAndIgnoresAt) {
    add_player(1, 0);
    locked([](ServerState& s) { s.players.at(1).pos = norv_net::proto::Vec3{10, 20, 30}; });
    start("r");
    ASSERT_EQ(run("r", "car = spawn_car(1, 'ab', {at = {500, 500, 500}}) print(car ~= nil, remove_held_car(1))"), "");
    EXPECT_EQ(printed("r"), Lines{"[r] true false"});
    auto objects = norv_net::server::objects(handle);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_NEAR(objects[0].pos[1], 25.0f, 1e-3);  // 5 m ahead at heading 0
}

// start() gives each resource a fresh token at registration, and a held car can be removed only
// through the token it was spawned with. So b gets false for the same player while a still
// succeeds.
TEST_F(Api, HeldCarsBelongToTheBuildsToken) {
    add_player(1, 0);
    locked([](ServerState& s) { s.players.at(1).pos = norv_net::proto::Vec3{10, 20, 30}; });
    auto& a = start("a");
    start("b");
    ASSERT_EQ(a.load("car = spawn_car(1, 'ab', {handoff = true})"), "");
    ASSERT_EQ(run("b", "print(remove_held_car(1))"), "");
    EXPECT_EQ(printed("b"), Lines{"[b] false"});
    // The first removal takes the car away, so the second and remove_object on the same car return
    // false. Six calls print five values because set_zone_ambient returns nothing, and as the last
    // argument it adds nothing to the line.
    ASSERT_EQ(a.load("print(remove_held_car(1), remove_held_car(1), remove_object(car), set_zone(1, 3), "
                     "set_zone(9, 3), set_zone_ambient(3, false))"),
              "");
    EXPECT_EQ(a.take_lines(), Lines{"[a] true false false true false"});
}

// Id 0 counts as an admin though no player has it. Others match by their key or by "fluxer:" with
// their account id, and an id without a player is no admin.
TEST_F(Api, IsAdmin) {
    add_player(1, 0);
    add_player(2, 0);
    add_player(3, 0);
    add_player(4, 0);
    locked([&](ServerState& s) {
        // This guest key is also put in the admin list below, and player 2 must still be refused:
        // a listed guest key gives no rights.
        set_key(s.players.at(2), "guest:" + std::string(32, 'b'));
        s.players.at(3).account = norv_net::fluxer::Account{"77", "cy", std::nullopt, std::nullopt};
    });
    admins->entries = {key_of(1), "guest:" + std::string(32, 'b'), "fluxer:77"};
    start("r");
    ASSERT_EQ(run("r", "print(is_admin(0), is_admin(1), is_admin(2), is_admin(3), is_admin(4), is_admin(9))"), "");
    EXPECT_EQ(printed("r"), Lines{"[r] true true false true false false"});
}

// A setter answers with a success flag and a message. A refused value gives false and the reason
// instead of a Lua error, and success gives true and nil.
TEST_F(Api, WorldSetters) {
    start("r");
    struct Case {
        const char* call;
        const char* line;
    };
    const Case cases[] = {
        {"world.set_traffic(1.5)", "false give a number from 0 to 1"},
        {"world.set_traffic(0/0)", "false give a number from 0 to 1"},
        {"world.set_traffic(0)", "true nil"},
        {"world.set_people('0.5')", "true nil"},
        {"world.set_minute_ms(99)", "false give 0 to stop the clock, or a whole number from 100 to 3600000"},
        {"world.set_minute_ms(150.5)", "false give 0 to stop the clock, or a whole number from 100 to 3600000"},
        {"world.set_minute_ms(3600001)", "false give 0 to stop the clock, or a whole number from 100 to 3600000"},
        {"world.set_minute_ms(3600000)", "true nil"},
        {"world.set_minute_ms(0)", "true nil"},
        {"world.set_time('24:00')", "false `24:00` is no time of day"},
        {"world.set_time('12')", "false `12` is not HH:MM"},
        {"world.set_time('x:00')", "false `x:00`: hour"},
        {"world.set_time(' 7 : 5 ')", "true nil"},
        {"world.set_weather('snow')",
         "false no weather `snow`: sunny clear clouds overcast fog drizzle rain thunder hurricane none cycle"},
        {"world.set_weather(' RAIN ', true)", "true nil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(run("r", std::string("print(") + c.call + ")"), "");
        EXPECT_EQ(printed("r"), Lines{std::string("[r] ") + c.line});
    }
    // Shows the last accepted value of each setting, so a refused call that had changed something
    // would be seen here.
    ASSERT_EQ(run("r", "print(json.encode(world.get()))"), "");
    EXPECT_EQ(printed("r"), Lines{R"([r] {"cycle":false,"hour":7,"minute":5,"minute_ms":0,"people":0.5,)"
                                  R"("traffic":0,"weather":"rain"})"});
    // A blend toward another weather under way: the next waits for it.
    ASSERT_EQ(run("r", "print(world.set_weather('clear')) print(world.set_weather('fog'))"), "");
    EXPECT_EQ(printed("r"), (Lines{"[r] true nil", "[r] true queued"}));
    // Asking for the cycle while it already runs is accepted but must not pick a new weather,
    // hence the comparison with `first`. Naming a fixed weather, or none, then ends the cycle.
    ASSERT_EQ(run("r", "print(world.set_weather('cycle')) first = world.get().weather "
                       "print(world.set_weather('CYCLE')) print(world.get().cycle, world.get().weather == first)"),
              "");
    EXPECT_EQ(printed("r"), (Lines{"[r] true nil", "[r] true nil", "[r] true true"}));
    ASSERT_EQ(run("r", "world.set_weather('none') print(world.get().weather, world.get().cycle)"), "");
    EXPECT_EQ(printed("r"), Lines{"[r] none false"});
}

TEST_F(Api, WorldGetDefaultsAndUnknownWeather) {
    locked([](ServerState& s) {
        // A weather value without a known name is shown as eight hexadecimal digits with leading
        // zeros. Traffic and people read 1 until they are set.
        s.world.weather = 0xabc;
        s.world.hour = 9;
    });
    start("r");
    ASSERT_EQ(run("r", "local w = world.get() print(w.weather, w.traffic, w.people, w.hour, w.second, w.ambient)"), "");
    EXPECT_EQ(printed("r"), Lines{"[r] 0x00000abc 1 1 9 nil nil"});
}

TEST_F(Api, GiveWeaponQueuesOnlyAPlausibleWeapon) {
    start("weapons");
    ASSERT_EQ(run("weapons", "on('weapons:script', function(id, w) print(id, w) end)"), "");
    // The first three calls are dropped without an error: id 0, an empty name, and a name of 41
    // characters. The limit is 40, so the last one passes, and '3' as text works as an id.
    ASSERT_EQ(run("weapons", "give_weapon(0, 'pistol') give_weapon(3, '') give_weapon(3, string.rep('x', 41)) "
                             "give_weapon('3', 'pistol') give_weapon(3, string.rep('y', 40))"),
              "");
    EXPECT_EQ(printed("weapons"), Lines{});
    deliver();
    // The weapon arrives as the event weapons:script, and only with the delivery, so the check
    // before deliver() finds no output.
    EXPECT_EQ(printed("weapons"), (Lines{"[weapons] 3 pistol", "[weapons] 3 " + std::string(40, 'y')}));
}

TEST_F(Api, EmitReachesEveryResourceAfterTheTurn) {
    start("a");
    start("b");
    const char* handler = "on('x', function(n) print('x', n) end) on('go', function() emit('x', 1) print('sent') end)";
    ASSERT_EQ(run("a", handler), "");
    ASSERT_EQ(run("b", handler), "");
    // The handler finishes and prints "sent" before any x handler runs, because emit only queues.
    // The sender is among the receivers once the queue is delivered.
    EXPECT_EQ(running.at("a")->dispatch("go"), Lines{});
    EXPECT_EQ(printed("a"), Lines{"[a] sent"});
    deliver();
    EXPECT_EQ(printed("a"), Lines{"[a] x 1"});
    EXPECT_EQ(printed("b"), Lines{"[b] x 1"});
    // Arguments have to be representable as JSON. A function raises an error at the call, and
    // nothing is left in the queue.
    std::string failed = run("a", "emit('x', print)");
    EXPECT_EQ(failed.rfind("deserialize error: unsupported value type `function`\n", 0), 0u) << failed;
    EXPECT_TRUE(outgoing->empty());
}

TEST_F(Api, OthersSkipsTheSenderUnlessItStopped) {
    start("a");
    start("b", ManifestKind::fivem);
    start("c");
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(run(name, "on('x', function(n) print('x', n) end)"), "");
    ASSERT_EQ(run("b", "__fivem.others('x', 1)"), "");
    deliver();
    EXPECT_EQ(printed("a"), Lines{"[a] x 1"});
    EXPECT_EQ(printed("b"), Lines{});
    EXPECT_EQ(printed("c"), Lines{"[c] x 1"});
    ASSERT_EQ(run("b", "__fivem.others('x', 2)"), "");
    // The sender stops between queuing and delivery. Its event still goes to the resources that
    // are running, and the missing sender must not disturb that.
    running.erase("b");
    deliver();
    EXPECT_EQ(printed("a"), Lines{"[a] x 2"});
    EXPECT_EQ(printed("c"), Lines{"[c] x 2"});
}

// Each x handler queues the next x, which waits for the following round, so a pass of 8 rounds
// adds exactly 8 to `count`. The event queued in the last round stays for the next pass, which
// brings the count to 16; without the limit this chain would not end.
TEST_F(Api, AChainStopsAfterEightRoundsAndGoesOnNextPass) {
    start("a");
    ASSERT_EQ(run("a", "count = 0 on('x', function() count = count + 1 emit('x') end) emit('x')"), "");
    deliver();
    ASSERT_EQ(run("a", "print(count)"), "");
    EXPECT_EQ(printed("a"), Lines{"[a] 8"});
    EXPECT_FALSE(outgoing->empty());
    deliver();
    ASSERT_EQ(run("a", "print(count)"), "");
    EXPECT_EQ(printed("a"), Lines{"[a] 16"});
}

TEST_F(Api, ExecuteRunsAfterTheTurnAndIsLogged) {
    start("chat");
    start("admin");
    ASSERT_EQ(run("admin", "execute('restart chat')"), "");
    EXPECT_EQ(console, Lines{});
    deliver();
    EXPECT_EQ(console, Lines{"restart chat"});
    EXPECT_EQ(log, Lines{"[admin] execute: restart chat"});
    // Covers newline, carriage return, escape (decimal 27 in Lua) and U+0085. The last is two
    // bytes in UTF-8, both above 127, so a test for bytes below 32 alone would miss it. Each is
    // refused at the call, so nothing gets queued.
    for (const char* line : {"'say hi\\nstop chat'", "'a\\rb'", "'\\27[2J'", "'x\\u{85}y'"}) {
        SCOPED_TRACE(line);
        std::string failed = run("admin", std::string("execute(") + line + ")");
        EXPECT_EQ(failed.rfind("execute: one line without control characters\n", 0), 0u) << failed;
    }
    EXPECT_TRUE(outgoing->empty());
}

TEST_F(Api, TheQueueHoldsAtMost64MiB) {
    start("a");
    // Three 16 MiB texts leave less than 16 MiB for a fourth with its name.
    ASSERT_EQ(run("a", "big = string.rep('x', 16 * 1024 * 1024) for i = 1, 3 do emit('e', big) end"), "");
    std::string failed = run("a", "emit('e', big)");
    EXPECT_EQ(failed.rfind("too much queued for other resources\n", 0), 0u) << failed;
    EXPECT_LE(outgoing->bytes(), OutgoingQueue::kQueuedBytes);
    // A refused emit doesn't block smaller ones: with 48 MiB queued, 15 MiB more still fits. That
    // makes 63 MiB of text, and the names take some of the last MiB, so another full MiB is
    // refused.
    EXPECT_EQ(run("a", "emit('e', string.rep('y', 15 * 1024 * 1024))"), "");
    failed = run("a", "emit('e', string.rep('y', 1024 * 1024))");
    EXPECT_EQ(failed.rfind("too much queued for other resources\n", 0), 0u) << failed;
    EXPECT_LE(outgoing->bytes(), OutgoingQueue::kQueuedBytes);
    // Three large texts and the 15 MiB one; the two refused calls left no entry. Taking the queue
    // sets its size back to 0, which makes room for `big` again.
    EXPECT_EQ(outgoing->take().size(), 4u);
    EXPECT_EQ(outgoing->bytes(), 0u);
    EXPECT_EQ(run("a", "emit('e', big)"), "");
}

// Each table given to scripts joins a command's own fields with the name of the resource that owns
// it, in registry order. An empty help stays an empty string, which is why the last line has two
// spaces before the 0, and empty details are an empty table, not nil.
TEST_F(Api, CommandsListsTheRegistry) {
    commands->push_back({"chat", {"me", "Say what you do", "/me <text>", false, {"one"}, {{"a", "b"}}}});
    commands->push_back({"moderation", {"ban", "", "", true, {}, {}}});
    start("r");
    ASSERT_EQ(run("r", "local list = commands() print(#list, json.encode(list[1])) "
                       "local ban = list[2] print(ban.name, ban.resource, ban.restricted, ban.help, #ban.details)"),
              "");
    EXPECT_EQ(printed("r"),
              (Lines{R"([r] 2 {"complete":[["a","b"]],"details":["one"],"help":"Say what you do","name":"me",)"
                     R"("resource":"chat","restricted":false,"usage":"/me <text>"})",
                     "[r] ban moderation true  0"}));
}

}  // namespace
}  // namespace tavo::resources
