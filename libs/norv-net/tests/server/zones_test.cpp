/*
 * Moves players between zones and switches a zone's ambient objects off and on, then compares the
 * queued messages, the log lines and the state that remains. Each test adds fake games through the
 * fixture, writes players, objects and things straight into the server state under its lock, and
 * then calls set_zone or set_zone_ambient with the lock released. The queues are compared as whole
 * vectors in most tests, so an extra, missing or reordered message fails. Values needed for the
 * expected messages are copied out of the state, before or after the call depending on whether the
 * call changes them.
 */
#include "server/zones.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "server/access.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using proto::PedOrVehicle;
using proto::ServerMsg;
using test_support::FakeGame;
using test_support::ServerFixture;

ServerMsg removed(std::uint32_t id) { return ServerMsg{ServerMsg::Removed{id}}; }
ServerMsg left(std::uint32_t id) { return ServerMsg{ServerMsg::Left{id}}; }
ServerMsg joined(const proto::PlayerInfo& info) { return ServerMsg{ServerMsg::Joined{info}}; }
ServerMsg object(const proto::NetObject& o) { return ServerMsg{ServerMsg::Object{o}}; }
ServerMsg look(std::uint32_t from, const Look& l) { return ServerMsg{ServerMsg::Look{from, l.items, l.variants}}; }

class Zones : public ServerFixture {
protected:
    // Holds the server's lock while f runs. References into the state must not outlive f, so what
    // a test needs later is copied out.
    void with(const std::function<void(ServerState&)>& f) { with_lock(handle, f); }

    // Creates the object or overwrites the one with this id, and returns a reference into the
    // state's map. Assigning the result to a NetObject makes a copy that can be used after the
    // lock is released.
    proto::NetObject& put(ServerState& s, std::uint32_t id, std::uint32_t owner, PedOrVehicle kind,
                          std::uint32_t tag = 0) {
        proto::NetObject& o = s.objects[id];
        o.id = id;
        o.owner = owner;
        o.kind = kind;
        o.tag = tag;
        return o;
    }
    // Builds the player's info from the state as it is now. An unknown number makes at() throw, so
    // the player must have been added first.
    proto::PlayerInfo info(std::uint32_t n) {
        return with_lock(handle, [&](ServerState& s) { return s.players.at(n).info(); });
    }
};

