// The fight rig against a real game server on 127.0.0.1: the rig's client on a test clock moved by the test, the
// game played by a second client of the project's own, whose key the rig pins.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "client/handle.hpp"
#include "fight_rig/rig.hpp"
#include "fight_rig/run.hpp"
#include "game_server.hpp"
#include "run_program.hpp"
#include "security/identity.hpp"
#include "server/access.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace tavo::fight_rig {
namespace {

using namespace std::chrono_literals;
using norv_net::client::ClientEvent;
using norv_net::client::ClientHandle;
using norv_net::client::ClientWorld;
using norv_net::proto::ServerMsg;
using norv_net::proto::StateFields;
using norv_net::test_support::GameServer;
using norv_net::test_support::TestClock;

// The flag bit in a player's state that makes the rig stop because its peer is in a vehicle.
constexpr std::uint16_t kInVehicle = 0x0008;

std::string upper(std::string text) {
    // The inner cast is needed because toupper is undefined for negative values, which a plain
    // char may hold.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Starts a client and throws when that fails, since an ASSERT cannot be used in a function that
// returns a value. The game's clients run on the steady clock by default, and the rig's client
// gets the test clock.
ClientHandle client_for(const GameServer& server, std::string name, norv_net::IdentityKey key,
                        const norv_net::Clock& clock = norv_net::steady_clock()) {
    auto started = norv_net::client::start_with(server.address(), std::move(name), std::move(key),
                                                norv_net::client::program_hello_options(), clock);
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
}

// Waits until the server has given the client its number. On a timeout the test is marked as
// failed and the result is 0.
std::uint32_t number_of(const ClientHandle& client) {
    std::uint32_t me = 0;
    EXPECT_TRUE(GameServer::until([&] { return client.world().me.has_value(); }));
    client.read_world([&](const ClientWorld& w) { me = w.me.value_or(0); });
    return me;
}

// Wall time, as printed in the FIGHT lines. It is a different reading from clock.now(), which
// serves for spans of time.
std::int64_t wall_ms(const TestClock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// "FIGHT {ms} {rest}" as the ms and the rest.
std::pair<std::int64_t, std::string> split(const std::string& line) {
    std::smatch m;
    // A line without a time, such as "HP requested=75 lost=75 remaining=125", comes back whole
    // with -1 as its time.
    if (!std::regex_match(line, m, std::regex("FIGHT ([0-9]+) (.*)"))) return {-1, line};
    return {std::stoll(m[1]), m[2]};
}

// One fight: the game joined first, then the rig's client, with the game's key pinned in upper case (the game's
// own is lower case).
struct Bout {
    // Waiting for game_id before the rig's client is started makes sure that the game is in first.
    // The upper-case pin means that each fight in these tests also depends on keys being compared
    // without regard to case.
    Bout(const GameServer& server, TestClock& clock, Mode mode, std::uint16_t lag = 0, std::uint8_t loss = 0)
        : server(server),
          clock(clock),
          game_key(*norv_net::identity::generate()),
          game(client_for(server, "game", game_key)),
          game_id(number_of(game)),
          handle(client_for(server, "sparring", *norv_net::identity::generate(), clock)),
          rig_start(clock.now()),
          rig(
              Fight{mode, lag, loss, upper(norv_net::identity::public_hex(game_key))}, handle, clock,
              [this](const std::string& line) { out.push_back(line); },
              [this](const std::string& line) { err.push_back(line); }) {
        state.pos = {0, 0, 1};
        state.vital = 200;
    }

    // Members are initialized in the order of their declaration, so this order matters. The game
    // and its number come before the rig's client, and the two line vectors come before the rig
    // whose callbacks fill them. The rig is also destroyed before the client it refers to.
    const GameServer& server;
    TestClock& clock;
    // The client gets a copy, so the key stays here for the pin and for announcing the game a
    // second time.
    norv_net::IdentityKey game_key;
    ClientHandle game;
    std::uint32_t game_id;
    ClientHandle handle;
    // Taken just before the rig is built. The test clock does not move in between, so this is also
    // the rig's own starting instant.
    Instant rig_start;
    std::vector<std::string> out, err;
    Rig rig;
    // Keeps the first result other than Running, after which the rig is not passed again.
    Outcome outcome = Outcome::Running;
    StateFields state;  // the game's, sent again with a new sequence number by send_state
    std::vector<ClientEvent> game_heard;
    // Keeps further clients connected after the function that started them has returned.
    std::vector<ClientHandle> others;

    // Polls the world of the rig's client until the condition holds, and returns false if it does
    // not come true in time. The answer is carried out of the callback in a local variable, as the
    // world is only lent to it.
    bool rig_sees(const std::function<bool(const ClientWorld&)>& seen) const {
        return GameServer::until([&] {
            bool yes = false;
            handle.read_world([&](const ClientWorld& w) { yes = seen(w); });
            return yes;
        });
    }
    std::uint32_t rig_id = 0;
    // Both in, and each known to the other.
    bool ready() {
        // The rig's client must have its number and know the game before the number is read.
        if (!rig_sees([&](const ClientWorld& w) { return w.me && w.players.contains(game_id); })) return false;
        rig_id = number_of(handle);
        // A client's player list leaves out the client itself, so one entry here is the rig.
        return GameServer::until([&] { return game.world().players.size() == 1; });
    }
    // The game's state, waited for until the rig's client has it, on a clock that stands still meanwhile: its
    // receive instant is the clock's now.
    void send_state() {
        // The number goes up before sending, because the wait below tells this state from the
        // previous one by its number alone. All other fields may be unchanged.
        ++state.seq;
        game.send_state(state);
        rig_sees([&](const ClientWorld& w) {
            auto it = w.player_states.find(game_id);
            return it != w.player_states.end() && it->second.state.seq == state.seq;
        });
    }
    void pass() {
        // Once the rig has ended, further calls do nothing, so a late pass cannot replace the
        // outcome or add lines.
        if (outcome == Outcome::Running) outcome = rig.pass();
    }
    // Passes without moving the clock until the rig has printed `count` lines holding `part`.
    bool pass_until(std::string_view part, std::size_t count) {
        // Messages arrive in real time while the test clock stands still, so the lines printed
        // here carry the same time however long the wait takes. The wait also ends when the rig
        // stops, so a caller that cares must look at the outcome.
        return GameServer::until([&] {
            pass();
            return lines_with(part) >= count || outcome != Outcome::Running;
        });
    }
    // Ready, the game's first state, and the pass that starts the fight.
    bool begin() {
        if (!ready()) return false;
        send_state();
        pass();
        return outcome == Outcome::Running;
    }
    // Passes 10 ms apart until `until` of fight time or the rig's end, the game's state sent again every 100 ms;
    // `at` runs before each pass with its fight time.
    void fight(std::chrono::milliseconds until, const std::function<void(std::chrono::milliseconds)>& at = {}) {
        // The order within a step matters: the clock moves, then `at` may change the game's state,
        // then that state is sent, and only then does the rig pass. A change made at 4900 ms is
        // therefore known to the rig in the pass at 4900 ms. The time counts from this call.
        for (auto t = 10ms; t <= until && outcome == Outcome::Running; t += 10ms) {
            clock.advance(10ms);
            if (at) at(t);
            // The rig stops when the peer's state is more than 500 ms old, so sending it every 100
            // ms keeps the fight alive.
            if (t % 100ms == 0ms) send_state();
            pass();
        }
    }
    // A melee hit by the game on the rig. The number of the rig must be known by then, which is
    // what ready() sees to.
    void strike(std::int32_t damage, std::int32_t bone) {
        norv_net::proto::Impact hit;
        hit.target.value = norv_net::proto::ImpactTarget::Player{rig_id};
        hit.kind = norv_net::proto::ImpactKind::Melee;
        hit.damage = damage;
        hit.bone = bone;
        game.impact(hit);
    }
    std::size_t lines_with(std::string_view part) const {
        return std::ranges::count_if(out, [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // What the game heard from the rig, kept across calls.
    template <class E>
    std::vector<E> game_events() {
        // Events are taken from the client into game_heard first and only then filtered. A search
        // for one type therefore does not lose events of another type that a later call asks for.
        for (auto& e : game.events())
            game_heard.push_back(std::move(e));
        std::vector<E> found;
        for (const auto& e : game_heard)
            if (const auto* x = std::get_if<E>(&e.value)) found.push_back(*x);
        return found;
    }
    // Sends a message to the rig as the server would.
    void tell_rig(ServerMsg msg) const {
        // Puts the message straight into the rig's outgoing queue on the server, under the
        // server's lock. The server's own record of the players stays as it was, so the rig can be
        // shown things that did not happen there.
        norv_net::server::with_lock(server.handle(), [&](norv_net::server::ServerState& s) {
            return s.players.at(rig_id).outbound.send(std::move(msg));
        });
    }
};

TEST(FightRig, StartChecksInTheirOrder) {
    const std::string mode_text = "Need --isolated-fight, a literal loopback socket and exactly one fight mode";
    const std::string key_text = "Pin the consenting local game's verified public key in TAVO_FIGHT_PEER";
    const std::string key(64, 'a');
    // The fields are, in order, isolated fight, spar, echo, lag and loss.
    const FightOptions spar{true, true, false, std::nullopt, std::nullopt};
    struct Case {
        const char* what;
        FightOptions options;
        std::string server;
        std::optional<std::string> key;
        std::string error;  // empty: accepted
    } cases[] = {
        {"a name", spar, "localhost:30120", key, mode_text},
        {"another network", spar, "192.168.1.2:30120", key, mode_text},
        {"port 0", spar, "127.0.0.1:0", key, mode_text},
        {"no port", spar, "127.0.0.1", key, mode_text},
        {"both modes", {true, true, true, std::nullopt, std::nullopt}, "127.0.0.1:30120", key, mode_text},
        {"no mode", {true, false, false, 40, std::nullopt}, "127.0.0.1:30120", key, mode_text},
        {"no --isolated-fight", {false, true, false, std::nullopt, std::nullopt}, "127.0.0.1:30120", key, mode_text},
        {"the first check before the key", spar, "localhost:30120", std::nullopt, mode_text},
        {"IPv6 loopback", spar, "[::1]:30120", key, ""},
        {"another loopback address", spar, "127.0.0.2:30120", key, ""},
        {"no key", spar, "127.0.0.1:30120", std::nullopt, key_text},
        {"63 digits", spar, "127.0.0.1:30120", key.substr(1), key_text},
        {"65 digits", spar, "127.0.0.1:30120", key + "a", key_text},
        {"not hex", spar, "127.0.0.1:30120", key.substr(1) + "g", key_text},
        {"upper case", spar, "127.0.0.1:30120", upper(key), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fight = check_start(c.options, c.server, c.key);
        if (c.error.empty()) {
            ASSERT_TRUE(fight) << fight.error();
            // The key is kept as it was given, upper case included, so whoever compares it later
            // has to ignore case.
            EXPECT_EQ(fight->peer_key, *c.key);
        } else {
            ASSERT_FALSE(fight);
            EXPECT_EQ(fight.error(), c.error);
        }
    }
    auto echo = check_start({true, false, true, 40, 25}, "127.0.0.1:30120", key);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->mode, Mode::Echo);
    EXPECT_EQ(echo->lag, 40);
    EXPECT_EQ(echo->loss, 25);
}

TEST(FightRig, LossDropsEachActionThatFillsAHundred) {
    struct Case {
        std::uint8_t loss;
        std::string drops;  // of twelve actions in a row, x for a drop
    } cases[] = {
        {0, "............"},
        {25, "...x...x...x"},
        {30, "...x..x..x.."},
        {100, "xxxxxxxxxxxx"},
    };
    // The drops follow a running total and not chance. With a loss of 30 the total goes 30, 60,
    // 90, 120, so the fourth action is dropped and 20 is carried over. Then 50, 80, 110 drops the
    // seventh, and 40, 70, 100 drops the tenth.
    for (const auto& c : cases) {
        LossBudget budget(c.loss);
        std::string got;
        for (int i = 0; i < 12; ++i)
            got += budget.drops() ? 'x' : '.';
        EXPECT_EQ(got, c.drops) << int(c.loss);
    }
    // Ties keep the order they were scheduled in.
    ActionQueue queue;
    // Two swings share the time 5 and differ only in having a target, which makes their order
    // visible. The hit due at 3 is added between them and must still come out first.
    schedule(queue, 5, Action{Action::Swing{true}});
    schedule(queue, 3, Action{Action::Hit{}});
    schedule(queue, 5, Action{Action::Swing{false}});
    std::vector<std::string> order;
    for (const auto& [due, action] : queue) {
        const auto* swing = std::get_if<Action::Swing>(&action.what);
        order.push_back(std::to_string(due) + (swing ? (swing->targeted ? " at" : " none") : " hit"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"3 hit", "5 at", "5 none"}));
}

TEST(FightRig, OwnStateBesideOrAheadOfThePeer) {
    StateFields peer;
    peer.pos = {10, 20, 3};
    peer.heading = 90;
    peer.vital = 150;
    peer.flags = 0x0001;
    peer.long_b = 0x99;
    // The offset is 1.2 along (-sin, cos) of the peer's heading. At 90 degrees that takes 1.2 from
    // x, 10 - 1.2 = 8.8, and leaves y alone. The heading is turned by 180 to 270.
    StateFields beside = own_state(peer, false, 125);
    EXPECT_NEAR(beside.pos[0], 8.8f, 1e-4);
    EXPECT_NEAR(beside.pos[1], 20, 1e-4);
    EXPECT_EQ(beside.pos[2], 3);
    EXPECT_EQ(beside.heading, 270);
    // The vital value is the one passed in and not the peer's 150, and neither the peer's flags
    // nor its long_b is carried over.
    EXPECT_EQ(beside.vital, 125);
    EXPECT_EQ(beside.flags, 0);
    EXPECT_EQ(beside.long_b, 0x6a80c4af98380786u);
    EXPECT_EQ(beside.seat, -128);
    EXPECT_EQ(own_state(peer, false, 0).flags, 0x0080) << "dead";
    peer.heading = -270;
    // Turning -270 by 180 gives -90, which has to be wrapped to 270.
    EXPECT_EQ(own_state(peer, false, 1).heading, 270) << "never negative";

    peer.heading = 0;
    // With the second argument true the offset is 2 along (cos, sin) of the heading, so at heading
    // 0 x goes from 10 to 12. The sine and cosine are exact there, which allows an exact
    // comparison.
    StateFields ahead = own_state(peer, true, 1);
    EXPECT_EQ(ahead.pos, (std::array<float, 3>{12, 20, 3}));
    // With the position put back, the two states must be equal in full. The vital value stays the
    // peer's 150, although 1 was passed in.
    ahead.pos = peer.pos;
    EXPECT_EQ(ahead, peer) << "the rest is the peer's";
    EXPECT_EQ(hp_loss(200, 75), 75);
    // A hit cannot take more than is left: 75 asked of 50 takes 50.
    EXPECT_EQ(hp_loss(50, 75), 50);
}

TEST(FightRig, SparsOnItsScheduleTakesHitsDiesAndRespawns) {
    TestClock clock;
    GameServer server;
    Bout bout(server, clock, Mode::Spar);
    ASSERT_TRUE(bout.begin());
    // Read after the pass that starts the fight and before the clock moves, so subtracting it
    // turns the printed times into fight time.
    const std::int64_t start = wall_ms(clock);
    std::optional<StateFields> rig_seen;  // the rig's state as the game saw it, after the respawn
    // The fight ends by itself at 60 s. The extra second lets the loop run into that end instead
    // of stopping first.
    bout.fight(61s, [&](std::chrono::milliseconds t) {
        // By 40 s the rig has died at 27 s and come back at 32 s, so this is its state after the
        // respawn.
        if (t == 40s) {
            GameServer::until([&] { return bout.game.world().player_states.contains(bout.rig_id); });
            rig_seen = bout.game.world().player_states.at(bout.rig_id).state;
        }
        // The game steps 10 m away as the second swing's hit falls due: that hit is not sent.
        if (t == 4900ms) bout.state.pos[0] += 10;
        // The last swing falls at 22 s and its hit at 22.4 s, so the strikes come when the rig has
        // nothing else due.
        if (t == 25s || t == 26s || t == 27s) {
            bout.strike(75, 11);
            // The count is 1, 2 and 3 for the three strikes. Waiting for the line before the clock
            // moves on gives each strike its exact time, such as 25000.
            bout.pass_until("received - bot 75", std::size_t((t - 24s) / 1s));
        }
    });
    EXPECT_EQ(bout.outcome, Outcome::Finished);
    EXPECT_TRUE(bout.err.empty());

    std::vector<std::string> swings, fought;
    for (const std::string& line : bout.out) {
        auto [ms, rest] = split(line);
        // Lines without a time get no prefix, so the HP lines are compared as they were printed.
        std::string at = ms < 0 ? "" : std::to_string(ms - start) + " ";
        (rest.starts_with("throw") || rest.starts_with("sent") ? swings : fought).push_back(at + rest);
    }
    std::vector<std::string> want_swings;
    // Swings come every 2500 ms from 2000, and every third one, starting with the first, has no
    // target. A swing at the game is followed by its hit 400 ms later. For k = 1 the swing is at
    // 4500 and the hit would be at 4900, when the game has stepped away, so only the swing is
    // expected.
    for (int k = 0; k < 9; ++k) {
        const int due = 2000 + 2500 * k;
        want_swings.push_back(std::to_string(due) + (k % 3 == 0 ? " throw - none 0 -1" : " throw - game 0 -1"));
        if (k % 3 != 0 && k != 1) want_swings.push_back(std::to_string(due + 400) + " sent - game 20 -1");
    }
    EXPECT_EQ(swings, want_swings);
    // The health goes 200, 125, 50, 0. The third hit asks for 75 but loses only the 50 that are
    // left, and it brings a death where the others bring a stagger. The respawn follows 5 s after
    // the death, and the last line shows both sides at 200.
    EXPECT_EQ(fought, (std::vector<std::string>{
                          "25000 received - bot 75 11",
                          "HP requested=75 lost=75 remaining=125",
                          "25000 applied - bot 75 11",
                          "25000 stagger - bot 0 -1",
                          "26000 received - bot 75 11",
                          "HP requested=75 lost=75 remaining=50",
                          "26000 applied - bot 75 11",
                          "26000 stagger - bot 0 -1",
                          "27000 received - bot 75 11",
                          "HP requested=75 lost=50 remaining=0",
                          "27000 applied - bot 75 11",
                          "27000 death - bot 0 -1",
                          "32000 respawn - bot 0 -1",
                          "60000 end - - 200 200",
                      }));

    // What the game heard: the nine swings, the five hits, the death by its hand and the respawn.
    const std::uint32_t rig = bout.rig_id;
    // The respawn is the last of these events to be sent, so the counts below are taken once it
    // has arrived.
    ASSERT_TRUE(GameServer::until([&] { return bout.game_events<ClientEvent::Respawned>().size() == 1; }));
    auto melees = bout.game_events<ClientEvent::Melee>();
    ASSERT_EQ(melees.size(), 9u);
    // Nine swings less the three without a target.
    EXPECT_EQ(std::ranges::count(melees, std::optional(bout.game_id), &ClientEvent::Melee::target), 6);
    auto hits = bout.game_events<ClientEvent::Impact>();
    // Six swings had a target, and one of their hits was held back because the game had moved
    // away.
    ASSERT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits[0].from, rig);
    EXPECT_EQ(hits[0].impact.damage, 20);
    EXPECT_EQ(hits[0].impact.kind, norv_net::proto::ImpactKind::Melee);
    auto deaths = bout.game_events<ClientEvent::Died>();
    ASSERT_EQ(deaths.size(), 1u);
    EXPECT_EQ(deaths[0].id, rig);
    EXPECT_EQ(deaths[0].killer, bout.game_id);
    // The rig stood beside the game, facing it.
    ASSERT_TRUE(rig_seen);
    // The game stands at x = 10 with heading 0 after its step. The offset of 1.2 then goes along
    // y, and the turned heading is 180.
    EXPECT_NEAR(rig_seen->pos[0], 10, 1e-4);
    EXPECT_NEAR(rig_seen->pos[1], 1.2f, 1e-4);
    EXPECT_EQ(rig_seen->heading, 180);
    EXPECT_EQ(rig_seen->vital, 200);
}

TEST(FightRig, EchoesEachActionAfterItsDelayLessWhatTheLossDrops) {
    // The game's seven swings, alternately at nothing and at the rig, with its one state: eight actions.
    const std::vector<bool> at_rig = {false, true, false, true, false, true, false};
    // The state comes first and counts towards the loss, though sending it prints no line. At 25
    // percent the total is 25 after the state and reaches 100 at the third swing and again at the
    // seventh. At 100 percent all eight actions are dropped. A drop is printed with "none" even
    // for a swing that had a target, and a dropped state prints a line too.
    struct Case {
        std::uint8_t loss;
        std::vector<std::string> due;
        bool state_sent;
    } cases[] = {
        {0,
         {"throw - none 0 -1", "throw - game 0 -1", "throw - none 0 -1", "throw - game 0 -1", "throw - none 0 -1",
          "throw - game 0 -1", "throw - none 0 -1"},
         true},
        {25,
         {"throw - none 0 -1", "throw - game 0 -1", "drop - none 0 -1", "throw - game 0 -1", "throw - none 0 -1",
          "throw - game 0 -1", "drop - none 0 -1"},
         true},
        {100, std::vector<std::string>(8, "drop - none 0 -1"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.loss));
        TestClock clock;
        GameServer server;
        Bout bout(server, clock, Mode::Echo, 40, c.loss);
        // Only the meeting is awaited here, with no pass yet, so the state sent next is the first
        // one the rig acts on.
        ASSERT_TRUE(bout.ready());
        bout.state.heading = 90;
        bout.send_state();
        for (std::size_t i = 0; i < at_rig.size(); ++i) {
            bout.game.melee(at_rig[i] ? std::optional(bout.rig_id) : std::nullopt);
            // Waiting for each swing before the next one fixes their order. The clock stands
            // still, so all of them have the same cause time and fall due together.
            ASSERT_TRUE(bout.pass_until("received", i + 1));
        }
        const std::int64_t cause = wall_ms(clock);
        // Lines from here on belong to actions that fell due, while those before it only report
        // what was received.
        const std::size_t heard = bout.out.size();
        // The lag of 40 ms comes on top of a fixed 150 ms, so the actions fall due at 190 ms. One
        // pass just before that and one exactly on it pin down the limit.
        clock.advance(189ms);
        bout.pass();
        EXPECT_EQ(bout.out.size(), heard) << "nothing falls due before 190 ms";
        clock.advance(1ms);
        bout.pass();
        std::vector<std::string> due;
        for (std::size_t i = heard; i < bout.out.size(); ++i) {
            auto [ms, rest] = split(bout.out[i]);
            EXPECT_EQ(ms, cause + 190) << rest;
            due.push_back(rest);
        }
        EXPECT_EQ(due, c.due);
        EXPECT_EQ(bout.outcome, Outcome::Running);

        const std::size_t throws = std::ranges::count_if(due, [](const auto& l) { return l.starts_with("throw"); });
        // With nothing thrown, waiting for a count of zero would succeed at once and show nothing.
        if (throws > 0) {
            EXPECT_TRUE(GameServer::until([&] { return bout.game_events<ClientEvent::Melee>().size() == throws; }));
        }
        if (c.state_sent) {
            // The game's own state, 2 m ahead of it, stamped with the rig's time of the action.
            const std::uint32_t rig = bout.rig_id;
            ASSERT_TRUE(GameServer::until([&] { return bout.game.world().player_states.contains(rig); }));
            StateFields seen = bout.game.world().player_states.at(rig).state;
            // The clock has moved by 189 + 1 ms since the rig was built, so the stamp is 190, the
            // time of sending and not that of the cause.
            EXPECT_EQ(seen.word_b,
                      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - bout.rig_start).count());
            // The game is at the origin with heading 90, where an offset of 2 along (cos, sin)
            // goes entirely along y. Unlike in sparring, the heading is not turned round.
            EXPECT_NEAR(seen.pos[0], 0, 1e-4);
            EXPECT_NEAR(seen.pos[1], 2, 1e-4);
            EXPECT_EQ(seen.heading, 90);
        }
    }
}

TEST(FightRig, EveryOtherStopSaysWhyAndFails) {
    // `act` brings the condition about in a running fight, and `line` is the one error line the
    // rig must then print.
    struct Case {
        const char* condition;
        Mode mode;
        std::function<void(Bout&)> act;
        std::string line;
    } cases[] = {
        {"a third player joins", Mode::Spar,
         [](Bout& b) {
             b.others.push_back(client_for(b.server, "third", *norv_net::identity::generate()));
             // The list leaves out the rig itself, so two entries are the game and the newcomer.
             b.rig_sees([](const ClientWorld& w) { return w.players.size() == 2; });
         },
         "fight stopped: a third player joined"},
        {"the game leaves", Mode::Spar,
         [](Bout& b) {
             b.game.close();
             b.rig_sees([&](const ClientWorld& w) { return !w.players.contains(b.game_id); });
         },
         "fight stopped: the peer left"},
        {"the game leaves and another comes in", Mode::Echo,
         [](Bout& b) {
             // The rig does not pass between the two changes. It therefore finds one player, as
             // before, but under another number, and must not take the newcomer for its peer.
             b.game.close();
             b.rig_sees([&](const ClientWorld& w) { return !w.players.contains(b.game_id); });
             b.others.push_back(client_for(b.server, "next", *norv_net::identity::generate()));
             b.rig_sees([](const ClientWorld& w) { return w.players.size() == 1; });
         },
         "fight stopped: the pinned numbers changed"},
        {"another key under the game's number", Mode::Spar,
         [](Bout& b) {
             // The server still has the real game connected, and only the rig is told that the
             // number now belongs to another key.
             b.tell_rig(ServerMsg{ServerMsg::Left{b.game_id}});
             std::string other = norv_net::identity::public_hex(*norv_net::identity::generate());
             b.tell_rig(ServerMsg{ServerMsg::Joined{{b.game_id, "game", other, std::nullopt}}});
             b.rig_sees([&](const ClientWorld& w) {
                 return w.players.contains(b.game_id) && w.players.at(b.game_id).key == other;
             });
         },
         "Unexpected peer; refusing fight"},
        {"the rig's connection ends", Mode::Spar,
         [](Bout& b) {
             b.server.kick(b.rig_id, "enough");
             // The client drops its own number when the connection ends, which is how the end
             // shows in its world.
             b.rig_sees([](const ClientWorld& w) { return !w.me; });
         },
         "fight stopped: the connection ended"},
        {"the game's state is older than 500 ms", Mode::Echo, [](Bout& b) { b.clock.advance(501ms); },
         "fight stopped: the peer's state is stale"},
        {"the game's state is gone", Mode::Spar,
         [](Bout& b) {
             // Announced again: the client forgets what it had of the player.
             b.tell_rig(ServerMsg{
                 ServerMsg::Joined{{b.game_id, "game", norv_net::identity::public_hex(b.game_key), std::nullopt}}});
             b.rig_sees([&](const ClientWorld& w) { return !w.player_states.contains(b.game_id); });
         },
         "fight stopped: no state from the peer"},
        {"the game gets into a vehicle", Mode::Spar,
         [](Bout& b) {
             b.state.flags = kInVehicle;
             b.send_state();
         },
         "fight stopped: the peer is in a vehicle"},
        {"the game swings at someone else", Mode::Echo,
         [](Bout& b) {
             b.tell_rig(ServerMsg{ServerMsg::Melee{b.game_id, 77}});
         },
         "fight stopped: the peer swung at someone else"},
        {"more than 512 actions wait", Mode::Echo,
         [](Bout& b) {
             // The clock stands still, so none of these swings falls due and the queue has to hold
             // them all, one more than the limit of 512.
             for (int i = 0; i < 513; ++i)
                 b.tell_rig(ServerMsg{ServerMsg::Melee{b.game_id, std::nullopt}});
         },
         "fight stopped: more than 512 actions pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        TestClock clock;
        GameServer server;
        Bout bout(server, clock, c.mode);
        ASSERT_TRUE(bout.begin());
        // Ten passes with a fresh state first, so that the stop comes out of a fight that was
        // running well.
        bout.fight(100ms);
        c.act(bout);
        // Some of the messages are sent without waiting for their arrival, so the rig is passed
        // until it ends and not just once.
        EXPECT_TRUE(GameServer::until([&] {
            bout.pass();
            return bout.outcome != Outcome::Running;
        }));
        EXPECT_EQ(bout.outcome, Outcome::Stopped);
        // The whole list is compared, so a second line or a repeated one would fail as well.
        EXPECT_EQ(bout.err, std::vector<std::string>{c.line});
    }
}

TEST(FightRig, TimesOutWhenNoGameComes) {
    TestClock clock;
    GameServer server;
    ClientHandle handle = client_for(server, "sparring", *norv_net::identity::generate(), clock);
    std::vector<std::string> err;
    // Nobody else joins, so the pinned key is never looked for in a player and the rig only waits.
    Rig rig(
        Fight{Mode::Spar, 0, 0, std::string(64, 'a')}, handle, clock, [](const std::string&) {},
        [&](const std::string& line) { err.push_back(line); });
    // The wait lasts 90 s. At 89.99 s the rig still runs, and the pass at exactly 90 s stops it.
    clock.advance(89'990ms);
    EXPECT_EQ(rig.pass(), Outcome::Running);
    clock.advance(10ms);
    EXPECT_EQ(rig.pass(), Outcome::Stopped);
    EXPECT_EQ(err, std::vector<std::string>{"fight timed out"});
}

// The subcommand itself, on the real clock.
TEST(FightRig, TheSubcommandJoinsAsSparringAndTellsAStopByItsStatus) {
    GameServer server;
    TempDir dir;
    auto game_key = *norv_net::identity::generate();
    const std::string pinned = norv_net::identity::public_hex(game_key);
    const std::string other = norv_net::identity::public_hex(*norv_net::identity::generate());
    struct Case {
        std::string key;
        std::string err;
    } cases[] = {
        {other, "Unexpected peer; refusing fight\n"},
        {pinned, "fight stopped: the peer left\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // The server is shared by both cases, so the search below has to skip the join line that
        // the first case left behind.
        const std::size_t joins = server.lines().size();
        ServerProgram rig({"bot", server.address(), "--isolated-fight", "--spar"}, dir.path(),
                          {"TAVO_FIGHT_PEER=" + c.key});
        ASSERT_TRUE(GameServer::until([&] {
            auto lines = server.lines();
            return std::any_of(lines.begin() + std::ptrdiff_t(joins), lines.end(),
                               [](const std::string& l) { return l.find(" sparring (") != std::string::npos; });
        }));
        // The game joins only after the rig's own join has shown up in the server's lines.
        ClientHandle game = client_for(server, "game", game_key);
        StateFields state;
        state.seq = 1;
        state.vital = 200;
        game.send_state(state);
        // With the other key the rig refuses the game as soon as it sees it, so there is no fight
        // to wait for.
        if (c.key == pinned) {
            // Fighting once the rig has mirrored the state; then the game goes.
            ASSERT_TRUE(GameServer::until([&] { return game.world().player_states.size() == 1; }));
            // The mirrored state shows that the rig had accepted the key, so leaving now gives the
            // message about the peer and not the one about the key.
            game.close();
        }
        Ran ran = rig.finish();
        // Both stops give status 1, so a caller can tell them from a finished fight without
        // reading the text.
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, c.err);
        // The first swing is due only 2 s into the fight, which is over before that, so nothing is
        // printed here.
        EXPECT_EQ(ran.out, "");
    }
    // A key of 63 digits fails the start check, so the program ends with its message before any
    // fight, again with status 1.
    Ran unpinned = run_program({"bot", server.address(), "--isolated-fight", "--echo-fight"}, dir.path(),
                               {"TAVO_FIGHT_PEER=" + pinned.substr(1)});
    EXPECT_EQ(unpinned.status, 1);
    EXPECT_EQ(unpinned.err, "Pin the consenting local game's verified public key in TAVO_FIGHT_PEER\n");
}

}  // namespace
}  // namespace tavo::fight_rig
