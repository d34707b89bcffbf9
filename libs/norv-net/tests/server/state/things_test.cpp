#include <gtest/gtest.h>

#include "server/departure.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = Instant(std::chrono::hours(1000));

ThingRecord loose(proto::Vec3 pos, bool moving, std::optional<std::uint32_t> mover, Instant since, Instant moved) {
    ThingRecord r;
    r.thing.rev = 5;
    r.thing.place.value = proto::ThingPlace::Loose{pos, moving, 3};
    r.mover = mover;
    r.loose_since = since;
    r.moved_at = moved;
    return r;
}

ThingRecord held(std::uint32_t holder) {
    ThingRecord r;
    r.thing.rev = 2;
    r.thing.place.value = proto::ThingPlace::Attached{holder, proto::HandSlot::Left};
    return r;
}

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
        if (!c.kept) continue;
        const auto& r = registry.records.at(1);
        if (const auto* l = std::get_if<proto::ThingPlace::Loose>(&r.thing.place.value)) {
            EXPECT_EQ(l->moving, c.moving_after);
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
    void viewer(std::uint32_t n, proto::Vec3 pos) {
        handle.with_lock([&](ServerState& s) {
            Player& p = s.players.at(n);
            p.things_view.emplace();
            p.alive = true;
            p.life = Life::Alive;
            p.last_state = LastState{pos, clock.now()};
        });
    }
};

TEST_F(ThingViews, HeldItemsInTheZoneAndLooseOnesWithin64m) {
    auto near = add_player(1, 0);
    auto far = add_player(2, 0);
    auto elsewhere = add_player(3, 8);
    viewer(1, {0, 0, 0});
    viewer(2, {64.5f, 0, 0});
    viewer(3, {0, 0, 0});
    handle.with_lock([&](ServerState& s) {
        s.things.records[1] = held(9);
        s.things.records[2] = loose({64, 0, 0}, false, std::nullopt, clock.now(), clock.now());
        s.sync_things(clock.now());
    });
    EXPECT_EQ(tags(queued(near)), (std::vector<std::string>{"thing", "thing"}));
    EXPECT_EQ(tags(queued(far)), (std::vector<std::string>{"thing", "thing"}));  // 0.5 m from the loose one
    EXPECT_TRUE(queued(elsewhere).empty());

    handle.with_lock([&](ServerState& s) {
        s.players.at(2).last_state.pos = {200, 0, 0};
        s.players.at(1).alive = false;
        s.sync_things(clock.now());
        s.sync_things(clock.now());  // nothing new the second time
    });
    EXPECT_EQ(tags(queued(near)), (std::vector<std::string>{"thing_gone", "thing_gone"}));
    EXPECT_EQ(tags(queued(far)), std::vector<std::string>{"thing_gone"});
}

TEST_F(ThingViews, ALeavingHolderLetsGoOfItsItems) {
    auto leaving = add_player(1, 0);
    auto watching = add_player(2, 0);
    viewer(2, {0, 0, 0});
    handle.with_lock([&](ServerState& s) {
        s.things.records[7] = held(1);
        s.sync_things(clock.now());
    });
    EXPECT_EQ(tags(queued(watching)), std::vector<std::string>{"thing"});
    proto::PlayerInfo info = handle.with_lock([](ServerState& s) { return s.players.at(1).info; });
    EXPECT_TRUE(remove_player(handle, info, leaving.connection, handle.log()));
    auto got = queued(watching);
    EXPECT_EQ(tags(got), (std::vector<std::string>{"thing_gone", "left"}));
    EXPECT_EQ(std::get<proto::ServerMsg::ThingGone>(got[0].value), (proto::ServerMsg::ThingGone{7, 2}));
    handle.with_lock([](ServerState& s) { EXPECT_TRUE(s.things.records.empty()); });
}

}  // namespace
}  // namespace norv_net::server