// Every message a move queues, for the mover and both zones, in order.
TEST_F(Zones, GoldenTraceOfAMove) {
    // #1 moves from zone 0 to zone 5. Each of the two zones has one player who has joined and one
    // who is still joining, because the two kinds are told different things.
    FakeGame mover = add_player(1, 0);
    FakeGame stayer = add_player(2, 0);
    FakeGame joining_here = add_player(3, 0, /*joined=*/false);
    FakeGame there = add_player(4, 5);
    FakeGame joining_there = add_player(5, 5, /*joined=*/false);
    const Look mover_look{{11, 12}, std::nullopt};
    const Look there_look{{40}, std::nullopt};
    proto::NetObject gone_owner, theirs, street;
    with([&](ServerState& s) {
        Player& p = s.players.at(1);
        p.outfits = true;
        p.look = mover_look;
        // Each pair comes back to the mover as a ThingGone with the same two numbers, {7, 3} and
        // then {9, 1}, and the view is empty afterwards.
        p.things_view = std::map<std::uint64_t, std::uint64_t>{{7, 3}, {9, 1}};
        // These four fields get values that differ from what the move must leave, so the checks at
        // the end can tell a reset from a field that was never set.
        p.alive = true;
        p.last_state = LastState{{1, 2, 3}, clock.now()};
        p.car = 10;
        p.driving_at = clock.now();
        s.players.at(4).outfits = true;
        s.players.at(4).look = there_look;
        put(s, 10, 1, PedOrVehicle::Ped);  // handed to #2, the nearest left
        put(s, 11, 2, PedOrVehicle::Vehicle);
        gone_owner = put(s, 12, 99, PedOrVehicle::Vehicle);  // an owner that left counts as zone 0
        theirs = put(s, 20, 4, PedOrVehicle::Vehicle);
        street = put(s, 21, 4, PedOrVehicle::Vehicle);
        // Marks 21 as a street object of the new zone. The mover was not added as a street player,
        // so its expected queue has an object message for 20 but none for 21.
        s.objects.at(21).street = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{4, 9, 1};
        s.street_objects[21] = StreetEntry{4, 0, 0, clock.now(), 1, std::nullopt};
    });
    proto::PlayerInfo me = info(1);

    ASSERT_TRUE(set_zone(handle, 1, 5));

    // Read after the move, because the message that hands the ped over must carry its new owner,
    // 2, and not 1.
    proto::NetObject handed = with_lock(handle, [](ServerState& s) { return s.objects.at(10); });
    EXPECT_EQ(handed.owner, 2u);
    // The old zone is taken down before the new one is built up: things, objects, players, then
    // the new players, their looks and their objects. The players still joining, #3 and #5, are
    // not named to the mover, so there is one left and one joined.
    EXPECT_EQ(queued(mover), (std::vector<ServerMsg>{
                                 ServerMsg{ServerMsg::ThingGone{7, 3}},
                                 ServerMsg{ServerMsg::ThingGone{9, 1}},
                                 removed(10),
                                 removed(11),
                                 removed(12),
                                 left(2),
                                 joined(info(4)),
                                 look(4, there_look),
                                 object(theirs),
                             }));
    EXPECT_EQ(queued(stayer), (std::vector{left(1), object(handed)}));
    EXPECT_EQ(queued(joining_here), (std::vector{left(1), object(handed)}));
    EXPECT_EQ(queued(there), (std::vector{joined(me), look(1, mover_look)}));
    // #5 is still joining and hears of the mover but gets no look, whereas #4 gets both.
    EXPECT_EQ(queued(joining_there), (std::vector{joined(me)}));
    EXPECT_EQ(lines.all(), std::vector<std::string>{"#1 is in zone 5"});

    with([&](ServerState& s) {
        const Player& p = s.players.at(1);
        EXPECT_EQ(p.zone, 5u);
        EXPECT_EQ(p.zone_epoch, 2u);
        EXPECT_FALSE(p.alive);
        EXPECT_EQ(p.last_state, LastState{});
        EXPECT_FALSE(p.car || p.driving_at);
        EXPECT_EQ(p.things_view, (std::map<std::uint64_t, std::uint64_t>{}));
    });
    EXPECT_EQ(player_zone(handle, 1), 5u);
}

// What the mover held goes: its old zone's players see both items leave.
TEST_F(Zones, TheMoverLetsGoOfWhatItHolds) {
    add_player(1, 0);
    FakeGame watcher = add_player(2, 0);
    with([&](ServerState& s) {
        for (std::uint64_t id : {1, 2}) {
            ThingRecord& r = s.things.records[id];
            r.thing.id = id;
            r.thing.rev = 1;
            // Item 1 goes in the left hand and item 2 in the right, both attached to player 1, so
            // the move has two held items to let go of.
            r.thing.place.value = proto::ThingPlace::Attached{1, id == 1 ? proto::HandSlot::Left : proto::HandSlot::Right};
        }
        Player& w = s.players.at(2);
        w.alive = true;
        w.life = Life::Alive;
        // The watcher already has both items in its view at revision 1, which gives the two
        // ThingGone messages something to take back.
        w.things_view = std::map<std::uint64_t, std::uint64_t>{{1, 1}, {2, 1}};
    });
    ASSERT_TRUE(set_zone(handle, 1, 3));
    // Let go of first, then gone from the zone.
    EXPECT_EQ(queued(watcher), (std::vector{ServerMsg{ServerMsg::ThingGone{1, 1}}, ServerMsg{ServerMsg::ThingGone{2, 1}},
                                            left(1)}));
    // The records themselves are erased; the items neither stay in zone 0 nor follow the mover to
    // zone 3.
    EXPECT_TRUE(with_lock(handle, [](ServerState& s) { return s.things.records.empty(); }));
}

TEST_F(Zones, AStreetPlayerIsToldOfTheNewZonesStreetObjects) {
    FakeGame mover = add_player(1, 0, true, /*street=*/true);
    add_player(4, 5);
    proto::NetObject enrolled;
    with([&](ServerState& s) {
        put(s, 20, 4, PedOrVehicle::Vehicle).street = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{4, 9, 1};
        // Copied after the street field is written, so that the expected message includes it.
        enrolled = s.objects.at(20);
        s.street_objects[20] = StreetEntry{4, 0, 0, clock.now(), 1, std::nullopt};
        // 21 has a street field like 20 but no entry in street_objects. The last message must be
        // the one for 20, so none for 21 may follow it.
        put(s, 21, 4, PedOrVehicle::Vehicle).street = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{4, 9, 2};
    });
    ASSERT_TRUE(set_zone(handle, 1, 5));
    auto got = queued(mover);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), object(enrolled));
}

