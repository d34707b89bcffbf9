// The bot against a real game server on 127.0.0.1: its own clock moved by the test, its lines collected, and
// other players played by the project's own client. Where the server's answers would come too late or never,
// the bot runs over a handle that no session runs, and the test writes what the client heard.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include "bot/engine.hpp"
#include "bot/run.hpp"
#include "client/handle.hpp"
#include "client/session.hpp"
#include "game_server.hpp"
#include "run_program.hpp"
#include "security/identity.hpp"
#include "server/access.hpp"
#include "server/records/names.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace tavo::bot {
namespace {

using namespace std::chrono_literals;
using norv_net::client::ClientHandle;
using norv_net::client::ClientWorld;
using norv_net::proto::JsonValue;
using norv_net::test_support::GameServer;
using norv_net::test_support::TestClock;

ClientHandle client_for(const GameServer& server, std::string name) {
    auto started = norv_net::client::start(server.address(), std::move(name), *norv_net::identity::generate());
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
}

Config config_of(Command::Bot options) {
    auto run = main::check_bot(options);
    if (!run) throw std::runtime_error(run.error());
    Config config{options, *run, {}, centre_of(options.at), 0};
    config.people_model = *people_model(std::nullopt, run->model);
    return config;
}

Command::Bot walker(std::string name) {
    Command::Bot o;
    o.name = std::move(name);
    o.at = "10,20,1";
    o.walk = true;
    o.chat_every = 15;
    o.hit_every = 3;
    return o;
}

// One bot on a test clock, its lines kept without their clock text.
struct Rig {
    // The clock may be the server's too, so that its rules on time see the bot's.
    Rig(const GameServer& server, Command::Bot options, TestClock& clock)
        : clock(clock),
          bot(
              config_of(options), client_for(server, options.name), clock,
              [this](const std::string& line) { lines.push_back(line.substr(9)); }, clock.now()) {}

    TestClock& clock;
    std::vector<std::string> lines;
    Bot bot;
    Ending ended = Ending::Running;
    std::chrono::milliseconds pause = 1ms;  // real time a pass leaves the network

