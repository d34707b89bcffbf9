/*
 * Drives the race script with seated players and a hand-moved clock, and judges it by the notices,
 * events and server state it leaves. A test seats players, loads the script over a stored JSON
 * text, sends commands or events as a player, ticks, and then reads that player's queue. Positions
 * and seats come from place, walk and drive, which write the server state directly. Reading a
 * queue empties it, so a check sees what came since the last read, and some reads serve only to
 * clear it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bundled/default_scripts.hpp"
#include "proto/records.hpp"

// The race resource's server script: players race on fake connections, the
// test moves them and their cars, and the harness's clock runs the tick.
namespace tavo::bundled {
namespace {

using namespace std::chrono_literals;
using testing::DefaultScripts;
using testing::JsonValue;
using testing::Lines;
using testing::ServerMsg;
using testing::ServerState;

using Events = std::vector<std::pair<std::string, std::vector<JsonValue>>>;

// The numbers of a JSON array, whichever form the bridge gave each.
std::vector<double> numbers(const JsonValue& array) {
    // Elements that are no numbers are left out without an error, so a damaged array shows up as a
    // shorter result. A mix such as a floating -2.5, a signed -6 and an unsigned 0 comes out as
    // {-2.5, -6, 0}.
    std::vector<double> out;
    for (const JsonValue& v : std::get<JsonValue::Array>(array.value))
        std::visit(
            [&](const auto& n) {
                // A bool is arithmetic too, so true would come out as 1.
                if constexpr (std::is_arithmetic_v<std::decay_t<decltype(n)>>) out.push_back(double(n));
            },
            v.value);
    return out;
}

// Start line at the origin, then every 100 m north; the grid forms south of it.
const char* kLoop = R"({"points": [[0, 0, 0], [0, 100, 0], [0, 200, 0], [0, 300, 0]],
                        "car": "3d45e1e69ec09232", "hour": 12, "minute": 0, "weather": "clear"})";

class RaceScripts : public DefaultScripts {
protected:
    // Null until the script is first loaded. It must be set again after each
    // running.erase("race"), as the tests that reload do.
    script::testing::Harness* race = nullptr;

    // The store holds `races` (a JSON object text) and, when given, `tracks`.
    void load_race(const std::string& races, const std::string& tracks = "",
                   const std::function<std::string(std::string)>& edit = nullptr) {
        // The store has to be on disk before the script loads, because the script reads its races
        // from there. With races "{}" and no tracks the file holds {"races": {}}. Calling this
        // again in one test replaces the store and starts the script afresh.
        std::string store = "{\"races\": " + races;
        if (!tracks.empty()) store += ", \"tracks\": " + tracks;
        write_text(dir.path() / "race.json", store + "}");
        running.erase("race");
        race = &load("race", edit);
    }

    // One tick is 250 ms of the harness's clock, so 4 make a second and 20 the five-second
    // countdown. A script error fails the test but doesn't stop the loop.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i)
            for (const std::string& error : race->advance(250ms))
                ADD_FAILURE() << error;
    }

    // Writes the position both as pos and in last_state, stamped with the current clock. The
    // player must be seated already, since at() throws for an unknown number.
    void place(std::uint32_t n, float x, float y, float z = 0) {
        locked([&](ServerState& s) {
            auto& p = s.players.at(n);
            p.pos = norv_net::proto::Vec3{x, y, z};
            p.last_state = norv_net::server::LastState{{x, y, z}, clock.now()};
            // A driver's driving_at is renewed along with the position; a player on foot keeps the
            // old value.
            if (p.car) p.driving_at = clock.now();
        });
    }
    // In the driver's seat of `object`, or on foot.
    void drive(std::uint32_t n, std::optional<std::uint32_t> object) {
        locked([&](ServerState& s) {
            auto& p = s.players.at(n);
            p.car = object;
            p.driving_at = clock.now();
        });
    }
    // Moves player n to (x, y) in `steps` ticks, slower than a car's top speed when the steps are small.
    void walk(std::uint32_t n, float x, float y, int steps) {
        // The start is read once, before the loop moves the player, so the steps come out equal:
        // from (0, 100) to (0, 200) in 2 steps goes by (0, 150). The player needs a position
        // already, and z becomes 0 on the way.
        norv_net::proto::Vec3 from = locked([&](ServerState& s) { return *s.players.at(n).pos; });
        for (int i = 1; i <= steps; ++i) {
            // The float difference is multiplied first, so i / steps is never an integer division,
            // which would give 0 until the last step.
            place(n, from[0] + (x - from[0]) * i / steps, from[1] + (y - from[1]) * i / steps);
            tick();
        }
    }

    // Notices and events of player n together, taken out.
    struct Heard {
        Lines notices;
        Events events;
    };
    // Both kinds come from one pass, as the queue can't be read a second time. got() drops the
    // notices it meets, so a test that wants both from the same moment must call this.
    Heard heard(std::uint32_t n) {
        Heard out;
        for (auto& m : queued(games.at(n))) {
            if (auto* notice = std::get_if<ServerMsg::Notice>(&m.value)) out.notices.push_back(notice->text);
            if (auto* e = std::get_if<ServerMsg::Event>(&m.value)) out.events.emplace_back(e->name, e->args);
        }
        return out;
    }
    Events got(std::uint32_t n) { return heard(n).events; }
    // An empty list gives an empty string, so a missing notice fails the comparison instead of
    // reading past the end.
    static std::string last(const Lines& lines) { return lines.empty() ? "" : lines.back(); }
    // Keeps the arguments of the events with that name in the order they were sent, so back() is
    // the newest.
    static std::vector<std::vector<JsonValue>> named(const Events& events, const std::string& name) {
        std::vector<std::vector<JsonValue>> out;
        for (const auto& [n, args] : events)
            if (n == name) out.push_back(args);
        return out;
    }

    // Players 1..n in a race on kLoop that runs, each in the car the race made, player 1 its opener.
    std::vector<std::uint32_t> running_race(std::uint32_t n) {
        // The order matters: seated players, the opener first, then the joins, and a tick in which
        // the script makes the cars. Only then can each player be put in their own car, which has
        // to happen before the start or the lobby would wait for them.
        for (std::uint32_t i = 1; i <= n; ++i)
            seat(i, "P" + std::to_string(i));
        load_race(std::string("{\"loop\": ") + kLoop + "}");
        event("race", "race:open", 1, {JsonValue("loop")});
        for (std::uint32_t i = 2; i <= n; ++i)
            command("race", "race join", i);
        tick();
        std::vector<std::uint32_t> cars;
        for (std::uint32_t i = 1; i <= n; ++i) {
            auto made = named(got(i), "race:car");
            // An EXPECT because ASSERT can't be used in a function that returns a value. When no
            // car was made, 0 takes its place so that made[0] isn't touched.
            EXPECT_EQ(made.size(), 1u) << i;
            cars.push_back(made.empty() ? 0 : std::uint32_t(std::get<std::uint64_t>(made[0][1].value)));
            drive(i, cars.back());
        }
        command("race", "race start", 1);
        // 20 ticks are the 5 seconds of the countdown, so "Go!" is the newest notice at the end of
        // them.
        tick(20);
        for (std::uint32_t i = 1; i <= n; ++i) {
            EXPECT_EQ(last(notices(i)), "Go!") << i;
            // Clears the queue, so that a test starts with nothing left over from the lobby.
            got(i);
        }
        return cars;
    }

    void claim(std::uint32_t n, double index) {
        // The index goes out as a floating number, so the script has to take 2.0 as point 2.
        // Points count from 1 with the start line as point 1, which makes 2 the first one to
        // claim.
        event("race", "race:hit", n, {JsonValue(std::uint64_t{1}), JsonValue(index)});
    }
    // The answers to player n's claims: next point and whether accepted.
    std::vector<std::pair<std::uint64_t, bool>> progress(std::uint32_t n) {
        std::vector<std::pair<std::uint64_t, bool>> out;
        // A refused claim is answered as well, with the point still to come: {2, false} means
        // point 2 is still the next. std::get throws if the script sends another type.
        for (const auto& args : named(got(n), "race:progress"))
            out.emplace_back(std::get<std::uint64_t>(args[1].value), std::get<bool>(args[2].value));
        return out;
    }
};

TEST_F(RaceScripts, StoredRacesAreReadLeniently) {
    seat(1, "Ann");
    struct Case {
        std::string races, tracks;
        std::string list;
    } cases[] = {
        {"{}", "", "No races yet. An admin makes one with /race new <name>."},
        {std::string("{\"b\": ") + kLoop + ", \"a\": " + kLoop + "}", "",
         "Races: a, b. Go to one's start on the map to open it."},
        // The first stored form, a bare list of points, and a bad car, hour and weather taking the defaults.
        {R"({"odd": {"points": [[0, 0, 0], [0, 50, 0]], "car": "xyz", "hour": 99, "weather": "snow"}})",
         R"({"old": [[0, 0, 0], [0, 50, 0]]})", "Races: odd, old. Go to one's start on the map to open it."},
        // Damaged: one point, a point out of the world, a point that is no triple, an upper-case name.
        {R"({"one": {"points": [[0, 0, 0]]}, "far": {"points": [[0, 0, 0], [0, 100000, 0]]},
             "two": {"points": [[0, 0, 0], [0, 1]]}, "Big": {"points": [[0, 0, 0], [0, 50, 0]]}})",
         "", "No races yet. An admin makes one with /race new <name>."},
        // A later source wins by name.
        {R"({"x": {"points": [[0, 0, 0], [0, 50, 0], [0, 90, 0]]}})", R"({"x": [[0, 0, 0], [0, 50, 0]]})",
         "Races: x. Go to one's start on the map to open it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.races);
        load_race(c.races, c.tracks);
        command("race", "race list", 1);
        // The whole list is compared, so a second notice, such as a complaint about a damaged
        // race, would fail too.
        EXPECT_EQ(notices(1), Lines{c.list});
    }
    // The store of the last case holds no race called odd, yet the answer is about admins: the
    // right to edit is checked before the name.
    command("race", "race edit odd", 1);
    EXPECT_EQ(notices(1), Lines{"Only admins can define races."});
    admins->entries = {key_of(1)};
    command("race", "race edit x", 1);
    // The entry in races has 3 points, a start and 2 checkpoints, while the one in tracks would
    // give 1, so the count shows which of them won. The car, hour and weather are the defaults, as
    // the stored race names none.
    EXPECT_EQ(notices(1), Lines{"Editing x. /race save when done. x: 2 checkpoints, car tulip, 12:00, clear"});

    // Sixteen of the host's own are shown; a seventeenth is not saved.
    std::string many = "{";
    // The names run from r00 to r16. The padding with zeros makes the order by name the order by
    // number, so r15 is the sixteenth and ends the list.
    for (int i = 0; i < 17; ++i)
        many += std::string(i ? ", " : "") + "\"r" + (i < 10 ? "0" : "") + std::to_string(i) + "\": " + kLoop;
    load_race(many + "}");
    command("race", "race list", 1);
    Lines shown = notices(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("r15. "), std::string::npos) << shown[0];
    EXPECT_EQ(shown[0].find("r16"), std::string::npos) << shown[0];
}

TEST_F(RaceScripts, AnAdminDefinesSavesAndDeletesARace) {
    seat(1, "Ann");
    admins->entries = {key_of(1)};
    // A built-in race, as races.luau would give it.
    auto builtin = [](std::string source) {
        return std::string("BUNDLED_RACES = {home = {points = {{0, 0, 0}, {0, 60, 0}}}}\n") + source;
    };
    load_race("{}", "", builtin);
    // The steps work on one draft and can't be reordered. A refused value must leave the draft
    // alone: 24:00 is refused after 7:5 was taken, and the edit near the end still shows 07:05.
    // Values are stored in one form, so 0xABC reads back as abc and RAIN as rain.
    struct Step {
        std::string line;
        std::string answer;
    } steps[] = {
        {"race cp", "Start with /race new <name>, or /race edit <name>."},
        {"race new Bad.Name", "Name it with up to 24 letters, digits, - or _."},
        {"race new home", "There is a race by that name. /race edit home changes it."},
        {"race new hill", "Defining the hill race. /race cp (or E) at the start line, then at each checkpoint in order; "
                          "/race car, /race time, /race weather, /race ghost and /race organizer set the rest; /race "
                          "save when done."},
        {"race save", "A race needs a start line and at least one checkpoint."},
        {"race cp", "Start line set. Drive on and add checkpoints with E or /race cp."},
        {"race cp 10 15 0", "Too close to the last point: keep 20 m apart."},
        {"race cp 10 nan 0", "Use /race cp, or /race cp <x> <y> <z>."},
        {"race cp 10 200000 0", "Use /race cp, or /race cp <x> <y> <z>."},
        {"race cp 10 100 0", "Checkpoint 1 added."},
        {"race undo", "Removed. The track has 1 points."},
        {"race cp 10 100 0", "Checkpoint 1 added."},
        {"race car 0", "Give a car by name (tulip) or its model hash in hex."},
        {"race car 0xABC", "Car set: abc."},
        {"race time 7:5", "Time set: 07:05."},
        {"race time 24:00", "Give the time as hh:mm, 00:00 to 23:59."},
        {"race weather snow", "Weathers: sunny, clear, clouds, overcast, fog, drizzle, rain, thunder, hurricane."},
        {"race weather RAIN", "Weather set: rain."},
        {"race ghost maybe",
         "/race ghost on: the cars pass through each other the whole race; off: they collide after the start."},
        {"race ghost on", "Ghost race: no collisions between the cars."},
        {"race organizer", "The organizer stands here, facing the start line. /race organizer start puts them back "
                           "beside it."},
        {"race save", "Saved hill. Its start is on everyone's map."},
        {"race edit hill", "Editing hill. /race save when done. hill: 1 checkpoints, car abc, 07:05, rain, no "
                           "collisions, its organizer placed"},
        {"race delete home", "Deleted the home race."},
        {"race delete home", "No race by that name."},
    };
    // Reading the notices of a step takes its events out too, so they are gathered here for the
    // check after the loop.
    Events events;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        command("race", s.line, 1);
        Heard h = heard(1);
        EXPECT_EQ(h.notices, Lines{s.answer});
        events.insert(events.end(), h.events.begin(), h.events.end());
    }
    auto drafts = named(events, "race:draft");
    ASSERT_FALSE(drafts.empty());
    // The deletions of home come after the edit of hill, and the newest draft event must still be
    // about hill.
    EXPECT_EQ(drafts.back(), (std::vector<JsonValue>{JsonValue("hill"), JsonValue(std::uint64_t{1}), JsonValue(true)}));

    // The deletion is kept: after a restart the built-in race stays away, until a race of that name is saved.
    running.erase("race");
    race = &load("race", builtin);
    // A deleted built-in race is stored as false, not left out. A missing entry would print nil,
    // and nothing would then tell the script to keep the built-in one away.
    EXPECT_EQ(run("race", "local r = store.get('races') print(r.home, r.hill ~= nil)"), "");
    EXPECT_EQ(printed("race"), Lines{"[race] false true"});
    command("race", "race list", 1);
    EXPECT_EQ(notices(1), Lines{"Races: hill. Go to one's start on the map to open it."});
    command("race", "race new home", 1);
    command("race", "race cp 0 0 0", 1);
    command("race", "race cp 0 80 0", 1);
    command("race", "race save", 1);
    // Clears the answers to the four commands, so that the next check sees the list alone.
    notices(1);
    command("race", "race list", 1);
    EXPECT_EQ(notices(1), Lines{"Races: hill, home. Go to one's start on the map to open it."}) << "the host's own";

    // Player 0 is the console: its answers are printed instead of sent as notices, and it needs no
    // entry among the admins.
    command("race", "race delete hill", 0);
    EXPECT_EQ(printed("race"), Lines{"[race] Deleted the hill race."});
    command("race", "race join", 0);
    EXPECT_EQ(printed("race"), Lines{"[race] From the console: race status, race end, race list or race delete <name>."});
}

TEST_F(RaceScripts, OpeningJoiningAndTheSeventeenthRacer) {
    for (std::uint32_t i = 1; i <= 17; ++i)
        seat(i, "P" + std::to_string(i));
    load_race(std::string("{\"loop\": ") + kLoop + "}");
    // 80 m is refused and 70 m accepted further down, so the reach lies between the two.
    place(1, 0, 80);
    event("race", "race:open", 1, {JsonValue("loop")});
    EXPECT_EQ(notices(1), Lines{"Go to the race's organizer to open it."}) << "80 m from the start line";
    // Still 80 m away, yet the answer is about the name, so the name is looked up before the
    // distance is checked.
    event("race", "race:open", 1, {JsonValue("nowhere")});
    EXPECT_EQ(notices(1), Lines{"There is no race by that name."});
    place(1, 0, 70);
    event("race", "race:open", 1, {JsonValue("loop")});
    Heard opened = heard(1);
    EXPECT_EQ(opened.notices, Lines{"P1 joined the race."});
    const Events& to_one = opened.events;
    auto track = named(to_one, "race:track");
    ASSERT_EQ(track.size(), 1u);
    const auto& points = std::get<JsonValue::Array>(track[0][1].value);
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(numbers(points[3]), (std::vector<double>{0, 300, 0}));
    // Slot 1: 6 m behind the line, 2.5 m to the left of the way to point 2.
    EXPECT_EQ(numbers(track[0][3]), (std::vector<double>{-2.5, -6, 0}));
    EXPECT_EQ(testing::field(named(to_one, "chat:add").at(0).at(0), "text"),
              "P1 is starting the loop race! Type /race join in the next 60 seconds to take part.");
    EXPECT_EQ(named(to_one, "race:starts").at(0).at(1), JsonValue("loop")) << "open for joining";

    for (std::uint32_t i = 2; i <= 16; ++i)
        command("race", "race join", i);
    command("race", "race join", 17);
    EXPECT_EQ(notices(17), Lines{"The race is full (16 racers)."});
    command("race", "race join", 16);
    EXPECT_EQ(last(notices(16)), "You are already in this race.");
    // Player 17 was never moved to the start line, and is refused for the distance and not because
    // a race is already open.
    event("race", "race:open", 17, {JsonValue("loop")});
    EXPECT_EQ(notices(17), Lines{"Go to the race's organizer to open it."});
    command("race", "race status", 17);
    // rfind from position 0 tests only how the line begins, so the rest of the racers isn't
    // pinned. The 3 checkpoints are the 4 points of kLoop less the start line.
    EXPECT_EQ(notices(17).at(0).rfind("The loop race: lobby, 3 checkpoints, racers: P1, P2, P3, ", 0), 0u);
    EXPECT_EQ(locked([](ServerState& s) { return s.players.at(16).zone; }), 0x52430001u) << "the race's own world";
    command("race", "race start", 2);
    EXPECT_EQ(last(notices(2)), "Only whoever opened the race can start it early.");

    // A racer who leaves frees their slot for the next to join.
    command("race", "race leave", 3);
    EXPECT_EQ(locked([](ServerState& s) { return s.players.at(3).zone; }), 0u) << "back home";
    EXPECT_EQ(last(notices(4)), "P3 left the race.");
    // The newcomer takes slot 3, the gap, and the others keep theirs. Slots stand two to a row and
    // rows are 8 m apart, so slot 3 is on the left like slot 1, at 6 + 8 = 14 m behind the line.
    command("race", "race join", 17);
    auto seventeenth = named(got(17), "race:track");
    ASSERT_EQ(seventeenth.size(), 1u);
    EXPECT_EQ(numbers(seventeenth[0][3]), (std::vector<double>{-2.5, -14, 0})) << "slot 3: the second row";
}

TEST_F(RaceScripts, TheLobbyWaitsForCarsThenCountsDown) {
    seat(1, "Ann");
    seat(2, "Bob");
    load_race(std::string("{\"loop\": ") + kLoop + "}");
    event("race", "race:open", 1, {JsonValue("loop")});
    command("race", "race join", 2);
    place(2, 500, 0);  // too far for a car on the grid
    // The first tick makes Ann's car. Bob is told to move instead, and gets no car while he is
    // away.
    tick();
    EXPECT_EQ(named(got(1), "race:car").size(), 1u);
    Events to_bob = got(2);
    EXPECT_EQ(named(to_bob, "race:car").size(), 0u);
    EXPECT_EQ(named(to_bob, "race:move").size(), 1u);
    tick(4);
    EXPECT_EQ(named(got(2), "race:move").size(), 0u) << "told once";
    notices(1);
    // 1 + 4 + 175 ticks are 180, and 180 times 250 ms is 45 s. The earlier reads took the opening
    // announcement out, so the first chat line found is the reminder.
    tick(175);  // 45 s in: 15 s left
    EXPECT_EQ(testing::field(named(got(1), "chat:add").at(0).at(0), "text"),
              "The loop race starts in 15 seconds. /race join to take part.");
    // 240 ticks in all, the full 60 s of the lobby. Neither racer sits in a car of the race, so
    // both are counted in the notice.
    tick(60);
    EXPECT_EQ(last(notices(1)), "Waiting up to 20 seconds for 2 racers to get into their cars.")
        << "Ann's car is made, but she is not in it";
    // 79 ticks are 19.75 s of the 20 s wait, so nothing may start yet. The next tick completes it,
    // and the countdown begins even though nobody has got in.
    tick(79);
    EXPECT_TRUE(named(got(1), "race:countdown").empty());
    tick();
    auto countdown = named(got(1), "race:countdown");
    ASSERT_EQ(countdown.size(), 1u);
    EXPECT_EQ(countdown[0][1], JsonValue(std::uint64_t{5000}));
    EXPECT_EQ(last(notices(2)), "The race starts in 5 seconds.");
    tick(20);
    EXPECT_EQ(last(notices(2)), "Go!");
}

TEST_F(RaceScripts, ClaimsAreCheckedAgainstTheServersPosition) {
    running_race(2);
    // Point 2 is at (0, 100), so the player stands 80 m to the side of it, and 70 m after the next
    // walk. The reach is somewhere between.
    walk(1, 80, 100, 3);
    claim(1, 2);
    EXPECT_EQ(progress(1), (std::vector<std::pair<std::uint64_t, bool>>{{2, false}})) << "80 m away";
    walk(1, 70, 100, 1);
    claim(1, 2);
    EXPECT_EQ(progress(1), (std::vector<std::pair<std::uint64_t, bool>>{{3, true}})) << "70 m away";
    claim(1, 4);
    EXPECT_EQ(progress(1), (std::vector<std::pair<std::uint64_t, bool>>{{3, false}})) << "point 3 skipped";
    // The player stands exactly on point 3, the next one due, so being out of the car is the only
    // ground left for refusing the claim.
    walk(1, 0, 200, 2);
    drive(1, std::nullopt);
    claim(1, 3);
    EXPECT_EQ(progress(1), (std::vector<std::pair<std::uint64_t, bool>>{{3, false}})) << "out of the race's car";
}

TEST_F(RaceScripts, ARacerWhoJumpsOrLeavesTheCarIsSentBack) {
    auto cars = running_race(2);
    // 500 m in a second is no car's speed.
    place(1, 10, 500);
    // The clock moves a whole second in one call, which is why the notice says 1.0 s.
    race->advance(1000ms);
    Heard jumped = heard(1);
    auto back = named(jumped.events, "race:back");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0][1], JsonValue(std::uint64_t{2}));
    EXPECT_EQ(jumped.notices, Lines{"Sent back to your last checkpoint: moved 500 m in 1.0 s."});
    EXPECT_EQ(printed("race"), Lines{"[race] P1 sent back: moved 500 m in 1.0 s."});
    // Landing on one's grid spot is no gain.
    tick(12);
    // The spot of slot 1 is about 506 m from (10, 500), as great a jump as the one before, so only
    // the exception for the grid keeps the racer from being sent back.
    place(1, -2.5, -6);
    race->advance(1000ms);
    EXPECT_EQ(named(got(1), "race:back").size(), 0u);

    // 3 s out of the race's car, then in another one.
    tick();
    drive(2, std::nullopt);
    // 12 ticks are 3 s and must pass in silence; the tick after them sends the racer back. The
    // empty list also shows that player 2 heard nothing of player 1 being sent back.
    tick(12);
    EXPECT_EQ(notices(2), Lines{});
    tick();
    EXPECT_EQ(notices(2), Lines{"Sent back to your last checkpoint: out of the race's car."});
    drive(2, cars[0]);
    // The first 12 ticks are the 3 s of grace after being sent back, the other 12 the 3 s in the
    // wrong car. cars[0] belongs to player 1, and one notice is all that may come.
    tick(12 + 12);
    EXPECT_EQ(notices(2), Lines{"Sent back to your last checkpoint: in another car."}) << "after the grace";
}

TEST_F(RaceScripts, AWreckedCarIsReplacedAtTheLastCheckpointPassed) {
    auto cars = running_race(1);
    // Point 2 has to be claimed before the wreck, or the new car would have no checkpoint to stand
    // on.
    walk(1, 0, 100, 2);
    claim(1, 2);
    event("race", "race:wrecked", 1, {JsonValue(std::uint64_t{1})});
    tick();
    auto made = named(got(1), "race:car");
    ASSERT_EQ(made.size(), 1u);
    auto object = std::uint32_t(std::get<std::uint64_t>(made[0][1].value));
    EXPECT_NE(object, cars[0]);
    locked([&](ServerState& s) {
        EXPECT_FALSE(s.objects.contains(cars[0])) << "the wreck is taken away";
        ASSERT_TRUE(s.objects.contains(object));
        EXPECT_EQ(s.objects.at(object).pos, (norv_net::proto::Vec3{0, 100, 0})) << "on the checkpoint passed";
        // From (0, 100) the next point is (0, 200), due north, which is heading 0.
        EXPECT_EQ(s.objects.at(object).heading, 0) << "facing the next";
    });
    // Only a tick has passed since the first replacement, so this report must bring no car.
    event("race", "race:wrecked", 1, {JsonValue(std::uint64_t{1})});
    tick();
    EXPECT_TRUE(named(got(1), "race:car").empty()) << "one new car in 5 s";

    // The only racer finishing ends the race.
    drive(1, object);
    walk(1, 0, 200, 2);
    claim(1, 3);
    walk(1, 0, 300, 2);
    claim(1, 4);
    // No tick follows the last claim, so the race has to end while that claim is being handled.
    auto ended = named(got(1), "race:end");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0][1], JsonValue("Everyone has finished."));
}

TEST_F(RaceScripts, ResultsListThePlacesThenTheRacersWhoDidNotFinish) {
    running_race(3);
    // Point n of kLoop is at y = 100 * (n - 1), so these are 100, 200 and 300. Two ticks for each
    // make 6, or 1.5 s, which is the time in the results.
    for (double point : {2.0, 3.0, 4.0}) {
        walk(2, 0, float(100 * (point - 1)), 2);
        claim(2, point);
    }
    // Read from player 1's queue: a finish is told to the other racers. The second argument is the
    // player who finished and the fourth the place.
    Heard finished = heard(1);
    auto finish = named(finished.events, "race:finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0][1], JsonValue(std::uint64_t{2}));
    EXPECT_EQ(finish[0][3], JsonValue(std::uint64_t{1}));
    EXPECT_EQ(last(finished.notices), "P2 finished 1st in 0:01.5.");
    // 120 s after the first finisher the time is up.
    tick(480);
    EXPECT_TRUE(named(got(3), "race:end").empty());
    tick();
    Events to_three = got(3);
    Lines chat;
    for (const auto& args : named(to_three, "chat:add"))
        chat.push_back(testing::field(args[0], "text"));
    EXPECT_EQ(chat.at(0), "loop race results: 1st P2 0:01.5, DNF P1, DNF P3");
    auto ended = named(to_three, "race:end");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0][1], JsonValue("Time is up."));
    EXPECT_EQ(locked([](ServerState& s) { return s.players.at(3).zone; }), 0u);
    auto starts = named(to_three, "race:starts");
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back().at(1), JsonValue(false)) << "no race open";
}

TEST_F(RaceScripts, PlacesAndTimesReadAsTheChatShowsThem) {
    seat(1, "Ann");
    // The print is added at the end of the script, where its local functions can still be reached.
    // 123456 ms is 2 min 3.456 s and reads 2:03.4: tenths are cut, not rounded, or 59999 ms would
    // no longer read 0:59.9. 111 takes th because its last two digits are 11. In the name, the two
    // bytes of the accented letter and both angle brackets turn into question marks, which makes
    // 10 characters, and 14 of the 30 x fill it up to 24.
    load_race("{}", "", [](std::string source) {
        return source + "\nprint(ordinal(1), ordinal(2), ordinal(3), ordinal(4), ordinal(11), ordinal(12), "
                        "ordinal(13), ordinal(21), ordinal(22), ordinal(23), ordinal(111), clock_text(123456), "
                        "clock_text(59999), clean_name('Zo\\195\\171 <b>_-' .. string.rep('x', 30)))\n";
    });
    EXPECT_EQ(printed("race"), Lines{"[race] 1st 2nd 3rd 4th 11th 12th 13th 21st 22nd 23rd 111th 2:03.4 0:59.9 "
                                     "Zo?? ?b?_-xxxxxxxxxxxxxx"});
}

TEST_F(RaceScripts, HitsOnRacersCountOnlyAsRacing) {
    auto cars = running_race(2);
    // Seated after the race has started, so these two are outside it.
    seat(3, "Cy");
    seat(4, "Di");
    using norv_net::proto::Impact;
    using norv_net::proto::ImpactKind;
    using norv_net::proto::ImpactTarget;
    // Between racers a car or a push counts, also when the target is the other's car, but a bullet
    // doesn't. An outsider can't hit a racer or a racer's car at all. The last two rows aim at an
    // outsider and are allowed whoever attacks.
    struct Case {
        std::uint32_t attacker;
        ImpactTarget target;
        ImpactKind kind;
        bool allowed;
    } cases[] = {
        {1, {ImpactTarget::Player{2}}, ImpactKind::Vehicle, true},
        {1, {ImpactTarget::Player{2}}, ImpactKind::Push, true},
        {1, {ImpactTarget::Object{cars[1]}}, ImpactKind::Vehicle, true},
        {1, {ImpactTarget::Player{2}}, ImpactKind::Bullet, false},
        {3, {ImpactTarget::Player{2}}, ImpactKind::Vehicle, false},
        {3, {ImpactTarget::Object{cars[1]}}, ImpactKind::Melee, false},
        {3, {ImpactTarget::Player{4}}, ImpactKind::Bullet, true},
        {2, {ImpactTarget::Player{4}}, ImpactKind::Bullet, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.attacker) + " kind " + std::to_string(int(c.kind)));
        Impact impact;
        impact.target = c.target;
        impact.kind = c.kind;
        std::vector<JsonValue> args{JsonValue(c.attacker), impact.to_value()};
        auto asked = race->host().dispatch_ask("impact", args);
        EXPECT_TRUE(asked.errors.empty());
        EXPECT_EQ(asked.allowed, c.allowed);
    }
}

TEST_F(RaceScripts, ARacerWhoDisconnectsGoesHomeWhenBack) {
    running_race(2);
    // Player 2 played story mode before the race.
    event("race", "tavo:mode", 2, {JsonValue(true)});
    JsonValue two(JsonValue::Object{{"id", JsonValue(std::uint64_t{2})}, {"key", JsonValue(key_of(2))}});
    // The record is gone before the script hears of the leaving, so its handler has only the id
    // and key in the event to work with.
    locked([](ServerState& s) { s.players.erase(2); });
    for (const std::string& error : race->dispatch("player_left", {two}))
        ADD_FAILURE() << error;
    // Back before the old record was gone: still in the race's world.
    seat(2, "P2", 0x52430001u);
    for (const std::string& error : race->dispatch("player_joined", {two}))
        ADD_FAILURE() << error;
    // Home is the zone the player came from: 1 after story mode, where others go back to 0.
    EXPECT_EQ(locked([](ServerState& s) { return s.players.at(2).zone; }), 1u);

    // Someone else in the race's world is sent back to the rest of it.
    seat(3, "Cy", 0x52430001u);
    tick(4);
    EXPECT_EQ(notices(3),
              Lines{"You were in a race's part of the world without racing in it: back to the rest of the world."});
    EXPECT_EQ(locked([](ServerState& s) { return s.players.at(3).zone; }), 0u);
}

}  // namespace
}  // namespace tavo::bundled