TEST_F(Zones, TheSameZoneAStillJoiningPlayerAndAnUnknownNumber) {
    FakeGame a = add_player(1, 3);
    FakeGame b = add_player(2, 3);
    FakeGame c = add_player(3, 0, /*joined=*/false);
    // A move to the player's present zone counts as done but tells nobody and logs nothing. The
    // two calls after it are refused just as quietly.
    EXPECT_TRUE(set_zone(handle, 1, 3));
    EXPECT_FALSE(set_zone(handle, 3, 3));
    EXPECT_FALSE(set_zone(handle, 9, 3));
    EXPECT_TRUE(queued(a).empty());
    EXPECT_TRUE(queued(b).empty());
    EXPECT_TRUE(queued(c).empty());
    EXPECT_TRUE(lines.all().empty());
    // A refused player stays in zone 0, while an unknown number has no zone at all, so callers can
    // tell the two apart.
    EXPECT_EQ(player_zone(handle, 3), 0u);
    EXPECT_EQ(player_zone(handle, 9), std::nullopt);
}

TEST_F(Zones, AZoneEpochThatCannotBeRaisedRefusesTheMove) {
    add_player(1, 0);
    // At the largest 64-bit value one more step would wrap to 0. The move is refused before the
    // zone changes, so the player is still in zone 0.
    with([](ServerState& s) { s.players.at(1).zone_epoch = std::numeric_limits<std::uint64_t>::max(); });
    EXPECT_FALSE(set_zone(handle, 1, 2));
    EXPECT_EQ(player_zone(handle, 1), 0u);
}

// Off takes the zone's peds and parked cars once, but not a parked car a
// player of the zone drove a second ago; a second off takes nothing.
TEST_F(Zones, AmbientOffTwiceAndOn) {
    FakeGame a = add_player(1, 4);
    FakeGame elsewhere = add_player(2, 0);
    with([&](ServerState& s) {
        // Only 30, a ped, and 32, a parked car, are to go. 31 is parked but was just driven, 33
        // lacks the parked bit, and 34 belongs to a player in zone 0. 32 also has other tag bits
        // set, so the parked bit has to be tested by mask and not by comparing the whole tag.
        put(s, 30, 1, PedOrVehicle::Ped);
        put(s, 31, 1, PedOrVehicle::Vehicle, kParkedBit);
        put(s, 32, 1, PedOrVehicle::Vehicle, kParkedBit | 5);
        put(s, 33, 1, PedOrVehicle::Vehicle, 5);
        put(s, 34, 2, PedOrVehicle::Ped);
        Player& p = s.players.at(1);
        p.car = 31;
        p.driving_at = clock.now();
    });
    clock.advance(1s);

    set_zone_ambient(handle, 4, false);
    set_zone_ambient(handle, 4, false);
    set_zone_ambient(handle, 4, true);

    // The second off finds nothing more to remove, and switching on again sends nothing back.
    EXPECT_EQ(queued(a), (std::vector{removed(30), removed(32)}));
    EXPECT_TRUE(queued(elsewhere).empty());
    EXPECT_EQ(lines.all(), (std::vector<std::string>{
                               "zone 4: the games' own people and cars are not shared (2 taken away)",
                               "zone 4: the games' own people and cars are not shared",
                               "zone 4: the games' own people and cars are shared",
                           }));
    with([](ServerState& s) {
        EXPECT_TRUE(s.objects.contains(31) && s.objects.contains(33) && s.objects.contains(34));
        EXPECT_FALSE(s.objects.contains(30) || s.objects.contains(32));
        // One ped and one vehicle were counted, 30 and 32; the second off adds nothing.
        EXPECT_EQ(s.window.removed, (ObjectWindow::Pair{1, 1}));
        EXPECT_TRUE(s.quiet_zones.empty());
    });
}

}  // namespace
}  // namespace norv_net::server