    bool said(std::string_view part) const {
        return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::size_t count(std::string_view part) const {
        return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // Short passes until the bot has joined; a server on the same clock needs time to move for its handshake.
    bool join() {
        return GameServer::until([&] {
            step(5ms);
            return said("connected as #");
        });
    }
    // One pass after moving the clock on, with a moment of real time for the network.
    void step(std::chrono::milliseconds by = 50ms) {
        if (ended != Ending::Running) return;
        clock.advance(by);
        ended = bot.pass();
        std::this_thread::sleep_for(pause);
    }
    // Passes of 50 ms until `done` holds or `seconds` of bot time passed.
    bool run_until(const std::function<bool()>& done, double seconds = 60) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (done()) return true;
            step();
        }
        return done();
    }
};

struct Watcher {
    explicit Watcher(const GameServer& server) : handle(client_for(server, "watcher")) {}
    ClientHandle handle;
    // A living player near the bot, as the server shows items only to those.
    void stand_near() {
        norv_net::proto::StateFields state;
        state.seq = 1;
        state.vital = 200;
        state.pos = {11, 20, 1};
        handle.send_state(state);
    }
    // The bot's passes go on meanwhile, on short steps of the clock.
    bool joined(Rig* rig = nullptr) {
        return GameServer::until([&] {
            if (rig) rig->step(5ms);
            return handle.world().me.has_value();
        });
    }
};

// A bot and then a watcher, both joined (the bot #1, the watcher #2), on a server of their own.
struct Watched {
    explicit Watched(const Command::Bot& options) : rig(server, options, clock) {
        if (!rig.join()) throw std::runtime_error("the bot did not join");
        watcher.emplace(server);
        if (!watcher->joined(&rig)) throw std::runtime_error("the watcher did not join");
    }
    TestClock clock;
    GameServer server;
    Rig rig;
    std::optional<Watcher> watcher;
};

TEST(Bot, WalksReportsAndEndsAtItsSeconds) {
    Command::Bot options = walker("alice");
    options.seconds = 12;
    options.ping = 2;
    Watched w(options);
    Rig& rig = w.rig;
    Watcher& watcher = *w.watcher;

    // The other player sees the walk: 6 m around the centre, walking.
    ASSERT_TRUE(rig.run_until([&] { return watcher.handle.world().player_states.contains(1); }));
    ClientWorld seen = watcher.handle.world();
    const auto& walked = seen.player_states.at(1).state;
    EXPECT_NEAR(std::hypot(walked.pos[0] - 10, walked.pos[1] - 20), 6, 1e-3);
    EXPECT_EQ(walked.pos[2], 1);
    EXPECT_EQ(walked.flags, kWalking);
    EXPECT_EQ(walked.vital, 200);

    ASSERT_TRUE(rig.run_until([&] { return rig.ended != Ending::Running; }, 13));
    EXPECT_EQ(rig.ended, Ending::Done);
    EXPECT_EQ(rig.lines.back(), "done after 12 s");
    EXPECT_EQ(rig.count("object poses heard: 0 (from 0 objects); player poses heard: 0"), 1u);
    auto report = std::ranges::find_if(rig.lines, [](const std::string& l) { return l.starts_with("players: "); });
    ASSERT_NE(report, rig.lines.end());
    EXPECT_TRUE(std::regex_match(
        *report, std::regex(R"(players: \[#2 watcher \((-|[0-9]+\.[0-9] ms)\)\]; server (-|[0-9]+\.[0-9] ms))")))
        << *report;
    EXPECT_TRUE(GameServer::until([&] { return w.server.logged("#1 alice out: said bye"); }));
    EXPECT_TRUE(w.server.logged("#1 alice ("));
}

TEST(Bot, SuppliesPedestriansWithTagsAroundTheCentre) {
    Command::Bot options = walker("alice");
    options.people = 3;
    options.people_churn = 0;
    Watched w(options);
    Rig& rig = w.rig;
    Watcher& watcher = *w.watcher;
    // Where each was first seen: the server moves an object with its states, and on a loaded machine one may
    // walk before the last is made.
    std::map<std::uint32_t, std::array<float, 3>> made_at;
    auto owned = [&] {
        for (const auto& [id, object] : watcher.handle.world().objects)
            if (object.owner == 1) made_at.try_emplace(object.tag, object.pos);
        return made_at;
    };
    // Close to real time: a share is asked for again when the snapshot does not show it 150 ms later.
    rig.pause = 40ms;
    ASSERT_TRUE(rig.run_until([&] { return owned().size() == 3; }));
    EXPECT_EQ(made_at,
              (std::map<std::uint32_t, std::array<float, 3>>{{1, {14, 21, 1}}, {2, {15, 22, 1}}, {3, {16, 23, 1}}}));
    // Their states follow, each on its circle.
    ASSERT_TRUE(rig.run_until([&] { return watcher.handle.world().object_states.size() == 3; }));
    for (const auto& [id, timed] : watcher.handle.world().object_states) {
        float radius = float(id % 20) + 4;
        EXPECT_NEAR(std::hypot(timed.state.pos[0] - 10, timed.state.pos[1] - 20), radius, 1e-3) << id;
    }
    for (int i = 0; i < 20; ++i)
        rig.step();
    EXPECT_EQ(owned().size(), 3u) << "no more than asked for";
}

TEST(Bot, HoldsThrowsAndLeavesItsItemWhereItFell) {
    TestClock clock;
    GameServer server;
    norv_net::server::with_lock(server.handle(), [](norv_net::server::ServerState& s) { s.held_items = true; });
    // In first, to hear of the item when it is made.
    Watcher watcher(server);
    ASSERT_TRUE(watcher.joined());
    watcher.stand_near();
    Command::Bot options = walker("alice");
    options.walk = false;
    options.hold = norv_net::proto::Prop{0x1f, 11};
    Rig rig(server, options, clock);
    ASSERT_TRUE(rig.join());
    using Place = norv_net::proto::ThingPlace;
    auto thing_of = [&]() -> std::optional<norv_net::proto::SmallThing> {
        for (const auto& [id, thing] : watcher.handle.world().things)
            return thing;
        return std::nullopt;
    };
    bool held = rig.run_until([&] {
        auto t = thing_of();
        return t && std::holds_alternative<Place::Attached>(t->place.value);
    });
    ASSERT_TRUE(held);
    EXPECT_EQ(std::get<Place::Attached>(thing_of()->place.value).holder, 2u);
    EXPECT_EQ(thing_of()->prop.model, 0x1fu);
    // Thrown at second 10, at rest 4 m along x and 1 m below the standing bot a second later. The server
    // judges the flight on its own clock, so the flight goes at the pace of real time.
    rig.run_until([] { return false; }, 9.5);
    rig.pause = 50ms;
    ASSERT_TRUE(rig.run_until(
        [&] {
            auto t = thing_of();
            const auto* loose = t ? std::get_if<Place::Loose>(&t->place.value) : nullptr;
            return loose && !loose->moving;
        },
        3));
    auto loose = std::get<Place::Loose>(thing_of()->place.value);
    EXPECT_EQ(loose.pos, (norv_net::proto::Vec3{14, 20, 0}));
    EXPECT_TRUE(rig.said("flying item="));
    EXPECT_TRUE(rig.run_until([&] { return rig.said("lies item="); }, 1));
}

TEST(Bot, HitsAndShotsShareOnePeriod) {
    TestClock clock;
    GameServer server;
    Watcher watcher(server);
    ASSERT_TRUE(watcher.joined());
    std::vector<norv_net::client::ClientEvent> seen;
    auto melees = [&] {
        for (auto& e : watcher.handle.events())
            seen.push_back(std::move(e));
        return std::ranges::count_if(seen, [](const auto& e) {
            const auto* m = std::get_if<norv_net::client::ClientEvent::Melee>(&e.value);
            return m && m->from == 2 && m->target == 1u;
        });
    };
    Command::Bot options = walker("alice");
    options.people = 1;
    options.people_churn = 0;
    options.shoot_npcs = true;
    options.hit = 1;
    {
        Rig both(server, options, clock);
        ASSERT_TRUE(both.join());
        both.run_until([] { return false; }, 7);
        EXPECT_TRUE(GameServer::until([&] { return melees() == 2; })) << "at 3 s and 6 s";
        EXPECT_FALSE(both.said("shot NPC"));
    }
    options.hit.reset();
    options.name = "bob";
    Rig shooter(server, options, clock);
    ASSERT_TRUE(shooter.join());
    ASSERT_TRUE(shooter.run_until([&] { return shooter.said("shot NPC object "); }, 7));
    EXPECT_TRUE(std::regex_search(
        *std::ranges::find_if(shooter.lines, [](const std::string& l) { return l.starts_with("shot NPC"); }),
        std::regex(R"(^shot NPC object [0-9]+ at \(-?[0-9]+\.[0-9]{2}, -?[0-9]+\.[0-9]{2}, 1\.00\)$)")));
}

TEST(Bot, DrivesTheCarItAskedFor) {
    TestClock clock;
    GameServer server;
    Watcher watcher(server);
    ASSERT_TRUE(watcher.joined());
    Command::Bot options = walker("alice");
    options.walk = false;
    options.own_car = true;
    Rig rig(server, options, clock);
    ASSERT_TRUE(rig.join());
    auto car = [&]() -> std::optional<norv_net::proto::NetObject> {
        for (const auto& [id, object] : watcher.handle.world().objects)
            if (object.owner == 2) return object;
        return std::nullopt;
    };
    ASSERT_TRUE(rig.run_until([&] { return car().has_value(); }, 5));
    EXPECT_EQ(car()->model, kCarModel);
    EXPECT_EQ(car()->pos, (norv_net::proto::Vec3{14, 20, 1})) << "4 m along x from the centre";
    // Adopted: its states follow, with the bot's sequence numbers.
    ASSERT_TRUE(rig.run_until([&] { return watcher.handle.world().object_states.contains(car()->id); }, 5));
    EXPECT_EQ(watcher.handle.world().object_states.at(car()->id).state.pos, (std::array<float, 3>{14, 20, 1}));
}

TEST(Bot, PrintsServerTextsWithoutTheirControlCharacters) {
    TestClock clock;
    GameServer server;
    Rig rig(server, walker("alice"), clock);
    ASSERT_TRUE(rig.join());
    ASSERT_TRUE(norv_net::server::with_lock(server.handle(), [](norv_net::server::ServerState& s) {
        return s.players.at(1).outbound.send(
            norv_net::proto::ServerMsg{norv_net::proto::ServerMsg::Notice{"\x1b[2Jwiped\nforged line"}});
    }));
    ASSERT_TRUE(rig.run_until([&] { return rig.said("wiped"); }, 5));
    EXPECT_TRUE(rig.said("server: [2Jwipedforged line"));
    for (const std::string& line : rig.lines)
        EXPECT_EQ(line.find_first_of("\x1b\n"), std::string::npos) << line;
}

// The pass's copy of the world leaves the players' states out; the move reads the one it names.
TEST(Bot, AnAdminsMoveTakesTheCentreToThePlayerItNames) {
    Watched w(walker("alice"));
    Rig& rig = w.rig;
    Watcher& watcher = *w.watcher;
    norv_net::proto::StateFields there;
    there.seq = 1;
    there.vital = 200;
    there.pos = {30, 25, 4};
    watcher.handle.send_state(there);
    auto move_to = [&](std::uint32_t player) {
        using norv_net::proto::ServerMsg;
        ServerMsg move{ServerMsg::Event{"moderation:move", {JsonValue("a"), JsonValue("b"), JsonValue("c"),
                                                            JsonValue(player)}}};
        return norv_net::server::with_lock(w.server.handle(),
                                           [&](norv_net::server::ServerState& s) { return s.players.at(1).outbound.send(move); });
    };
    // A player it does not see leaves the centre where it is, and says nothing.
    ASSERT_TRUE(move_to(9));
    // The watcher's state reaches the bot's client at some point: the move is asked for until it has.
    ASSERT_TRUE(rig.run_until([&] { return rig.said("moved by an admin to #2") || !move_to(2); }));
    EXPECT_FALSE(rig.said("to #9"));
    EXPECT_EQ(rig.count("moved by an admin"), rig.count("moved by an admin to #2"));
    // Its walk goes on around the watcher's place, 2 m along x.
    ASSERT_TRUE(rig.run_until([&] {
        auto seen = watcher.handle.world().player_states;
        auto bot = seen.find(1);
        return bot != seen.end() && bot->second.state.pos[2] == 4;
    }));
    const auto seen = watcher.handle.world();
    const auto& walked = seen.player_states.at(1).state;
    EXPECT_NEAR(std::hypot(walked.pos[0] - 32, walked.pos[1] - 25), 6, 1e-3);
}

TEST(Bot, TwoChattingBotsAnswerEachOtherOnce) {
    TestClock clock;
    GameServer server;
    Command::Bot first = walker("ann");
    first.chat = "/w #2 hello";
    Command::Bot second = walker("bob");
    second.chat = "/w #1 hi\x07 there";
    Rig ann(server, first, clock);
    ASSERT_TRUE(ann.join());
    Rig bob(server, second, clock);
    ASSERT_TRUE(bob.join());

    // The chat resource's part: a whisper command becomes the whisper event for the one it names.
    std::size_t forwarded = 0;
    auto forward = [&] {
        auto heard = server.heard().commands();
        for (; forwarded < heard.size(); ++forwarded) {
            std::smatch m;
            std::string line = heard[forwarded].what;
            if (!std::regex_match(line, m, std::regex("w #([0-9]+) (.*)"))) continue;
            std::uint32_t to = std::stoul(m[1]);
            JsonValue::Object chat{{"kind", JsonValue("whisper")},
                                   {"to", JsonValue(to)},
                                   {"author_id", JsonValue(heard[forwarded].player)},
                                   {"text", JsonValue(m[2].str())}};
            norv_net::server::with_lock(server.handle(), [&](norv_net::server::ServerState& s) {
                return s.players.at(to).outbound.send(
                    norv_net::proto::ServerMsg{norv_net::proto::ServerMsg::Event{"chat:add", {JsonValue(chat)}}});
            });
        }
    };
    for (int i = 0; i < 20 * 25; ++i) {
        forward();
        ann.step();
        bob.step();
    }
    std::vector<std::pair<std::uint32_t, std::string>> lines;
    for (const auto& heard : server.heard().commands())
        lines.emplace_back(heard.player, heard.what);
    // Each says its line every 15 s and answers the other's line, never an answer.
    auto count = [&](std::uint32_t player, const std::string& what) {
        return std::ranges::count(lines, std::pair(player, what));
    };
    EXPECT_GE(count(1, "w #2 hello"), 1);
    EXPECT_EQ(count(1, "w #2 hello"), count(2, "w #1 you said: hello"));
    EXPECT_GE(count(2, "w #1 hi\x07 there"), 1);
    EXPECT_EQ(count(2, "w #1 hi\x07 there"), count(1, "w #2 you said: hi there"));
    EXPECT_EQ(lines.size(), 2 * (count(1, "w #2 hello") + count(2, "w #1 hi\x07 there")));
}

TEST(Bot, ARefusedJoinEndsTheBotAfterItsReason) {
    norv_net::server::Rules rules;
    rules.filter = true;
    rules.words.insert(norv_net::names::fold_listed_word("rude"));
    TestClock clock;
    GameServer server(64, norv_net::steady_clock(), rules);
    Command::Bot options = walker("Rude Boy");
    options.seconds = 30;
    Rig rig(server, options, clock);
    ASSERT_TRUE(GameServer::until([&] {
        rig.step(0ms);
        return rig.ended != Ending::Running;
    }));
    EXPECT_EQ(rig.ended, Ending::Refused);
    EXPECT_EQ(rig.lines.back(), "refused: " + std::string(norv_net::names::kNameNotAllowed));
}

// The subcommand itself, as a script runs it.
TEST(Bot, TheSubcommandJoinsAndTellsARefusalByItsStatus) {
    norv_net::server::Rules rules;
    rules.filter = true;
    rules.words.insert(norv_net::names::fold_listed_word("rude"));
    GameServer server(64, norv_net::steady_clock(), rules);
    TempDir dir;
    ServerProgram walked({"bot", server.address(), "--name", "alice", "--walk", "--seconds", "0.5"}, dir.path());
    Ran done = walked.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(std::regex_search(done.out,
                                  std::regex("^[0-9:]{8} bot alice \\([0-9a-f]{8}\\) connecting to 127\\.0\\.0\\.1:")))
        << done.out;
    EXPECT_TRUE(std::regex_search(done.out, std::regex("\n[0-9:]{8} done after 0\\.5 s\n$"))) << done.out;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "bot-alice.key"));
    EXPECT_TRUE(GameServer::until([&] { return server.logged("#1 alice out: said bye"); }));

    ServerProgram refused({"bot", server.address(), "--name", "rude", "--walk"}, dir.path());
    Ran out = refused.finish();
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.out.find("refused: "), std::string::npos) << out.out;

    ServerProgram climbing({"bot", server.address(), "--name", "../x"}, dir.path());
    Ran not_a_file = climbing.finish();
    EXPECT_EQ(not_a_file.status, 1);
    EXPECT_EQ(not_a_file.err, "../x: not a file name; give --key\n");
}

