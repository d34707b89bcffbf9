/*
 * Runs the registry's two passes against shared ServerState and a clock the tests move by hand,
 * then reads what reached the players' queues, the counters in s.window and the log. The
 * population pass pairs players as leader and follower and tells them only of changes. The
 * ownership pass hands objects far from their owner to somebody near, or removes them, and now and
 * then logs a summary. The last two tests run both passes through the run_object_registry
 * coroutine on an io_context of its own. Reading a queue also empties it, so each check sees only
 * what came since the previous read.
 */
#include "server/object_registry.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <limits>

#include "server/access.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using proto::PedOrVehicle;
using test_support::ServerFixture;

class Registry : public ServerFixture {
public:
    // Built from handle and lines, which the base class has already constructed by the time this
    // member is initialised.
    ObjectRegistry registry{handle, lines.sink()};
    Instant now() const { return clock.now(); }

    void place(std::uint32_t number, proto::Vec3 pos) {
        with_lock(handle, [&](ServerState& s) { s.players.at(number).pos = pos; });
    }
    // Takes the state by reference, so it has to be called inside with_lock. An id already in use
    // is overwritten field by field and keeps whatever is not set here, such as auto_place. The
    // returned reference lets a caller set such extra fields while still under the lock.
    proto::NetObject& add_object(ServerState& s, std::uint32_t id, std::uint32_t owner, PedOrVehicle kind,
                                 proto::Vec3 pos, std::uint32_t tag = 1) {
        proto::NetObject& o = s.objects[id];
        o.id = id;
        o.owner = owner;
        o.kind = kind;
        o.pos = pos;
        o.tag = tag;
        return o;
    }
    // Messages of other kinds are taken from the queue too and dropped, so a test that needs both
    // kinds has to read queued() itself, once.
    std::vector<proto::ServerMsg::Population> populations(test_support::FakeGame& game) {
        std::vector<proto::ServerMsg::Population> out;
        for (auto& m : queued(game))
            if (auto* p = std::get_if<proto::ServerMsg::Population>(&m.value)) out.push_back(*p);
        return out;
    }
};

using Pop = proto::ServerMsg::Population;

TEST_F(Registry, PopulationMessagesGoOnlyWhenTheAssignmentChanges) {
    auto one = add_player(1, 1);
    auto two = add_player(2, 1);
    auto lost = add_player(3, 1);  // no position
    place(1, {0, 0, 0});
    // 399 m is near enough to start following. Once paired, the looser limit of 500 m applies, so
    // a player at the edge does not flip back and forth.
    place(2, {399, 0, 0});
    registry.population_pass();
    // A Pop holds the leader, if there is one, and the number of followers: player 1 has no leader
    // and one follower, player 2 follows player 1 and has none. The player without a position is
    // still told once that it is alone.
    EXPECT_EQ(populations(one), (std::vector<Pop>{Pop{std::nullopt, 1}}));
    EXPECT_EQ(populations(two), (std::vector<Pop>{Pop{1, 0}}));
    EXPECT_EQ(populations(lost), (std::vector<Pop>{Pop{std::nullopt, 0}}));
    EXPECT_EQ(lines.all(), std::vector<std::string>{"#2 shows #1's population"});

    registry.population_pass();
    EXPECT_TRUE(populations(one).empty() && populations(two).empty() && populations(lost).empty());

    place(2, {500, 0, 0});  // a follower keeps its leader up to 500 m
    registry.population_pass();
    EXPECT_TRUE(populations(two).empty());
    place(2, {501, 0, 0});
    registry.population_pass();
    // Player 1's queue was not read after the pass at 500 m, so finding exactly one message here
    // also shows that the earlier pass told the leader nothing.
    EXPECT_EQ(populations(one), (std::vector<Pop>{Pop{std::nullopt, 0}}));
    EXPECT_EQ(populations(two), (std::vector<Pop>{Pop{std::nullopt, 0}}));
}

