// What three viewers of the small things see as items move, their holder dies,
// one of them changes zone and another stands at the edge of sight; and the
// motion of a throw.

#include <gtest/gtest.h>

#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using A = proto::ThingAction;
using S = proto::ServerMsg;

const proto::Prop kProp{7, 0, std::nullopt, std::nullopt};

class ThingSight : public test_support::ServerFixture {
protected:
    std::map<std::uint32_t, test_support::FakeGame> games;

    void viewer(std::uint32_t n, proto::Vec3 pos) {
        if (!games.contains(n)) games.emplace(n, add_player(n, 0));
        locked([&](ServerState& s) {
            Player& p = s.players.at(n);
            if (!p.things_view) p.things_view.emplace();
            p.alive = true;
            p.on_foot = true;
            p.life = Life::Alive;
            p.connection_id = n;
            p.last_state = LastState{pos, clock.now()};
        });
    }
    void act(std::uint32_t n, const A& action) {
        locked([&](ServerState& s) { s.apply_thing_action(n, n, action, clock.now()); });
    }
    // What the game was sent, as "thing 1@2" and "gone 1@2".
    std::vector<std::string> seen(std::uint32_t n) {
        std::vector<std::string> out;
        for (const S& m : queued(games.at(n))) {
            if (const auto* t = std::get_if<S::Thing>(&m.value))
                out.push_back("thing " + std::to_string(t->item.id) + "@" + std::to_string(t->item.rev));
            else if (const auto* g = std::get_if<S::ThingGone>(&m.value))
                out.push_back("gone " + std::to_string(g->id) + "@" + std::to_string(g->rev));
        }
        return out;
    }
    using Seen = std::vector<std::string>;
};

TEST_F(ThingSight, DeathZoneChangeAndTheEdgeOfSight) {
    viewer(1, {0, 0, 0});   // the holder
    viewer(2, {10, 0, 0});  // near
    viewer(3, {1, 64, 0});  // 64.0 m from where the item will lie
    act(1, A{A::Make{kProp, proto::HandSlot::Left}});
    act(1, A{A::Make{kProp, proto::HandSlot::Right}});
    for (std::uint32_t n : {1u, 2u, 3u})
        EXPECT_EQ(seen(n), (Seen{"thing 1@1", "thing 2@1"})) << n;  // held: the whole zone

    act(1, A{A::Drop{2, 1, {1, 0, 0}}});
    for (std::uint32_t n : {1u, 2u, 3u})
        EXPECT_EQ(seen(n), Seen{"thing 2@2"}) << n;  // 64.0 m still sees it

    viewer(3, {1, 64.01f, 0});
    locked([&](ServerState& s) { s.sync_things(clock.now()); });
    EXPECT_EQ(seen(3), Seen{"gone 2@2"});
    EXPECT_TRUE(seen(2).empty());

    // The holder dies: the held item goes for everyone; its throw settles and stays.
    locked([&](ServerState& s) { EXPECT_TRUE(s.set_life(1, 1, false, clock.now())); });
    EXPECT_EQ(seen(1), (Seen{"gone 1@1", "gone 2@2"}));  // a dead player sees nothing, at the revs it showed
    EXPECT_EQ(seen(2), (Seen{"gone 1@1", "thing 2@3"}));
    EXPECT_EQ(seen(3), Seen{"gone 1@1"});

    // Player 2 changes zone: it loses sight of zone 0's items, and sees them again back home.
    locked([&](ServerState& s) {
        s.players.at(2).zone = 5;
        s.sync_things(clock.now());
    });
    EXPECT_EQ(seen(2), Seen{"gone 2@3"});
    locked([&](ServerState& s) {
        s.players.at(2).zone = 0;
        s.sync_things(clock.now());
    });
    EXPECT_EQ(seen(2), Seen{"thing 2@3"});
}

TEST_F(ThingSight, AThrowMovesWithItsThrowersMotions) {
    viewer(1, {0, 0, 0});
    viewer(2, {30, 0, 0});
    viewer(3, {-100, 0, 0});  // too far to see the item
    act(1, A{A::Make{kProp, proto::HandSlot::Left}});
    act(1, A{A::Drop{1, 1, {1, 0, 0}}});
    for (std::uint32_t n : {1u, 2u, 3u})
        (void)seen(n);
    auto move = [&](std::uint32_t seq, proto::Vec3 to, std::uint32_t by = 1) {
        return locked([&](ServerState& s) { return s.move_thing(by, by, proto::ThingMotion{1, 2, seq, to}, clock.now()); });
    };
    clock.advance(100ms);
    EXPECT_FALSE(move(0, {2, 0, 0}));  // a drop leaves seq 0: a motion needs 1 or more
    auto first = move(1, {2, 0, 0});
    ASSERT_TRUE(first);
    EXPECT_EQ(*first->datagram, proto::thing_motion_datagram(proto::ThingMotion{1, 2, 1, {2, 0, 0}}));
    EXPECT_EQ(first->to, (std::vector<ConnectionHandle>{games.at(1).connection, games.at(2).connection}));
    EXPECT_TRUE(seen(2).empty());  // a motion is no thing message

    clock.advance(100ms);
    EXPECT_FALSE(move(1, {3, 0, 0}));            // the same sequence
    EXPECT_FALSE(move(2, {3, 0, 0}, 2));         // not the thrower
    EXPECT_FALSE(move(2, {20.5f, 0, 0}));        // 20.5 m from the thrower
    EXPECT_FALSE(move(2, {2, 3.1f, 0}));         // faster than 30 m/s over 100 ms
    EXPECT_TRUE(move(2, {2, 3, 0}));
    clock.advance(1s);
    EXPECT_FALSE(move(3, {2, 3.5f, 0}));  // a second without a motion: it settles at the next pass
    locked([&](ServerState& s) { s.sync_things(clock.now()); });
    EXPECT_EQ(seen(2), Seen{"thing 1@3"});
}

}  // namespace
}  // namespace norv_net::server
