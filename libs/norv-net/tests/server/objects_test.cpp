/*
 * Makes and removes objects the way scripts and the console do, then checks the shared state, the
 * log and what other players are told. Cars from spawn_car_at are held under a token and a player:
 * a later spawn may replace them, remove_held_car takes one, and release_held_cars takes all of a
 * token's. Cars from spawn_car_near are not replaced and simply count towards a cap. Reading a
 * player's queue empties it, so tests drain it before the step they want to observe.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/access.hpp"
#include "server/objects.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using proto::PedOrVehicle;
using test_support::ServerFixture;

class ScriptObjects : public ServerFixture {
protected:
    void SetUp() override {
        me = add_player(1, 1);
        other = add_player(2, 1);
        // Only player 1 gets a position. Player 2 stays without one, and the refusals for a
        // missing position rely on that.
        with_lock(handle, [](ServerState& s) { s.players.at(1).pos = proto::Vec3{10, 20, 30}; });
    }
    proto::NetObject object(std::uint32_t id) {
        return with_lock(handle, [&](ServerState& s) { return s.objects.at(id); });
    }
    bool exists(std::uint32_t id) {
        return with_lock(handle, [&](ServerState& s) { return s.objects.contains(id); });
    }

    test_support::FakeGame me, other;
    ScriptToken token = std::make_shared<int>(1);
};

TEST_F(ScriptObjects, SpawnNearPutsTheCarAheadAndLogs) {
    with_lock(handle, [](ServerState& s) { s.players.at(1).heading = 90; });
    auto id = spawn_car_near(handle, 1, 0xAB, 5.0f);
    ASSERT_TRUE(id);
    proto::NetObject o = object(*id);
    // Heading 0 points along +y and grows towards -x, so at 90 a car 5 m ahead of (10, 20) lands
    // at (5, 20).
    EXPECT_NEAR(o.pos[0], 5.0f, 1e-4);
    EXPECT_NEAR(o.pos[1], 20.0f, 1e-4);
    EXPECT_TRUE(o.auto_place);
    EXPECT_EQ(lines.all(), std::vector<std::string>{"#1 made object " + std::to_string(*id) + " (Vehicle 0xab)"});
    EXPECT_EQ(tags(queued(other)), std::vector<std::string>{"object"});
}

TEST_F(ScriptObjects, SpawnNearWithoutAPositionOrAtTheCap) {
    EXPECT_FALSE(spawn_car_near(handle, 2, 1, 5.0f));
    EXPECT_TRUE(lines.all().empty());
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(spawn_car_near(handle, 1, 1, 5.0f));
    // The seventeenth car is refused with a log line, whereas a missing position is refused
    // silently.
    EXPECT_FALSE(spawn_car_near(handle, 1, 1, 5.0f));
    EXPECT_EQ(lines.all().back(), "#1 has 16 objects already");
}

TEST_F(ScriptObjects, SpawnAtPlacementAndHeading) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Placement at;
        std::optional<float> heading;  // nothing: no car
    };
    // Player 1 stands at x = 10, so x = 160 is exactly 150 m away and allowed, while 160.5 is not.
    // Headings are brought into 0 up to but not including 360: -90 + 360 = 270, and 725 - 720 = 5.
    // Not-a-number compares false with everything, so a plain "too far" test would let it through.
    const Case cases[] = {
        {"150.0 m away", {160, 20, 30, 0}, 0.0f},
        {"150.5 m away", {160.5f, 20, 30, 0}, std::nullopt},
        {"-90", {10, 20, 30, -90}, 270.0f},
        {"725", {10, 20, 30, 725}, 5.0f},
        {"360", {10, 20, 30, 360}, 0.0f},
        {"infinite heading", {10, 20, 30, inf}, std::nullopt},
        {"not a number away", {std::nanf(""), 20, 30, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new token for each row keeps the car of the row before from being replaced.
        auto id = spawn_car_at(handle, std::make_shared<int>(0), 1, 7, c.at);
        ASSERT_EQ(id.has_value(), c.heading.has_value());
        if (!id) continue;
        proto::NetObject o = object(*id);
        EXPECT_FLOAT_EQ(o.heading, *c.heading);
        EXPECT_FALSE(o.auto_place);
        EXPECT_EQ(o.pos, (proto::Vec3{c.at.x, c.at.y, c.at.z}));
    }
}

TEST_F(ScriptObjects, SpawnAtRefusals) {
    EXPECT_FALSE(spawn_car_at(handle, token, 1, 0, std::nullopt));  // model 0
    EXPECT_FALSE(spawn_car_at(handle, token, 9, 7, std::nullopt));  // nobody
    with_lock(handle, [](ServerState& s) { s.players.at(1).joined = false; });
    EXPECT_FALSE(spawn_car_at(handle, token, 1, 7, std::nullopt));
    // Joined again, so that the next refusal can only come from the closed connection.
    with_lock(handle, [](ServerState& s) { s.players.at(1).joined = true; });
    me.connection->close(0, "");
    EXPECT_FALSE(spawn_car_at(handle, token, 1, 7, std::nullopt));
    EXPECT_TRUE(lines.all().empty());
}

TEST_F(ScriptObjects, ASecondSpawnReplacesAnEmptyHeldCarAndKeepsAnOccupiedOne) {
    auto first = spawn_car_at(handle, token, 1, 7, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_TRUE(object(*first).auto_place);
    EXPECT_NEAR(object(*first).pos[1], 25.0f, 1e-4);  // 5 m ahead at heading 0
    auto second = spawn_car_at(handle, token, 1, 7, std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_FALSE(exists(*first));
    // The new car is announced before the old one is removed.
    EXPECT_EQ(tags(queued(other)), (std::vector<std::string>{"object", "object", "removed"}));

    // Player 2 is not the one the car was made for, yet anybody sitting in it keeps it from being
    // replaced.
    with_lock(handle, [&](ServerState& s) { s.players.at(2).car = *second; });
    auto third = spawn_car_at(handle, token, 1, 7, std::nullopt);
    ASSERT_TRUE(third);
    EXPECT_TRUE(exists(*second));
    // Another token's cars are its own.
    auto foreign = spawn_car_at(handle, std::make_shared<int>(2), 1, 7, std::nullopt);
    ASSERT_TRUE(foreign);
    // The third car is empty and would have been replaced if cars were not kept apart by token.
    EXPECT_TRUE(exists(*third));
}

TEST_F(ScriptObjects, RemoveHeldCarTakesTheOneSatInElseTheNewest) {
    // Each car is sat in before the next spawn, so all three stay held.
    auto a = spawn_car_at(handle, token, 1, 7, Placement{10, 20, 30, 0});
    with_lock(handle, [&](ServerState& s) { s.players.at(1).car = *a; });
    auto b = spawn_car_at(handle, token, 1, 7, Placement{11, 20, 30, 0});
    with_lock(handle, [&](ServerState& s) { s.players.at(2).car = *b; });
    auto c = spawn_car_at(handle, token, 1, 7, Placement{12, 20, 30, 0});
    EXPECT_TRUE(exists(*a) && exists(*b) && exists(*c));
    // Player 1 sits in a, so it goes first although it is the oldest. With nobody's seat to go by,
    // c goes next as the newest of b and c. Then b goes, even though player 2 is still in it.
    EXPECT_TRUE(remove_held_car(handle, token, 1));
    EXPECT_FALSE(exists(*a));
    with_lock(handle, [&](ServerState& s) { s.players.at(1).car.reset(); });
    EXPECT_TRUE(remove_held_car(handle, token, 1));
    EXPECT_FALSE(exists(*c));
    EXPECT_TRUE(remove_held_car(handle, token, 1));
    EXPECT_FALSE(remove_held_car(handle, token, 1));
    EXPECT_FALSE(remove_held_car(handle, token, 9));
}

TEST_F(ScriptObjects, RemoveObjectOfAnyOwnerTellsTheOwnersZone) {
    auto third = add_player(3, 4);
    auto id = spawn_car_near(handle, 1, 7, 5.0f);
    queued(other);
    // The car was made while its owner was in zone 1. Moving the owner shows that the removal goes
    // to the zone the owner is in now, so player 2 hears nothing.
    with_lock(handle, [](ServerState& s) { s.players.at(1).zone = 4; });  // the owner moved on
    EXPECT_FALSE(console::remove_object(handle, 999));
    EXPECT_TRUE(console::remove_object(handle, *id));
    EXPECT_TRUE(queued(other).empty());
    EXPECT_EQ(tags(queued(third)), std::vector<std::string>{"removed"});
    EXPECT_EQ(lines.all().back(), "object " + std::to_string(*id) + " removed");
    EXPECT_TRUE(objects(handle).empty());
}

TEST_F(ScriptObjects, AnEndedTokenTakesItsCarsWithAnnouncements) {
    auto far = add_player(3, 6);
    auto a = spawn_car_at(handle, token, 1, 7, std::nullopt);
    // Without a placement the car goes ahead of the player, which needs a position, so b stays
    // empty.
    auto b = spawn_car_at(handle, token, 2, 7, std::nullopt);  // player 2 has no position
    with_lock(handle, [](ServerState& s) { s.players.at(3).pos = proto::Vec3{}; });
    auto c = spawn_car_at(handle, token, 3, 7, std::nullopt);
    auto kept = spawn_car_at(handle, std::make_shared<int>(5), 1, 7, Placement{10, 20, 30, 0});
    ASSERT_TRUE(a && !b && c && kept);
    queued(other);
    queued(far);
    release_held_cars(handle, token);
    // One message each: a is announced in zone 1 and c in zone 6, neither in both.
    EXPECT_EQ(tags(queued(other)), std::vector<std::string>{"removed"});
    EXPECT_EQ(tags(queued(far)), std::vector<std::string>{"removed"});
    auto left = objects(handle);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, *kept);
    // The released cars' handoff entries must go with them; the one left belongs to the other
    // token's car.
    with_lock(handle, [](ServerState& s) { EXPECT_EQ(s.handoff.size(), 1u); });
}

}  // namespace
}  // namespace norv_net::server