TEST_F(Registry, OwnPedsAndQuietZonesLeadNobody) {
    for (bool own_peds : {true, false}) {
        SCOPED_TRACE(own_peds ? "own_peds" : "quiet zone");
        with_lock(handle, [&](ServerState& s) {
            // Fresh players have been sent nothing yet, so the first pass of each round must tell
            // both of them, even though the assignment is the same in both rounds.
            s.players.clear();
            s.own_peds = own_peds;
            s.quiet_zones = own_peds ? std::set<std::uint32_t>{} : std::set<std::uint32_t>{1};
        });
        auto one = add_player(1, 1);
        auto two = add_player(2, 1);
        place(1, {0, 0, 0});
        // At 1 m apart distance cannot be what keeps them from pairing; only the setting under
        // test can.
        place(2, {1, 0, 0});
        registry.population_pass();
        EXPECT_EQ(populations(one), (std::vector<Pop>{Pop{std::nullopt, 0}}));
        EXPECT_EQ(populations(two), (std::vector<Pop>{Pop{std::nullopt, 0}}));
        registry.population_pass();
        EXPECT_TRUE(populations(two).empty());
    }
}

TEST_F(Registry, APassengerFollowsTheDriverOfItsCar) {
    auto driver = add_player(1, 1);
    auto passenger = add_player(2, 1);
    with_lock(handle, [&](ServerState& s) {
        // The passenger's position is 3000 m from the driver's, far past the 500 m limit, so only
        // the shared car can pair them. Its vehicle data, 1.9 s old, must still count.
        for (auto [n, x] : {std::pair{1u, 0.0f}, std::pair{2u, 3000.0f}}) {
            Player& p = s.players.at(n);
            p.pos = proto::Vec3{x, 0, 0};
            p.vehicle = 7;
            p.vehicle_at = clock.now() - 1900ms;
            p.car = 10;
            p.driver = n == 1;
            p.seat = n == 1 ? -1 : 0;
        }
    });
    registry.population_pass();
    EXPECT_EQ(populations(passenger), (std::vector<Pop>{Pop{1, 0}}));
    EXPECT_EQ(populations(driver), (std::vector<Pop>{Pop{std::nullopt, 1}}));
}

