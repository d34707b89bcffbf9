/*
 * Checks how refresh_schedules decides how often a receiver gets the poses and states of the
 * players and objects around it. A Scene holds a bare ServerState with the receiver in it; a test
 * places sources, calls refresh_schedules with a time of its choosing and reads the receiver's
 * relay table through entry(). A rebuild is due only when relay_at is unset or at least 250 ms
 * old, so a test that changes the scene and wants a new result at the same instant resets relay_at
 * first.
 */
#include "server/relay/schedule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace norv_net::server::relay {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const Instant kT0 = Instant(std::chrono::hours(1000));
constexpr std::uint32_t kSelf = 1;

// A receiver (player 1 at the origin, zone 0) and the sources placed around it.
struct Scene {
    ServerState s;

    Scene() { put(kSelf, 0); }
    Player& put(std::uint32_t number, float x, std::uint32_t zone = 0) {
        Player& p = s.players[number];
        p.set_info({number, "", "", std::nullopt});
        p.pos = proto::Vec3{x, 0, 0};
        p.zone = zone;
        return p;
    }
    // An object owned by player 2 (placed far away, in zone 0).
    void object(std::uint32_t id, float x, proto::PedOrVehicle kind, std::uint32_t tag = 0) {
        // Made only when absent, so a test can give player 2 another zone first and keep it. At
        // 1000 m it is beyond the 400 m reach and takes no index among the nearby players.
        if (!s.players.contains(2)) put(2, 1000);
        proto::NetObject o;
        o.id = id;
        o.owner = 2;
        o.kind = kind;
        o.pos = {x, 0, 0};
        o.tag = tag;
        s.objects[id] = o;
    }
    // Kind 0 is a player and kind 1 an object. The pointer leads into the live table, so tests
    // fetch it again after each refresh.
    const RelayEntry* entry(std::uint32_t kind, std::uint32_t id) {
        auto& table = s.players.at(kSelf).relay;
        auto it = table.find(RelayKey{kind, id});
        return it == table.end() ? nullptr : &it->second;
    }
};

using Ms = std::optional<nanoseconds>;
// No poses at all, as opposed to 0ms, which means each one is passed on.
constexpr Ms kNone = std::nullopt;

TEST(RefreshSchedules, PlayerTiersOverEveryBoundary) {
    struct Case {
        const char* name;
        std::size_t nearer;  // players nearer than the source (at 1 m)
        float d;
        bool had_poses;
        Ms pose;
        nanoseconds state;
    };
    // Both the index, counted from 0, and the distance must fit a tier, and the limits are
    // inclusive: index 3 at 40 m gets every pose, while index 4 at 39 m or index 3 at 40.01 m
    // drops to 70 ms. A source that already had poses keeps them up to index 23 instead of 19.
    const Case cases[] = {
        {"index 3 at 40 m", 3, 40, false, 0ms, 0ms},
        {"index 3 at 40.01 m", 3, 40.01f, false, 70ms, 0ms},
        {"index 4 at 39 m", 4, 39, false, 70ms, 0ms},
        {"index 9 at 60 m", 9, 60, false, 70ms, 0ms},
        {"index 10 at 60 m", 10, 60, false, 115ms, 0ms},
        {"index 9 at 60.01 m", 9, 60.01f, false, 115ms, 85ms},
        {"index 19 at 150 m", 19, 150, false, 115ms, 85ms},
        {"index 19 at 150.01 m", 19, 150.01f, false, kNone, 135ms},
        {"index 20 within 60 m", 20, 50, false, kNone, 85ms},
        {"index 20, had poses", 20, 50, true, 115ms, 85ms},
        {"index 23, had poses", 23, 100, true, 115ms, 85ms},
        {"index 24, had poses", 24, 100, true, kNone, 85ms},
        {"index 0 at 400 m", 0, 400, false, kNone, 135ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        for (std::uint32_t i = 0; i < c.nearer; ++i)
            scene.put(10 + i, 1);
        scene.put(100, c.d);
        if (c.had_poses) {  // the rebuild before saw it nearest
            Player& p = scene.s.players.at(100);
            // Half a metre is nearer than the crowd at 1 m, so the source gets index 0 and is sure
            // to have poses before it moves back.
            p.pos = proto::Vec3{0.5f, 0, 0};
            refresh_schedules(scene.s, kT0);
            ASSERT_TRUE(scene.entry(0, 100)->pose_every);
            p.pos = proto::Vec3{c.d, 0, 0};
            // The second call uses the same time, so without this reset the table would still
            // count as fresh and the new distance would go unseen.
            scene.s.players.at(kSelf).relay_at.reset();
            scene.s.players.refresh(100);
            scene.s.players.refresh(kSelf);
        }
        refresh_schedules(scene.s, kT0);
        const RelayEntry* e = scene.entry(0, 100);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->pose_every, c.pose);
        EXPECT_EQ(e->state_every, c.state);
    }
}

