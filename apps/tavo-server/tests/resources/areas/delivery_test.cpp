// Enter and exit callbacks as the resources thread delivers them after a full
// area pass, and the pages of the place pass.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/areas/api.hpp"
#include "resources/areas/areas_fixture.hpp"
#include "resources/areas/delivery.hpp"
#include "resources/areas/evaluate.hpp"
#include "resources/thread_fixture.hpp"
#include "script/harness.hpp"
#include "server/zones.hpp"

namespace tavo::areas {
namespace {

using namespace std::chrono_literals;
using resources::testing::Lines;

// Checks which enter and exit callbacks a script hears after players move, leave or reconnect, by
// having the callbacks print. AreaDelivery runs a whole ResourcesThread and calls area_pass by
// hand, so changes to the players take effect at a known moment. PassParts splits that pass into
// membership_changes and deliver, which lets a script act between the two, and also drives the
// place pass through evaluate. The handle is not printed, so two areas around one player give
// equal lines.
const char* const kWatcher = R"(
    world.watch('enter', function(h, p) print('enter ' .. p) end)
    world.watch('exit', function(h, p, why) print('exit ' .. p .. ' ' .. why) end)
)";

class AreaDelivery : public testing::WithPlayers<resources::testing::ThreadFixture> {
protected:
    resources::ResourcesThread thread{setup()};

    // What the resource printed since the last call.
    Lines heard(const std::string& resource) {
        // The printed lines are counted from the start, so seen_ keeps how far the last call read:
        // with 5 lines now and 2 seen, the last 3 are returned. The min keeps the start from
        // passing the end.
        Lines now = printed(resource);
        Lines fresh(now.begin() + static_cast<std::ptrdiff_t>(std::min(now.size(), seen_[resource])), now.end());
        seen_[resource] = now.size();
        return fresh;
    }

private:
    std::map<std::string, std::size_t> seen_;
};

TEST_F(AreaDelivery, WalkingOutLeavingAndReconnecting) {
    write("w", std::string(kWatcher) + "world.area({all = true}, {x = 0, y = 0, z = 0}, 10, 'any')\n"
                                       "world.area({zone = 0}, {x = 0, y = 0, z = 0}, 10, 'any')");
    ASSERT_EQ(thread.start("w"), "w 1 started: 1 server, 0 client scripts");
    join(1, {{1, 1, 0}}, 11);
    join(2, {{2, 2, 0}}, 12);
    thread.area_pass();
    EXPECT_EQ(heard("w"), (Lines{"[w] enter 1", "[w] enter 2", "[w] enter 1", "[w] enter 2"}));

    move_to(1, {50, 0, 0});
    leave(2);
    thread.area_pass();
    // The reason tells the cases apart: player 1 still has a record but is 50 away from a radius
    // of 10, while player 2's record is gone.
    EXPECT_EQ(heard("w"), (Lines{"[w] exit 1 outside_or_changed", "[w] exit 2 view_invalidated",
                                 "[w] exit 1 outside_or_changed", "[w] exit 2 view_invalidated"}));

    // A reconnect ends the old connection's membership; a zone change on the
    // same connection leaves the zone's area as a player still present.
    move_to(1, {1, 1, 0});
    thread.area_pass();
    heard("w");
    reconnect(1, 21);
    thread.area_pass();
    // The position did not change, yet both memberships end and begin again, with the exits
    // delivered before the enters.
    EXPECT_EQ(heard("w"), (Lines{"[w] exit 1 view_invalidated", "[w] exit 1 view_invalidated", "[w] enter 1",
                                 "[w] enter 1"}));
    EXPECT_TRUE(norv_net::server::set_zone(handle, 1, 4));
    // Gives a living sample at the same spot after the zone change, so the one exit below is due
    // to the zone alone and the area for all keeps its member.
    move_to(1, {1, 1, 0});
    thread.area_pass();
    EXPECT_EQ(heard("w"), (Lines{"[w] exit 1 outside_or_changed"}));
    EXPECT_EQ(thread.console("resources").substr(thread.console("resources").find("generation")),
              "generation 1 places 2/32 (host 2/256) pending 0 retiring 0 rejected 0");
}

TEST_F(AreaDelivery, OverflowAndFailingCallbacksStopOnlyTheirResource) {
    // These 129 stand at x from 0 to 9, within the radius of 20, so crowd gets 129 enters in one
    // pass. Player 200 in zone 5 gives calm and raising one each.
    for (std::uint32_t id = 1; id <= 129; ++id)
        join(id, {{float(id % 10), 0, 0}}, id);
    join(200, {{0, 0, 0}}, 200, 5);
    write("crowd", std::string(kWatcher) + "world.area({zone = 0}, {x = 0, y = 0, z = 0}, 20, 'any')");
    write("calm", std::string(kWatcher) + "world.area({zone = 5}, {x = 0, y = 0, z = 0}, 20, 'any')");
    write("raising", "world.watch('enter', function() error('no') end)\n"
                     "world.area({zone = 5}, {x = 0, y = 0, z = 0}, 20, 'any')");
    for (const char* name : {"crowd", "calm", "raising"})
        thread.start(name);
    heard("crowd");
    thread.area_pass();
    EXPECT_EQ(heard("crowd"), (Lines{"[crowd] stopped: area callback or capacity failure"}))
        << "its 129th change stops it before any is delivered";
    EXPECT_EQ(heard("calm"), (Lines{"[calm] enter 200"}));
    EXPECT_EQ(logged("stopped: area callback or capacity failure"),
              (Lines{"[crowd] stopped: area callback or capacity failure",
                     "[raising] stopped: area callback or capacity failure"}));
    EXPECT_EQ(thread.running().size(), 1u);
    EXPECT_TRUE(thread.running().contains("calm"));
    EXPECT_TRUE(logged("error: ").empty()) << "the callback's error text is not logged";
}

TEST_F(AreaDelivery, ARestartGivesNewHandles) {
    // The extra parentheses cut the call to its first result, so the line holds the handle alone.
    write("r", "print((world.area({all = true}, {x = 0, y = 0, z = 0}, 10, 'any')))");
    thread.start("r");
    thread.console("restart r");
    Lines made = heard("r");
    ASSERT_EQ(made.size(), 2u);
    EXPECT_NE(made[0], made[1]);
    EXPECT_TRUE(made[1].ends_with(":r:2:place:1")) << made[1];
    EXPECT_EQ(thread.areas().areas().size(), 1u) << "the old instance's area went with it";
}

class PassParts : public testing::AreasFixture {
protected:
    script::testing::Harness h{"w"};
    std::uint64_t generation = *registry->add_instance("w");