TEST_F(Registry, OwnershipThresholds) {
    struct Case {
        const char* name;
        std::function<void(Registry&, ServerState&)> setup;  // object 5 of player 1, who stands at the origin
        std::optional<std::uint32_t> owner;                   // nothing: removed
        // Both pairs count peds first and vehicles second, so {0, 1} is one vehicle.
        ObjectWindow::Pair transferred, removed;
        std::vector<std::string> lines;
    };
    // Player 2 is 150 m from the ped in both rows, so only the owner's distance decides: at 281 m
    // the ped moves, at 280 m it stays.
    auto ped_at = [](float x) {
        return [=](Registry& t, ServerState& s) {
            t.add_object(s, 5, 1, PedOrVehicle::Ped, {x, 0, 0});
            s.players.at(2).pos = proto::Vec3{x + 150, 0, 0};
        };
    };
    // Player 2 stands 1 m away and still does not get the car: a parked vehicle too far from its
    // owner is removed, not handed over.
    auto parked = [](Registry& t, ServerState& s) {
        t.add_object(s, 5, 1, PedOrVehicle::Vehicle, {281, 0, 0}, kParkedBit | 1);
        s.players.at(2).pos = proto::Vec3{282, 0, 0};
    };
    const Case cases[] = {
        {"a ped at 281 m goes to a player 150 m from it", ped_at(281), 2u, {1, 0}, {0, 0}, {}},
        {"a ped at 280 m stays", ped_at(280), 1u, {0, 0}, {0, 0}, {}},
        {"a ped with nobody within 200 m goes",
         [](Registry& t, ServerState& s) {
             t.add_object(s, 5, 1, PedOrVehicle::Ped, {300, 0, 0});
             // 501 - 300 leaves 201 m between the ped and player 2, just outside the 200 m within
             // which a new owner is looked for.
             s.players.at(2).pos = proto::Vec3{501, 0, 0};
         },
         std::nullopt, {0, 0}, {1, 0}, {}},
        {"a parked car at 281 m goes", parked, std::nullopt, {0, 0}, {0, 1}, {}},
        {"a parked car sat in 1.9 s ago stays",
         [&](Registry& t, ServerState& s) {
             parked(t, s);
             // It is player 2, not the owner, who sat in the car, so a recent seat taken by
             // somebody else is enough to keep it.
             s.players.at(2).car = 5;
             s.players.at(2).seated_at = t.now() - 1900ms;
         },
         1u, {0, 0}, {0, 0}, {}},
        {"a vehicle at 251 m goes to a player 100 m from it",
         [](Registry& t, ServerState& s) {
             t.add_object(s, 5, 1, PedOrVehicle::Vehicle, {251, 0, 0}, 0);
             // 351 - 251 puts player 2 exactly 100 m from the car, which is still near enough. A
             // vehicle leaves its owner beyond 250 m, earlier than a ped, and its handover is the
             // one outcome here that writes a log line.
             s.players.at(2).pos = proto::Vec3{351, 0, 0};
         },
         2u, {0, 1}, {0, 0}, {"object 5 handed to #2 (its owner went far)"}},
        {"a vehicle at 250 m stays",
         [](Registry& t, ServerState& s) {
             t.add_object(s, 5, 1, PedOrVehicle::Vehicle, {250, 0, 0}, 0);
             s.players.at(2).pos = proto::Vec3{250, 0, 0};
         },
         1u, {0, 0}, {0, 0}, {}},
        {"an auto-placed vehicle is never touched",
         [](Registry& t, ServerState& s) {
             t.add_object(s, 5, 1, PedOrVehicle::Vehicle, {5000, 0, 0}, 0).auto_place = true;
             // Player 2 stands on the vehicle, so without the auto_place flag it would be handed
             // over at once.
             s.players.at(2).pos = proto::Vec3{5000, 0, 0};
         },
         1u, {0, 0}, {0, 0}, {}},
        {"a vehicle its owner drove 1.9 s ago stays",
         [](Registry& t, ServerState& s) {
             t.add_object(s, 5, 1, PedOrVehicle::Vehicle, {300, 0, 0}, 0);
             s.players.at(2).pos = proto::Vec3{300, 0, 0};
             s.players.at(1).drove = 5;
             s.players.at(1).drove_at = t.now() - 1900ms;
         },
         1u, {0, 0}, {0, 0}, {}},
        {"a held car its owner sat in 2.0 s ago stays",
         [](Registry& t, ServerState& s) {
             t.add_object(s, 5, 1, PedOrVehicle::Vehicle, {300, 0, 0}, 0);
             s.players.at(2).pos = proto::Vec3{300, 0, 0};
             // The handoff entry marks the car as held. Its owner sat in it 2.0 s ago, and that
             // must still keep it, although player 2 is right beside it.
             s.handoff[5] = HeldCar{};
             s.players.at(1).car = 5;
             s.players.at(1).seated_at = t.now() - 2s;
         },
         1u, {0, 0}, {0, 0}, {}},
        {"an owner without a position keeps it",
         [](Registry& t, ServerState& s) {
             t.add_object(s, 5, 1, PedOrVehicle::Ped, {300, 0, 0});
             // With no position there is no distance to judge by, so the ped is neither handed
             // over nor removed.
             s.players.at(1).pos.reset();
             s.players.at(2).pos = proto::Vec3{300, 0, 0};
         },
         1u, {0, 0}, {0, 0}, {}},
    };
    auto owner = add_player(1, 1);
    auto other = add_player(2, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share the two players, so what one row sets must not leak into the next. A new
        // row that sets another player field has to have it cleared here as well. Player 2's
        // position is not reset, because each setup gives it one.
        with_lock(handle, [&](ServerState& s) {
            s.objects.clear();
            s.handoff.clear();
            s.window = {};
            for (auto& [n, p] : s.players) {
                p.car.reset();
                p.drove_at.reset();
                p.seated_at.reset();
            }
            s.players.at(1).pos = proto::Vec3{0, 0, 0};
            c.setup(*this, s);
        });
        // Empties the queue of the previous row, so that the count at the end covers this pass
        // alone.
        queued(other);
        // The log grows across all rows; only the lines after this index belong to the current
        // one.
        auto before = lines.all().size();
        registry.ownership_pass();
        auto logged = lines.all();
        EXPECT_EQ(std::vector<std::string>(logged.begin() + before, logged.end()), c.lines);
        with_lock(handle, [&](ServerState& s) {
            auto it = s.objects.find(5);
            EXPECT_EQ(it == s.objects.end() ? std::nullopt : std::optional(it->second.owner), c.owner);
            EXPECT_EQ(s.window.transferred, c.transferred);
            EXPECT_EQ(s.window.removed, c.removed);
        });
        // An empty owner also differs from 1, so this covers both a handover and a removal. Either
        // way player 2 gets exactly one message.
        bool told = c.owner != 1u;
        EXPECT_EQ(queued(other).size(), told ? 1u : 0u);
    }
}