// A bot over a scripted handle, joined as #7 at once: the test writes the world, moves the clock by passes of
// 50 ms and reads what the bot sent.
struct Scripted {
    static constexpr std::uint32_t kMe = 7;
    using Sent = norv_net::client::ClientCommand;

    explicit Scripted(const Command::Bot& options)
        : parts{std::make_shared<norv_net::client::Inbox>(), std::make_shared<norv_net::client::SharedWorld>(),
                std::make_shared<norv_net::client::EventQueue>(), &clock},
          bot(
              config_of(options), norv_net::client::scripted(parts), clock,
              [this](const std::string& line) { lines.push_back(line.substr(9)); }, clock.now()) {
        world([](ClientWorld& w) {
            w.me = kMe;
            w.held_enabled = true;
        });
    }

    void world(const std::function<void(ClientWorld&)>& change) { parts.world->with(change); }
    // The passes up to run time `until` seconds (one at the start), and what they sent.
    std::vector<Sent> run_to(double until) {
        while (!started || std::chrono::duration<double>(clock.now() - TestClock::kStart).count() < until - 1e-9) {
            if (started) clock.advance(50ms);
            started = true;
            EXPECT_EQ(bot.pass(), Ending::Running);
        }
        return parts.inbox->take();
    }

    TestClock clock;
    norv_net::client::ClientParts parts;
    std::vector<std::string> lines;
    Bot bot;
    bool started = false;
};

