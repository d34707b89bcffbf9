/*
 * Checks what becomes of cars and other objects when the player responsible for them leaves.
 * choose_holder picks a new holder for one held car from a list of candidates and rewrites the
 * entry in place, while pass_objects goes through the leaver's objects in the server state and
 * either gives each to another player or removes it. The first test needs no server; the others
 * set up players and objects under the state lock. Both tables run every case from a fresh entry
 * or object.
 */
#include "server/handoff.hpp"

#include <gtest/gtest.h>

#include "server/access.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::handoff {
namespace {

using server::HeldCar;
using server::Instant;
using namespace std::chrono_literals;

// The defaults match the zone, the 10 and the model that the table test passes to choose_holder,
// so a case that overrides one value differs in that alone. The connection is 100 plus the number,
// which lets the test work out the expected entry.
Candidate sitting(std::uint32_t number, std::int8_t seat, Instant at, std::uint32_t zone = 1, std::uint64_t model = 7) {
    return Candidate{at, number, 100 + number, model, zone, 10, seat};
}

TEST(ChooseHolder, Table) {
    const Instant now = Instant(std::chrono::hours(1000));
    struct Case {
        const char* name;
        HeldCar entry;
        std::uint32_t owner;
        std::vector<Candidate> candidates;
        Choice choice;
        std::uint32_t holder;
    };
    const HeldCar held{nullptr, 1, 101};
    // Among candidates that qualify, the lowest seat wins, with the driver at -1, and then the
    // lowest number. A sighting 2.0 s old still counts and one of 2.5 s does not. An entry belongs
    // to the leaver only if both player and connection match: player 1 on connection 99 is not the
    // leaver on 101, so it is kept.
    const Case cases[] = {
        {"driver before passenger", held, 1, {sitting(2, 0, now), sitting(3, -1, now)}, Choice::NewHolder, 3},
        {"seat 1 before seat 2", held, 1, {sitting(2, 2, now), sitting(3, 1, now)}, Choice::NewHolder, 3},
        {"equal seats: the lower number", held, 1, {sitting(2, 1, now), sitting(3, 1, now)}, Choice::NewHolder, 2},
        {"2.0 s old", held, 1, {sitting(2, 0, now - 2s)}, Choice::NewHolder, 2},
        {"2.5 s old", held, 1, {sitting(2, 0, now - 2500ms)}, Choice::Nobody, 0},
        {"another zone", held, 1, {sitting(2, 0, now, 5)}, Choice::Nobody, 0},
        {"another model", held, 1, {sitting(2, 0, now, 1, 8)}, Choice::Nobody, 0},
        {"the leaver itself", held, 1, {sitting(1, -1, now)}, Choice::Nobody, 0},
        {"no candidate", held, 1, {}, Choice::Nobody, 0},
        {"held for another, owned by the leaver", HeldCar{nullptr, 4, 104}, 1, {sitting(2, -1, now)},
         Choice::BackToHolder, 4},
        {"held for another, owned by another", HeldCar{nullptr, 4, 104}, 4, {sitting(2, -1, now)}, Choice::Keep, 0},
        {"held for an older connection", HeldCar{nullptr, 1, 99}, 5, {sitting(2, -1, now)}, Choice::Keep, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // choose_holder changes the entry, so it gets a copy and the case keeps the original for
        // the comparison below.
        HeldCar entry = c.entry;
        Holder h = choose_holder(entry, 1, 101, c.owner, 1, 10, 7, c.candidates, now);
        EXPECT_EQ(h.choice, c.choice);
        EXPECT_EQ(h.holder, c.holder);
        // In the first case player 3 at seat -1 beats player 2 at seat 0, and the entry becomes
        // player 3 on connection 103. For every other choice the player in the entry stays as it
        // was, even for BackToHolder, which returns the 4 already there.
        if (c.choice == Choice::NewHolder) {
            EXPECT_EQ(entry.player, c.holder);
            EXPECT_EQ(entry.connection_id, 100 + c.holder);
        } else {
            EXPECT_EQ(entry.player, c.entry.player);
        }
    }
}

class PassObjects : public test_support::ServerFixture {};

TEST_F(PassObjects, Radii) {
    auto leaving = add_player(1, 1);
    auto near = add_player(2, 1);
    struct Case {
        const char* name;
        proto::PedOrVehicle kind;
        std::uint32_t tag;
        float x;  // player 2 stands at the origin
        bool auto_place;
        bool handed;
        std::uint64_t counted;  // removed counter
    };
    // Distance limits depend on the kind: a ped passes at 200 m but not at 250, a vehicle with the
    // parked bit up to 100 m, and one without it even at 5 km. An auto-placed vehicle is removed
    // at any rate, without being counted.
    const Case cases[] = {
        {"ped at 200 m", proto::PedOrVehicle::Ped, 1, 200, false, true, 0},
        {"ped at 250 m", proto::PedOrVehicle::Ped, 1, 250, false, false, 1},
        {"parked at 100 m", proto::PedOrVehicle::Vehicle, server::kParkedBit | 1, 100, false, true, 0},
        {"parked at 101 m", proto::PedOrVehicle::Vehicle, server::kParkedBit | 1, 101, false, false, 1},
        {"vehicle at 5 km", proto::PedOrVehicle::Vehicle, 0, 5000, false, true, 0},
        {"auto-placed, uncounted", proto::PedOrVehicle::Vehicle, 0, 1, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Passed passed = with_lock(handle, [&](server::ServerState& s) {
            // The counters add up in the shared state, so they start from zero for each case.
            s.window = {};
            s.players.at(2).pos = proto::Vec3{0, 0, 0};
            proto::NetObject& o = s.objects[5];
            o = proto::NetObject{};
            o.id = 5;
            o.owner = 1;
            o.kind = c.kind;
            o.tag = c.tag;
            o.pos = {c.x, 0, 0};
            o.auto_place = c.auto_place;
            // The object has a held entry as well, which must share its fate: it stays when the
            // object is handed on and goes when the object is removed.
            s.handoff[5] = HeldCar{nullptr, 2, 0};
            Passed out = pass_objects(s, 1, 1);
            EXPECT_EQ(s.window.removed[c.kind == proto::PedOrVehicle::Ped ? 0 : 1], c.counted);
            EXPECT_EQ(s.objects.contains(5), c.handed);
            EXPECT_EQ(s.handoff.contains(5), c.handed);
            s.objects.clear();
            s.handoff.clear();
            return out;
        });
        ASSERT_EQ(passed.handed.size(), c.handed ? 1u : 0u);
        EXPECT_EQ(passed.removed.size(), c.handed ? 0u : 1u);
        if (c.handed) {
            EXPECT_EQ(passed.handed[0].owner, 2u);
        }
    }
}

TEST_F(PassObjects, AnOwnerWithoutAPositionTakesAtAnyDistance) {
    auto leaving = add_player(1, 1);
    auto heir = add_player(2, 1);
    with_lock(handle, [](server::ServerState& s) {
        proto::NetObject& o = s.objects[5];
        o.id = 5;
        o.owner = 1;
        o.kind = proto::PedOrVehicle::Ped;
        // Player 2 never gets a position here, so there is no distance to measure, and the ped is
        // handed over from a million metres away.
        o.pos = {1e6f, 0, 0};
        EXPECT_EQ(pass_objects(s, 1, 1).handed.size(), 1u);
        EXPECT_EQ(s.objects.at(5).owner, 2u);
    });
}

}  // namespace
}  // namespace norv_net::handoff