TEST_F(Registry, TheRegistryLineEvery30SecondsWhenAnythingMoved) {
    auto owner = add_player(1, 1);
    with_lock(handle, [&](ServerState& s) {
        // The owner has no position, so the passes leave these objects where they are and the
        // counters seeded below reach the log unchanged.
        add_object(s, 1, 1, PedOrVehicle::Ped, {});
        add_object(s, 2, 1, PedOrVehicle::Vehicle, {}, kParkedBit | 1);
        add_object(s, 3, 1, PedOrVehicle::Vehicle, {}, 0);
        s.window.spawn_ok = {1, 2};
        // The largest 64-bit value must be printed in full as an unsigned number.
        s.window.removed = {0, std::numeric_limits<std::uint64_t>::max()};
        s.window.unknown_publish = 4;
    });
    clock.advance(29s);
    registry.ownership_pass();
    EXPECT_TRUE(lines.all().empty());
    // 29 s were too few and 31 s are enough. The line gives the time that really passed, hence
    // seconds=31 and not 30.
    clock.advance(2s);
    registry.ownership_pass();
    EXPECT_EQ(lines.all(),
              std::vector<std::string>{
                  "object registry: seconds=31 peds=1 parked_vehicles=1 other_vehicles=1 event_pairs=[ped,vehicle] "
                  "ObjectWindow { spawn_ok: [1, 2], spawn_cap: [0, 0], share_ok: [0, 0], share_cap: [0, 0], "
                  "share_zero_tag: [0, 0], share_nonfinite: [0, 0], share_follower_overlap: [0, 0], "
                  "share_quiet_zone: [0, 0], transferred: [0, 0], removed: [0, 18446744073709551615], "
                  "pedestrian_updates: 0, traffic_driver_updates: 0, seat_conflict_states: 0, "
                  "driver_conflict_states: 0, foreign_publish: 0, unknown_publish: 4, datagrams_over_budget: 0 }"});
    with_lock(handle, [](ServerState& s) { EXPECT_EQ(s.window, ObjectWindow{}); });

    // A quiet window writes nothing, but starts the next one.
    clock.advance(30s);
    registry.ownership_pass();
    with_lock(handle, [](ServerState& s) { s.window.spawn_ok = {1, 0}; });
    // The quiet window closed at 61 s, so only 29 s have passed since. Had it been left open, 59 s
    // would have passed and a second line would appear here.
    clock.advance(29s);
    registry.ownership_pass();
    std::size_t registry_lines = 0;
    for (const auto& line : lines.all())
        registry_lines += line.starts_with("object registry:");
    EXPECT_EQ(registry_lines, 1u);
}