using norv_net::proto::ClientMsg;
using norv_net::proto::ThingAction;
using norv_net::proto::ThingPlace;

template <class Msg>
std::vector<Msg> messages_in(const std::vector<Scripted::Sent>& sent) {
    std::vector<Msg> out;
    for (const auto& c : sent)
        if (const auto* m = std::get_if<Scripted::Sent::Message>(&c.value))
            if (const auto* msg = std::get_if<Msg>(&m->msg.value)) out.push_back(*msg);
    return out;
}
std::vector<ThingAction> actions_in(const std::vector<Scripted::Sent>& sent) {
    std::vector<ThingAction> out;
    for (const auto& things : messages_in<ClientMsg::Things>(sent))
        out.push_back(things.action);
    return out;
}
template <class Command>
std::vector<Command> commands_in(const std::vector<Scripted::Sent>& sent) {
    std::vector<Command> out;
    for (const auto& c : sent)
        if (const auto* command = std::get_if<Command>(&c.value)) out.push_back(*command);
    return out;
}

TEST(ScriptedBot, HoldsThrowsAndStowsOnTheWorldItSees) {
    Command::Bot options = walker("alice");
    options.walk = false;
    const norv_net::proto::Prop prop{0x1f, 11};
    options.hold = prop;
    Scripted s(options);
    const ThingAction make{ThingAction::Make{prop, norv_net::proto::HandSlot::Right}};
    auto item = [&](std::uint64_t rev, ThingPlace place) {
        s.world([&](ClientWorld& w) { w.things[100] = {100, rev, prop, place}; });
    };

    // Holding phase: Make at each check, every 0.5 s, until the world shows the item held; then nothing.
    EXPECT_EQ(actions_in(s.run_to(0)), std::vector{make});
    EXPECT_EQ(actions_in(s.run_to(0.5)), std::vector{make});
    item(1, {ThingPlace::Attached{Scripted::kMe, norv_net::proto::HandSlot::Right}});
    EXPECT_TRUE(actions_in(s.run_to(9.95)).empty());

    // Second 10: dropped 1 m above the centre (no own state was sent); again at the next check while still held.
    const ThingAction drop{ThingAction::Drop{100, 1, {10, 20, 2}}};
    EXPECT_EQ(actions_in(s.run_to(10)), std::vector{drop});
    EXPECT_EQ(actions_in(s.run_to(10.5)), std::vector{drop});

    // In flight, from the last drop: a motion every 0.1 s, along x and falling, for a second; then the rest 4 m
    // on and 1 m below, again every 0.1 s while the world still shows it moving.
    item(2, {ThingPlace::Loose{{10, 20, 2}, true, 0}});
    auto flight = s.run_to(11.7);
    auto motions = commands_in<Scripted::Sent::ThingMotion>(flight);
    ASSERT_EQ(motions.size(), 10u);
    for (std::size_t i = 0; i < motions.size(); ++i) {
        const auto& m = motions[i].motion;
        EXPECT_EQ(m.seq, i + 1);
        EXPECT_EQ(m.id, 100u);
        const float u = 0.05f + 0.1f * float(i);
        EXPECT_NEAR(m.pos[0], 10 + 4 * u, 1e-4) << "motion " << i;
        EXPECT_NEAR(m.pos[2], 2 - 2 * u * u, 1e-4) << "motion " << i;
        EXPECT_FLOAT_EQ(m.pos[1], 20);
    }
    const auto landed = actions_in(flight);
    ASSERT_EQ(landed.size(), 2u);
    for (const auto& action : landed)
        EXPECT_EQ(action, (ThingAction{ThingAction::Rest{100, 2, {14, 20, 0}}}));

    // At rest in the world: nothing more until second 20, when it is stowed; a gone item is made anew at 30.
    item(3, {ThingPlace::Loose{{14, 20, 0}, false, 0}});
    auto resting = s.run_to(19.95);
    EXPECT_TRUE(actions_in(resting).empty());
    EXPECT_TRUE(commands_in<Scripted::Sent::ThingMotion>(resting).empty());
    const ThingAction stow{ThingAction::Stow{100, 3}};
    EXPECT_EQ(actions_in(s.run_to(20)), std::vector{stow});
    s.world([](ClientWorld& w) { w.things.clear(); });
    EXPECT_TRUE(actions_in(s.run_to(29.95)).empty());
    EXPECT_EQ(actions_in(s.run_to(30)), std::vector{make});
}

