/*
 * Takes players out of a server with remove_player and checks what the remaining games receive,
 * what the state keeps, what the hook hears and what is logged. A test puts players and objects
 * straight into the locked state, then passes the leaving player's info together with its
 * connection. The call returns whether it removed the player. The info has to be read first,
 * because info_of looks the player up with at(), which throws once the record is gone.
 */
#include <gtest/gtest.h>

#include "server/access.hpp"
#include "server/departure.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using test_support::FakeConnection;
using test_support::ServerFixture;

class Departure : public ServerFixture {
protected:
    std::shared_ptr<test_support::RecordingHook> hook = std::make_shared<test_support::RecordingHook>();

    // Set before a test body runs, so hook->left lists each departure the hook was told of, and an
    // empty list means it was told of none.
    void SetUp() override { handle.set_hook(hook); }

    void add_object(std::uint32_t id, std::uint32_t owner, proto::PedOrVehicle kind, proto::Vec3 pos) {
        with_lock(handle, [&](ServerState& s) {
            proto::NetObject o;
            o.id = id;
            o.owner = owner;
            o.kind = kind;
            o.pos = pos;
            s.objects[id] = o;
        });
    }
    void place(std::uint32_t number, proto::Vec3 pos) {
        with_lock(handle, [&](ServerState& s) { s.players.at(number).pos = pos; });
    }
    proto::PlayerInfo info_of(std::uint32_t number) {
        return with_lock(handle, [&](ServerState& s) { return s.players.at(number).info(); });
    }
};

TEST_F(Departure, AJoinedPlayerLeavesItsZoneAndHandsItsObjectsOn) {
    auto leaving = add_player(1, 2);
    auto near = add_player(2, 2);
    auto other_zone = add_player(3, 5);
    place(2, {0, 0, 0});
    add_object(10, 1, proto::PedOrVehicle::Vehicle, {500, 0, 0});  // any distance for a vehicle
    add_object(11, 1, proto::PedOrVehicle::Ped, {250, 0, 0});      // too far for a ped
    // Copied out while #1 still has a record, since the checks below run after its removal.
    proto::PlayerInfo info = info_of(1);

    EXPECT_TRUE(remove_player(handle, info, leaving.connection, handle.log()));

    auto got = queued(near);
    // The others in the zone hear of the departure first and then of each object. A handed object
    // arrives whole with its new owner, one that nobody can take as a removal.
    EXPECT_EQ(tags(got), (std::vector<std::string>{"left", "object", "removed"}));
    EXPECT_EQ(std::get<proto::ServerMsg::Object>(got[1].value).object.owner, 2u);
    EXPECT_TRUE(queued(other_zone).empty());
    EXPECT_EQ(hook->left, std::vector<std::uint32_t>{1});
    EXPECT_EQ(lines.all(), (std::vector<std::string>{"object 10 handed to #2 (#1 left)",
                                                     "object 11 removed (no one left)"}));
    with_lock(handle, [](ServerState& s) {
        EXPECT_FALSE(s.players.contains(1));
        EXPECT_EQ(s.objects.size(), 1u);
        // The counters are indexed by kind: the vehicle handed on is counted at 1, the ped removed
        // at 0.
        EXPECT_EQ(s.window.transferred[1], 1u);
        EXPECT_EQ(s.window.removed[0], 1u);
        EXPECT_TRUE(s.numbers.contains(key_of(1)));  // a verified key keeps its number
    });
}

TEST_F(Departure, APlayerWhoNeverFinishedJoiningStillHandsOnItsObjects) {
    // The zone was never told of this player, so neither a "left" message nor a call to the hook
    // follows. Its objects exist all the same and would lose their owner if they were not handed
    // on.
    auto leaving = add_player(1, 0, /*joined=*/false);
    auto near = add_player(2, 0);
    add_object(10, 1, proto::PedOrVehicle::Vehicle, {0, 0, 0});
    EXPECT_TRUE(remove_player(handle, info_of(1), leaving.connection, handle.log()));
    EXPECT_EQ(tags(queued(near)), std::vector<std::string>{"object"});
    EXPECT_TRUE(hook->left.empty());
}