TEST(RefreshSchedules, FiveAtTenMetresTiesByNumber) {
    Scene scene;
    // Placed out of order, so that only the number can decide the tie: 3, 4, 5 and 6 take indexes
    // 0 to 3, and 7 gets index 4, one past the nearest tier.
    for (std::uint32_t n : {7u, 3u, 5u, 4u, 6u})
        scene.put(n, 10);
    refresh_schedules(scene.s, kT0);
    for (std::uint32_t n : {3u, 4u, 5u, 6u})
        EXPECT_EQ(scene.entry(0, n)->pose_every, Ms(0ms)) << n;
    EXPECT_EQ(scene.entry(0, 7)->pose_every, Ms(70ms));
    for (std::uint32_t n : {3u, 4u, 5u, 6u, 7u})
        EXPECT_EQ(scene.entry(0, n)->state_every, 0ns) << n;
}

TEST(RefreshSchedules, WhoIsNotInTheTable) {
    Scene scene;
    // One metre past the 400 m at which a player still has an entry.
    scene.put(2, 401);
    scene.put(3, 10, 5);  // another zone
    scene.s.players[4].zone = 0;  // no position
    refresh_schedules(scene.s, kT0);
    EXPECT_EQ(scene.s.players.at(kSelf).relay.size(), 0u);
    // The one of the other zone has no entry for us either.
    EXPECT_TRUE(scene.s.players.at(3).relay.empty());
    EXPECT_FALSE(scene.s.players.at(4).relay_at);  // never rebuilt without a position
}

TEST(RefreshSchedules, RebuildsAtMostEvery250Ms) {
    Scene scene;
    scene.put(2, 10);
    refresh_schedules(scene.s, kT0);
    // A mark on the entry, to tell whether the rebuild keeps the counters of sources that stay in
    // the table.
    scene.s.players.at(kSelf).relay.at(RelayKey{0, 2}).skipped = 1;
    scene.put(3, 10);
    refresh_schedules(scene.s, kT0 + 200ms);
    EXPECT_EQ(scene.entry(0, 3), nullptr);  // not rebuilt
    // Exactly 250 ms after the last rebuild is already enough.
    refresh_schedules(scene.s, kT0 + 250ms);
    ASSERT_NE(scene.entry(0, 3), nullptr);
    EXPECT_EQ(scene.entry(0, 2)->skipped, 1);  // carried over
    EXPECT_EQ(*scene.s.players.at(kSelf).relay_at, kT0 + 250ms);
    // A rebuild time ahead of the clock counts as fresh.
    scene.s.players.at(kSelf).relay_at = kT0 + 10s;
    scene.s.players.refresh(kSelf);
    scene.put(4, 10);
    // This is 750 ms after the last real rebuild, so one would be due if relay_at did not lie 9 s
    // ahead.
    refresh_schedules(scene.s, kT0 + 1s);
    EXPECT_EQ(scene.entry(0, 4), nullptr);
}