TEST(ConnectionLine, Golden) {
    struct Case {
        quic::PathStats stats;
        const char* text;
    };
    // Times are cut to whole milliseconds, but the rate uses the exact one: 100,000 bytes are
    // 800,000 bits, and over 40.999999 ms that is 19.5 Mbit/s, where 40 ms would give 20.0. With a
    // first time of zero the fifth value stands in: 96,000 bits over 30 ms are 3.2 Mbit/s. With
    // both zero the divisor is 1 ms, giving 8.0. The loss is divided by at least 1, so 3 lost of 0
    // reads 300.0 %.
    const Case cases[] = {
        {{40'999'999ns, 12'500'000ns, 100'000, 0, 0ns, 1000, 25}, "#3 40 ms (least 12), 2.5 % lost, up to 19.5 Mbit/s"},
        {{0ns, 0ns, 12'000, 0, 30'000'000ns, 0, 0}, "#3 30 ms (least 0), 0.0 % lost, up to 3.2 Mbit/s"},
        {{0ns, 0ns, 1'000, 0, 0ns, 0, 3}, "#3 0 ms (least 0), 300.0 % lost, up to 8.0 Mbit/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(connection_line(3, c.stats), c.text);
}

TEST_F(Registry, TicksAtOnceThenEverySecondWithLinesAndTheWorldEachMinute) {
    auto one = add_player(1, 1);
    auto two = add_player(2, 1);
    one.connection->path_stats = {20ms, 10ms, 25'000, 0, 20ms, 200, 2};
    // Its own io_context, gone with the registry before the fixture's clock.
    asio::io_context ticker;
    asio::co_spawn(ticker, run_object_registry(handle, lines.sink()), asio::detached);
    // poll() runs only what is ready and never waits. A context that ran out of work stays
    // stopped, so restart() has to come first or later polls would do nothing.
    auto poll = [&] {
        ticker.restart();
        ticker.poll();
    };
    poll();
    EXPECT_EQ(populations(one).size(), 1u);  // the first tick comes at once
    auto worlds = [&](test_support::FakeGame& game) {
        std::size_t n = 0;
        for (auto& m : queued(game))
            n += std::holds_alternative<proto::ServerMsg::World>(m.value);
        return n;
    };
    // The first tick ran at 0 s, so these 59 steps end with tick 60 at 59 s: an even tick, but
    // short of a full minute.
    for (int i = 0; i < 59; ++i) {
        clock.advance(1s);
        poll();
    }
    EXPECT_EQ(worlds(two), 0u);
    clock.advance(1s);
    poll();  // tick 61, an odd one: no ownership pass yet
    EXPECT_EQ(worlds(two), 0u);
    // Tick 62 at 61 s is the first even tick with a whole minute behind it, so the world and the
    // connection lines come now.
    clock.advance(1s);
    poll();
    EXPECT_EQ(worlds(two), 1u);
    EXPECT_EQ(lines.all().back(),
              "lines: #1 20 ms (least 10), 1.0 % lost, up to 10.0 Mbit/s; #2 0 ms (least 0), 0.0 % lost, up to 0.0 Mbit/s");
    // Ticks that fell behind run back to back.
    clock.advance(60s);
    poll();
    EXPECT_EQ(worlds(two), 1u);
}

TEST_F(Registry, EndsWhenItsOwnerCancelsIt) {
    auto one = add_player(1, 1);
    asio::io_context ticker;
    asio::cancellation_signal stop;
    bool ended = false;
    // The handler ignores its exception, so ended says that the coroutine is over, not how it
    // ended.
    asio::co_spawn(ticker, run_object_registry(handle, lines.sink()),
                   asio::bind_cancellation_slot(stop.slot(), [&](const std::exception_ptr&) { ended = true; }));
    auto poll = [&] {
        ticker.restart();
        ticker.poll();
    };
    poll();
    EXPECT_EQ(populations(one).size(), 1u);
    // Emitting only asks for the cancellation; the coroutine unwinds and its handler runs in the
    // poll that follows.
    stop.emit(asio::cancellation_type::all);
    poll();
    EXPECT_TRUE(ended);
    // Gone for good: no more ticks, and no timer of its own left behind.
    with_lock(handle, [](ServerState& s) { s.players.at(1).population_sent.reset(); });
    clock.advance(5s);
    poll();
    EXPECT_TRUE(populations(one).empty());
    // poll() cleared the stopped flag first, so finding it set again means that no work was left
    // in the context.
    EXPECT_TRUE(ticker.stopped());
}

}  // namespace
}  // namespace norv_net::server