    PassParts() {
        EXPECT_TRUE(register_api(h.host(), registry, generation, handle));
        EXPECT_EQ(h.load(kWatcher), "");
    }
    std::set<std::uint64_t> deliver_all(PassChanges changes) {
        return deliver(*registry, handle, std::move(changes),
                       [this](std::uint64_t g) { return g == generation ? &h.host() : nullptr; });
    }
};

TEST_F(PassParts, AnAreaMovedBeforeDeliveryGivesNoEnter) {
    join(1, {{1, 1, 0}});
    ASSERT_EQ(h.load("area = world.area({all = true}, {x = 0, y = 0, z = 0}, 10, 'any')"), "");
    h.take_lines();
    // The enter is queued against the area's first revision and the script then moves the area.
    // The player is within reach of both positions, so it is the changed revision that drops the
    // enter.
    PassChanges changes = membership_changes(*registry, norv_net::server::zone_players(handle));
    ASSERT_EQ(changes.queue.size(), 1u);
    ASSERT_EQ(h.load("world.move(area, {x = 2, y = 2, z = 0})"), "");
    EXPECT_TRUE(deliver_all(std::move(changes)).empty());
    EXPECT_TRUE(h.take_lines().empty());
    // The next pass ends the old revision's membership and finds the player in the new one.
    EXPECT_TRUE(deliver_all(membership_changes(*registry, norv_net::server::zone_players(handle))).empty());
    // The script hears an exit with no enter before it, because the dropped enter's membership had
    // already been recorded.
    EXPECT_EQ(h.take_lines(), (std::vector<std::string>{"[w] exit 1 outside_or_changed", "[w] enter 1"}));
}

TEST_F(PassParts, AMapCapablePlayerGetsOneEmptyPagePerConnection) {
    auto map = join(1, {{1, 1, 0}}, 1, 0, norv_net::server::kAreaPages);
    auto plain = join(2, {{1, 1, 0}}, 2);
    ASSERT_EQ(h.load("mine = world.area({player = 1}, {x = 0, y = 0, z = 0}, 10, 'any')"), "");
    PlacePass pass;
    // Counts the pages queued since the last look; reading takes them off, so a second count
    // without a new page gives 0.
    auto pages = [&](norv_net::test_support::FakeGame& game) {
        std::size_t count = 0;
        for (const auto& msg : queued(game))
            if (const auto* page = std::get_if<norv_net::proto::ServerMsg::ModPage>(&msg.value)) {
                EXPECT_TRUE(page->page.records.empty());
                ++count;
            }
        return count;
    };
    evaluate(pass, handle, *registry, clock.now());
    EXPECT_EQ(pages(map), 1u);
    EXPECT_EQ(pages(plain), 0u);
    clock.advance(100ms);
    // A new connection does not hurry the pass: at 100 ms there is neither a page for it nor a
    // removal of the area scoped to the old one.
    reconnect(1, 9);
    evaluate(pass, handle, *registry, clock.now());
    EXPECT_EQ(pages(map), 0u) << "not yet: 500 ms between passes";
    EXPECT_EQ(registry->areas().size(), 1u);
    // 100 + 400 ms is exactly 500 since the first pass, which is enough for the next to run.
    clock.advance(400ms);
    evaluate(pass, handle, *registry, clock.now());
    EXPECT_EQ(pages(map), 1u);
    EXPECT_TRUE(registry->areas().empty()) << "its player reconnected";
    // A pass is due again, but connection 9 has had its page, so none is queued.
    clock.advance(500ms);
    evaluate(pass, handle, *registry, clock.now());
    EXPECT_EQ(pages(map), 0u);
}

}  // namespace
}  // namespace tavo::areas
