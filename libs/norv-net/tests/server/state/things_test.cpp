/*
 * Checks the registry of small things at three depths: direct calls to prune and apply, the bare
 * reach check for a throw, and a server fixture that shows which messages each viewer is sent. The
 * builders give loose items revision 5 and held ones revision 2, so an action in the tables must
 * name the right one to be accepted. Time is passed in, as kT0 for the bare registry and as the
 * fixture's clock for the server. Reading a player's queue empties it, so each expectation covers
 * what was sent since the one before.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "server/access.hpp"
#include "server/departure.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;

// Far enough from the clock's zero that the tests can subtract up to 90 seconds and still have an
// ordinary instant.
const Instant kT0 = Instant(std::chrono::hours(1000));

// The sequence starts at 3 and the revision at 5, so that a test can see the first reset to 0 and
// the second raised to 6 when the throw settles.
ThingRecord loose(proto::Vec3 pos, bool moving, std::optional<std::uint32_t> mover, Instant since, Instant moved) {
    ThingRecord r;
    r.thing.rev = 5;
    r.thing.place.value = proto::ThingPlace::Loose{pos, moving, 3};
    r.mover = mover;
    r.loose_since = since;
    r.moved_at = moved;
    return r;
}

// Sets neither a mover nor an owner key; a held record is tied to its player through the holder in
// its place alone.
ThingRecord held(std::uint32_t holder) {
    ThingRecord r;
    r.thing.rev = 2;
    r.thing.place.value = proto::ThingPlace::Attached{holder, proto::HandSlot::Left};
    return r;
}

// prune answers whether it changed anything. A throw that settles stays in the registry as a
// resting item, while an expired one and one whose holder is released are erased.
TEST(ThingPrune, SettlesExpiresAndReleases) {
    struct Case {
        const char* name;
        ThingRecord record;
        bool release;
        std::optional<std::uint32_t> player;
        bool changed;
        bool kept;
        bool moving_after;
    };
    // The time limits include their last instant: exactly 1 s without a motion, 10 s of flight or
    // 90 s loose is already enough. The ten-second row has a motion at kT0 itself, so only the age
    // of the throw can settle it.
    const Case cases[] = {
        {"a throw still moved", loose({}, true, 4, kT0 - 2s, kT0 - 500ms), false, std::nullopt, false, true, true},
        {"no motion for a second", loose({}, true, 4, kT0 - 2s, kT0 - 1s), false, std::nullopt, true, true, false},
        {"ten seconds after the drop", loose({}, true, 4, kT0 - 10s, kT0), false, std::nullopt, true, true, false},
        {"a throw without a thrower", loose({}, true, std::nullopt, kT0, kT0), false, std::nullopt, true, true, false},
        {"the thrower released", loose({}, true, 4, kT0, kT0), true, 4, true, true, false},
        {"another player released", loose({}, true, 4, kT0, kT0), true, 5, false, true, true},
        {"90 seconds loose", loose({}, false, std::nullopt, kT0 - 90s, kT0 - 90s), false, std::nullopt, true, false, false},
        {"held, its holder released", held(4), true, 4, true, false, false},
        {"held, no release", held(4), false, std::nullopt, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThingRegistry registry;
        registry.records[1] = c.record;
        EXPECT_EQ(registry.prune(c.release, c.player, kT0), c.changed);
        ASSERT_EQ(registry.records.contains(1), c.kept);
        // An erased record has nothing left to look at, and at() below would throw for it.
        if (!c.kept) continue;
        const auto& r = registry.records.at(1);
        if (const auto* l = std::get_if<proto::ThingPlace::Loose>(&r.thing.place.value)) {
            EXPECT_EQ(l->moving, c.moving_after);
            // Settling counts as a new revision, 5 to 6, so an action that still names 5 is stale
            // from then on. The sequence and the mover are cleared with it, which ends the
            // thrower's say over the item.
            if (c.changed) {
                EXPECT_EQ(r.thing.rev, 6u);
                EXPECT_EQ(l->seq, 0u);
                EXPECT_FALSE(r.mover);
            }
        }
    }
}

class ThingViews : public test_support::ServerFixture {
protected:
    // The player must have been added before, as at() throws for an unknown number. The state is
    // stamped with the present clock because actions are refused once it is more than 2 s old, and
    // emplace starts an empty view, forgetting what was shown earlier.
    void viewer(std::uint32_t n, proto::Vec3 pos) {
        with_lock(handle, [&](ServerState& s) {
            Player& p = s.players.at(n);
            p.things_view.emplace();
            p.alive = true;
            p.life = Life::Alive;
            p.last_state = LastState{pos, clock.now()};
        });
    }
};

// The loose item lies exactly 64 m from player 1, which still counts as in sight. Player 3 stands
// at the same spot as player 1 but in zone 8, so its empty queue is due to the zone and not to
// distance.
TEST_F(ThingViews, HeldItemsInTheZoneAndLooseOnesWithin64m) {
    auto near = add_player(1, 0);
    auto far = add_player(2, 0);
    auto elsewhere = add_player(3, 8);
    viewer(1, {0, 0, 0});
    viewer(2, {64.5f, 0, 0});
    viewer(3, {0, 0, 0});
    with_lock(handle, [&](ServerState& s) {
        s.things.records[1] = held(9);
        s.things.records[2] = loose({64, 0, 0}, false, std::nullopt, clock.now(), clock.now());
        s.sync_things(clock.now());
    });
    EXPECT_EQ(tags(queued(near)), (std::vector<std::string>{"thing", "thing"}));
    EXPECT_EQ(tags(queued(far)), (std::vector<std::string>{"thing", "thing"}));  // 0.5 m from the loose one
    EXPECT_TRUE(queued(elsewhere).empty());

    // Player 2 is now 136 m from the loose item and loses that one alone, since the held item is
    // seen at any distance in the zone. Player 1 is no longer alive and loses both.
    with_lock(handle, [&](ServerState& s) {
        s.players.at(2).last_state.pos = {200, 0, 0};
        s.players.at(1).alive = false;
        s.sync_things(clock.now());
        s.sync_things(clock.now());  // nothing new the second time
    });
    EXPECT_EQ(tags(queued(near)), (std::vector<std::string>{"thing_gone", "thing_gone"}));
    EXPECT_EQ(tags(queued(far)), std::vector<std::string>{"thing_gone"});
}

// The watcher must hear that the item is gone before it hears that its holder left, so the order
// of the two messages is part of the check.
TEST_F(ThingViews, ALeavingHolderLetsGoOfItsItems) {
    auto leaving = add_player(1, 0);
    auto watching = add_player(2, 0);
    viewer(2, {0, 0, 0});
    with_lock(handle, [&](ServerState& s) {
        s.things.records[7] = held(1);
        s.sync_things(clock.now());
    });
    EXPECT_EQ(tags(queued(watching)), std::vector<std::string>{"thing"});
    proto::PlayerInfo info = with_lock(handle, [](ServerState& s) { return s.players.at(1).info(); });
    EXPECT_TRUE(remove_player(handle, info, leaving.connection, handle.log()));
    auto got = queued(watching);
    EXPECT_EQ(tags(got), (std::vector<std::string>{"thing_gone", "left"}));
    // The message names revision 2, the one the watcher was shown; letting go of the item by
    // erasing it doesn't raise the number.
    EXPECT_EQ(std::get<proto::ServerMsg::ThingGone>(got[0].value), (proto::ServerMsg::ThingGone{7, 2}));
    with_lock(handle, [](ServerState& s) { EXPECT_TRUE(s.things.records.empty()); });
}

using A = proto::ThingAction;
const proto::Prop kProp{0x51, 4, std::nullopt, std::nullopt};
const std::string kKey = "k1";

// A registry with one item in zone 0: held by player 1 in the left hand, or loose at `pos` (dropped by k1).
ThingRegistry one_item(bool loose_item, proto::Vec3 pos = {1, 0, 0}, Instant since = kT0) {
    ThingRegistry registry;
    // The record is put in by hand, so the counter is moved along with it; otherwise a Make could
    // be given id 1 and collide with this item.
    registry.last_id = 1;
    ThingRecord r = loose_item ? loose(pos, true, 1, since, since) : held(1);
    r.thing.id = 1;
    r.thing.prop = kProp;
    if (loose_item) r.owner_key = kKey;
    registry.records[1] = r;
    return registry;
}

// Each row is one action by a player standing at the origin, at the instant kT0. Reach is measured
// from there and includes its limit: 2.0 m passes for a take or a drop and 2.01 m doesn't.
TEST(ThingRules, EachActionInTurn) {
    struct Case {
        const char* name;
        ThingRegistry registry;
        std::uint32_t player;
        A action;
        bool changed;
    };
    // Held rows must name revision 2 and loose rows revision 5, except where staleness is the
    // point. The stow from 5000 m shows that whoever dropped an item can put it away without being
    // in reach.
    const Case cases[] = {
        {"make into the free slot", one_item(false), 1, A{A::Make{kProp, proto::HandSlot::Right}}, true},
        {"make into the filled slot", one_item(false), 1, A{A::Make{kProp, proto::HandSlot::Left}}, false},
        {"make of a prop without a model", one_item(false), 2, A{A::Make{proto::Prop{}, proto::HandSlot::Left}}, false},
        {"stow what one holds", one_item(false), 1, A{A::Stow{1, 2}}, true},
        {"stow another's", one_item(false), 2, A{A::Stow{1, 2}}, false},
        {"stow at a stale revision", one_item(false), 1, A{A::Stow{1, 1}}, false},
        {"stow what one dropped, from afar", one_item(true, {5000, 0, 0}), 1, A{A::Stow{1, 5}}, true},
        {"take 2.0 m away", one_item(true, {2, 0, 0}), 2, A{A::Take{1, 5, proto::HandSlot::Left}}, true},
        {"take 2.01 m away", one_item(true, {2.01f, 0, 0}), 2, A{A::Take{1, 5, proto::HandSlot::Left}}, false},
        {"take 90 s after the drop", one_item(true, {1, 0, 0}, kT0 - 90s), 2, A{A::Take{1, 5, proto::HandSlot::Left}},
         false},
        {"take of a held item", one_item(false), 1, A{A::Take{1, 2, proto::HandSlot::Left}}, false},
        {"drop 2.0 m away", one_item(false), 1, A{A::Drop{1, 2, {0, 2, 0}}}, true},
        {"drop 2.01 m away", one_item(false), 1, A{A::Drop{1, 2, {0, 2.01f, 0}}}, false},
        {"drop another's", one_item(false), 2, A{A::Drop{1, 2, {0, 1, 0}}}, false},
        {"drop at a NaN", one_item(false), 1, A{A::Drop{1, 2, {NAN, 0, 0}}}, false},
        {"rest one's own throw", one_item(true), 1, A{A::Rest{1, 5, {1, 0, 0}}}, true},
        {"rest another's throw", one_item(true), 2, A{A::Rest{1, 5, {1, 0, 0}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // apply changes the registry, so it works on a copy and the row keeps the starting state
        // to compare with.
        ThingRegistry registry = c.registry;
        // Player 1 acts under the key that owns the loose item, player 2 under a foreign one.
        std::string key = c.player == 1 ? kKey : "k2";
        EXPECT_EQ(registry.apply(c.player, key, 0, {0, 0, 0}, c.action, kT0), c.changed);
        // A refusal must not drop the record either. This holds for the item loose for 90 s too:
        // apply turns the take down but leaves the erasing to prune.
        if (!c.changed) {
            EXPECT_EQ(registry.records.size(), c.registry.records.size());
        }
    }
}

// Each player makes one item, because a hand slot holds only one, so thing n belongs to player n.
// That is why the drops at the end use the id as the player number as well: 2 to 5 fill the four
// places of the shared key and 6 is refused.
TEST(ThingRules, LimitsOfTheRegistry) {
    ThingRegistry registry;
    for (std::uint32_t p = 1; registry.records.size() < ThingRegistry::kMostThings; ++p)
        ASSERT_TRUE(registry.apply(p, "k", 0, {}, A{A::Make{kProp, proto::HandSlot::Left}}, kT0));
    // Player 999 holds nothing, so only the full registry can refuse it. The same Make passes once
    // thing 1 is stowed.
    EXPECT_FALSE(registry.apply(999, "k", 0, {}, A{A::Make{kProp, proto::HandSlot::Left}}, kT0));
    ASSERT_TRUE(registry.apply(1, "k", 0, {}, A{A::Stow{1, 1}}, kT0));
    ASSERT_TRUE(registry.apply(999, "k", 0, {}, A{A::Make{kProp, proto::HandSlot::Left}}, kT0));
    // The number follows from kMostThings, since one more item than the limit has been made by
    // now; changing that limit means changing this too.
    EXPECT_EQ(registry.last_id, 169u);  // never a reused id

    // Four loose items of one key, and no fifth.
    for (std::uint64_t id = 2; id <= 6; ++id)
        EXPECT_EQ(registry.apply(std::uint32_t(id), "k", 0, {}, A{A::Drop{id, 1, {0, 0, 1}}}, kT0), id <= 5) << id;
}

// The two positions are the thrower's and then the item's new one. Speed is judged over the time
// since the last motion: 500 ms at 30 m/s allow 15 m, so 14 m passes and 16 m fails.
TEST(ThingRules, AThrowFollowsItsThrowerForTenSecondsAtThirtyMetresASecond) {
    ThingRecord r = loose({0, 0, 0}, true, 1, kT0, kT0);
    EXPECT_TRUE(check_thing_reach(r, 1, 5, {0, 0, 0}, {14, 0, 0}, kT0 + 500ms));
    EXPECT_FALSE(check_thing_reach(r, 1, 5, {0, 0, 0}, {16, 0, 0}, kT0 + 500ms));  // faster than 30 m/s
    EXPECT_FALSE(check_thing_reach(r, 1, 5, {0, 0, 0}, {0.1f, 0, 0}, kT0 + 1s));   // a second without a motion
    // A step of 20 m in 900 ms is within the 27 m allowed, so the 20.1 m between thrower and item
    // is the sole reason to refuse. One line down it is 20.0 m and passes.
    EXPECT_FALSE(check_thing_reach(r, 1, 5, {40.1f, 0, 0}, {20, 0, 0}, kT0 + 900ms));  // over 20 m from the thrower
    EXPECT_TRUE(check_thing_reach(r, 1, 5, {40, 0, 0}, {20, 0, 0}, kT0 + 900ms));
    EXPECT_FALSE(check_thing_reach(r, 2, 5, {0, 0, 0}, {1, 0, 0}, kT0 + 500ms));  // not its thrower
    // Moving the last motion forward keeps the one-second rule and the speed out of the way: 1 m
    // in 50 ms is under 1.5 m. What separates the two checks is the age of the throw, 9.95 s
    // against exactly 10 s.
    r.moved_at = kT0 + 9900ms;
    EXPECT_TRUE(check_thing_reach(r, 1, 5, {0, 0, 0}, {1, 0, 0}, kT0 + 9950ms));
    r.moved_at = kT0 + 9950ms;
    EXPECT_FALSE(check_thing_reach(r, 1, 5, {0, 0, 0}, {1, 0, 0}, kT0 + 10s));
}

class ThingActions : public ThingViews {};

// Nothing here calls sync_things: apply_thing_action and set_life must bring the viewers up to
// date themselves. The helper returns the number of records, so 0 means that the Make was refused.
TEST_F(ThingActions, OnlyALivePlayerWithAFreshStateOnItsOwnConnection) {
    auto me = add_player(1, 0);
    viewer(1, {0, 0, 0});
    auto make = [&](std::uint64_t connection_id) {
        with_lock(handle, [&](ServerState& s) {
            s.apply_thing_action(1, connection_id, A{A::Make{kProp, proto::HandSlot::Left}}, clock.now());
        });
        return with_lock(handle, [](ServerState& s) { return s.things.records.size(); });
    };
    EXPECT_EQ(make(7), 0u);  // another connection's
    clock.advance(2001ms);
    EXPECT_EQ(make(0), 0u);  // a state over 2 s old
    // A fresh state is all that changes between the refused Make and the accepted one.
    viewer(1, {0, 0, 0});
    EXPECT_EQ(make(0), 1u);
    EXPECT_EQ(tags(queued(me)), std::vector<std::string>{"thing"});

    // A death lets go of it at once; a respawn waits for the next state.
    with_lock(handle, [&](ServerState& s) { EXPECT_TRUE(s.set_life(1, 0, false, clock.now())); });
    EXPECT_EQ(tags(queued(me)), std::vector<std::string>{"thing_gone"});
    with_lock(handle, [&](ServerState& s) {
        EXPECT_TRUE(s.things.records.empty());
        // Connection 7 isn't the player's, so the respawn is refused and the player stays dead;
        // the same call with connection 0 gets it as far as Waiting.
        EXPECT_FALSE(s.set_life(1, 7, true, clock.now()));
        EXPECT_EQ(s.players.at(1).life, Life::Dead);
        EXPECT_TRUE(s.set_life(1, 0, true, clock.now()));
        EXPECT_EQ(s.players.at(1).life, Life::Waiting);
    });
}

}  // namespace
}  // namespace norv_net::server