TEST(ScriptedBot, AdoptsItsFirstOwnObjectAndLetsItGoOnAHandoff) {
    Command::Bot options = walker("alice");
    options.walk = false;
    options.own_car = true;
    Scripted s(options);
    auto announce = [&](std::uint32_t id, std::uint32_t owner) {
        norv_net::proto::NetObject object;
        object.id = id;
        object.owner = owner;
        object.model = kCarModel;
        object.pos = {14, 20, 1};
        s.parts.events->push(norv_net::client::ClientEvent{norv_net::client::ClientEvent::Object{object}});
    };
    auto spawns = messages_in<ClientMsg::Spawn>(s.run_to(0));
    ASSERT_EQ(spawns.size(), 1u);
    EXPECT_EQ(spawns[0].model, kCarModel);
    EXPECT_EQ(spawns[0].pos, (norv_net::proto::Vec3{14, 20, 1}));

    // Another player's object is not ours; the first of our own is the car, driven on every pass.
    announce(40, 3);
    EXPECT_TRUE(commands_in<Scripted::Sent::ObjectState>(s.run_to(0.5)).empty());
    announce(41, Scripted::kMe);
    auto driven = commands_in<Scripted::Sent::ObjectState>(s.run_to(1.0));
    ASSERT_EQ(driven.size(), 10u);
    for (const auto& state : driven)
        EXPECT_EQ(state.object, 41u);

    // Handed to #3: said once, no more states, and no new car asked for.
    announce(41, 3);
    auto after = s.run_to(3);
    EXPECT_EQ(std::ranges::count(s.lines, std::string("our car 41 went to #3")), 1);
    EXPECT_TRUE(commands_in<Scripted::Sent::ObjectState>(after).empty());
    EXPECT_TRUE(messages_in<ClientMsg::Spawn>(after).empty());
}

TEST(BotOptions, CentreAndKeyFileTexts) {
    struct Centre {
        const char* at;
        std::array<float, 3> want;
    } centres[] = {
        {"-1739.3,-4256.4,2.6", {-1739.3f, -4256.4f, 2.6f}},
        {"1,2", {1, 2, 0}},
        {"1,x,3,9", {1, 0, 3}},
        {"", {0, 0, 0}},
    };
    for (const auto& c : centres)
        EXPECT_EQ(centre_of(c.at), c.want) << c.at;
    EXPECT_EQ(default_key_file("alice"), "bot-alice.key");
    for (const char* name : {"../x", "a/b", ".", "..", "", "bell\x07"})
        EXPECT_EQ(default_key_file(name), std::nullopt) << name;
}

}  // namespace
}  // namespace tavo::bot