// A pedestrian's rank is its own index plus half the number of players within 60 m, rounded down:
// with 3 close players the nearest one starts at rank 1, with 24 at rank 12, where poses end.
TEST(RefreshSchedules, PedestrianRanksStartAtHalfTheCloseCrowd) {
    struct Case {
        const char* name;
        std::uint32_t close_players;
        float d;
        Ms pose;
    };
    const Case cases[] = {
        {"no crowd, at 40 m", 0, 40, 0ms},
        {"rank 1 at 40 m", 3, 40, 0ms},
        {"eight within 60 m: rank 4", 8, 10, 70ms},
        {"rank 5 at 60 m", 10, 60, 70ms},
        {"rank 6", 12, 10, 115ms},
        {"rank 11 at 150 m", 22, 150, 115ms},
        {"rank 12", 24, 10, kNone},
        {"at 150.01 m", 0, 150.01f, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        // Exactly 60 m still counts as close.
        for (std::uint32_t i = 0; i < c.close_players; ++i)
            scene.put(10 + i, 60);
        scene.object(500, c.d, proto::PedOrVehicle::Ped);
        refresh_schedules(scene.s, kT0);
        // The entry exists even where no poses are due, since states are scheduled apart from
        // them.
        ASSERT_NE(scene.entry(1, 500), nullptr);
        EXPECT_EQ(scene.entry(1, 500)->pose_every, c.pose);
    }
}

TEST(RefreshSchedules, ObjectStateTiers) {
    Scene scene;
    // Sixteen free vehicles: every one within 150 m gets every state, farther ones every 85 ms.
    for (std::uint32_t i = 0; i < 15; ++i)
        scene.object(100 + i, 149, proto::PedOrVehicle::Vehicle);
    scene.object(200, 151, proto::PedOrVehicle::Vehicle);
    // The top bit of the tag marks it parked, which keeps it out of the count of free vehicles.
    // Counted, it would be the seventeenth and end the rule for the others.
    scene.object(300, 61, proto::PedOrVehicle::Vehicle, 0x80000000);  // parked
    scene.object(301, 151, proto::PedOrVehicle::Ped);
    refresh_schedules(scene.s, kT0);
    EXPECT_EQ(scene.entry(1, 100)->state_every, 0ns);
    EXPECT_EQ(scene.entry(1, 200)->state_every, 85ms);
    EXPECT_EQ(scene.entry(1, 300)->state_every, 85ms);
    EXPECT_EQ(scene.entry(1, 301)->state_every, 135ms);
    EXPECT_FALSE(scene.entry(1, 100)->pose_every);  // vehicles have no poses

    // The seventeenth: the ordinary rule for all of them.
    scene.object(400, 100, proto::PedOrVehicle::Vehicle);
    // Same instant as before, so the rebuild has to be forced.
    scene.s.players.at(kSelf).relay_at.reset();
    scene.s.players.refresh(kSelf);
    refresh_schedules(scene.s, kT0);
    EXPECT_EQ(scene.entry(1, 100)->state_every, 85ms);
    EXPECT_EQ(scene.entry(1, 200)->state_every, 135ms);
}

TEST(RefreshSchedules, TheFortiethObjectWithin60MetresIsThinned) {
    Scene scene;
    // Distances run from 10 m to 14 m in steps of 0.1 m, so object 100 + i has index i and
    // distance alone would thin none of them.
    for (std::uint32_t i = 0; i < 41; ++i)
        scene.object(100 + i, 10 + float(i) / 10, proto::PedOrVehicle::Ped);
    refresh_schedules(scene.s, kT0);
    EXPECT_EQ(scene.entry(1, 139)->state_every, 0ns);   // q = 39
    EXPECT_EQ(scene.entry(1, 140)->state_every, 85ms);  // q = 40
}

TEST(RefreshSchedules, OwnObjectsAndObjectsOfAnotherZoneAreLeftOut) {
    Scene scene;
    scene.object(10, 5, proto::PedOrVehicle::Ped);
    scene.s.objects[10].owner = kSelf;
    scene.object(11, 5, proto::PedOrVehicle::Ped);
    // An object counts as being in its owner's zone, so this takes object 11 out of the receiver's
    // zone.
    scene.s.players.at(2).zone = 3;
    scene.object(12, 5, proto::PedOrVehicle::Ped);
    scene.s.objects[12].owner = 99;  // the owner left: zone 0
    refresh_schedules(scene.s, kT0);
    EXPECT_EQ(scene.entry(1, 10), nullptr);
    EXPECT_EQ(scene.entry(1, 11), nullptr);
    EXPECT_NE(scene.entry(1, 12), nullptr);
}

}  // namespace
}  // namespace norv_net::server::relay