TEST_F(Departure, TheOldConnectionOfAReconnectedPlayerRemovesNothing) {
    auto old_game = add_player(1, 0);
    auto other = add_player(2, 0);
    proto::PlayerInfo info = info_of(1);
    auto newer = std::make_shared<FakeConnection>(io.get_executor());
    // Gives the record a newer connection, as a reconnect does, while the test still holds the old
    // one. When the old connection closes late, it must not take the new record with it.
    with_lock(handle, [&](ServerState& s) { s.players.at(1).connection = newer; });
    add_object(10, 1, proto::PedOrVehicle::Vehicle, {0, 0, 0});

    EXPECT_FALSE(remove_player(handle, info, old_game.connection, handle.log()));
    // The connection must belong to the player named in the info, so #1's old connection cannot
    // remove #2 either.
    EXPECT_FALSE(remove_player(handle, info_of(2), old_game.connection, handle.log()));
    EXPECT_TRUE(queued(other).empty());
    EXPECT_TRUE(hook->left.empty());
    EXPECT_TRUE(lines.all().empty());
    with_lock(handle, [](ServerState& s) {
        EXPECT_TRUE(s.players.contains(1));
        EXPECT_EQ(s.objects.at(10).owner, 1u);
    });
}

TEST_F(Departure, AGuestsNumberGoes) {
    auto guest = add_player(1, 0);
    std::string key = "guest:" + std::string(32, 'b');
    with_lock(handle, [&](ServerState& s) {
        // The key is changed in numbers and in the player's record together. If they differed, the
        // removal would look for a key that numbers does not hold.
        s.numbers.erase(s.players.at(1).info().key);
        set_key(s.players.at(1), key);
        s.numbers[key] = 1;
    });
    EXPECT_TRUE(remove_player(handle, info_of(1), guest.connection, handle.log()));
    with_lock(handle, [&](ServerState& s) { EXPECT_FALSE(s.numbers.contains(key)); });
}

TEST_F(Departure, AHeldCarGoesToTheDriverOfTheZone) {
    auto leaving = add_player(1, 0);
    auto driver = add_player(2, 0);
    auto passenger = add_player(3, 0);
    add_object(10, 1, proto::PedOrVehicle::Vehicle, {0, 0, 0});
    with_lock(handle, [&](ServerState& s) {
        s.objects.at(10).model = 77;
        // Marks car 10 as held by #1 on its current connection, which sets it apart from the plain
        // vehicles in the tests above.
        s.handoff[10] = HeldCar{std::make_shared<int>(0), 1, s.players.at(1).connection_id};
        // Both players report the same car and model at the current time, so seat and driver alone
        // tell them apart: seat -1 drives, seat 0 rides along.
        for (std::uint32_t n : {2u, 3u}) {
            Player& p = s.players.at(n);
            p.vehicle_at = clock.now();
            p.car = 10;
            p.vehicle = 77;
            p.seat = n == 2 ? -1 : 0;
            p.driver = n == 2;
        }
    });
    EXPECT_TRUE(remove_player(handle, info_of(1), leaving.connection, handle.log()));
    auto to_driver = queued(driver);
    // A held car changes hands before the departure is announced, so "object" comes ahead of
    // "left" here, unlike in the first test. The notice goes to the new owner alone.
    EXPECT_EQ(tags(to_driver), (std::vector<std::string>{"object", "notice", "left"}));
    EXPECT_EQ(std::get<proto::ServerMsg::Notice>(to_driver[1].value).text, "Car #10 is yours now. /dv removes it.");
    EXPECT_EQ(tags(queued(passenger)), (std::vector<std::string>{"object", "left"}));
    with_lock(handle, [](ServerState& s) {
        EXPECT_EQ(s.objects.at(10).owner, 2u);
        // The hold passes on with the ownership, so the car counts as held by the driver from now
        // on.
        EXPECT_EQ(s.handoff.at(10).player, 2u);
    });
}

}  // namespace
}  // namespace norv_net::server
