// The areas functions as a script calls them: the rate windows, the argument
// checks with their codes, the limits, ownership and the watches.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "resources/areas/api.hpp"
#include "resources/areas/areas_fixture.hpp"
#include "resources/areas/cells.hpp"
#include "script/harness.hpp"

namespace tavo::areas {
namespace {

using namespace std::chrono_literals;

// Runs world.* calls as short scripts in a harness and compares the two values each one returns.
// The scripts and the test body share one AreaRegistry, so a test can change state behind the
// script (join or reconnect a player, swap memberships, forget the instance) and ask again. The
// rate windows follow the fixture's clock, which stands still until a test advances it, and
// entry() shows what the calls did to the instance's counters.
class AreasApi : public testing::AreasFixture {
protected:
    script::testing::Harness h{"r"};
    std::uint64_t generation = *registry->add_instance("r");

    AreasApi() { EXPECT_TRUE(register_api(h.host(), registry, generation, handle)); }

    // What the call gives, as "first|second".
    std::string ask(const std::string& call, script::testing::Harness* in = nullptr) {
        script::testing::Harness& on = in ? *in : h;
        on.take_lines();
        // Two locals fix the shape of the answer: a missing second result becomes nil and a third
        // is dropped, so success reads true|nil and a refusal nil|busy.
        std::string error = on.load("local a, b = " + call + "\nprint(tostring(a) .. '|' .. tostring(b))");
        if (!error.empty()) return "raised: " + error;
        std::vector<std::string> lines = on.take_lines();
        if (lines.size() != 1) return "printed " + std::to_string(lines.size()) + " lines";
        // Cuts the harness's resource prefix: in "[r] nil|busy" the "] " is at 2, so the answer
        // starts at 4.
        return lines[0].substr(lines[0].find("] ") + 2);
    }

    // Valid while the generation is registered, so the test that forgets it reads no counters
    // afterwards.
    const InstanceEntry& entry() { return *registry->instance(generation); }
};

// The handle 'x' was never made, so a call that passes the rate check answers stale and one that
// does not answers busy.
TEST_F(AreasApi, TheWindowsCountCallsAndHeavyCalls) {
    // The 129th call in a second is busy whatever the function, and counted as rejected.
    EXPECT_EQ(ask("(function() for i = 1, 128 do local _, b = world.inside('x', 1) assert(b == 'stale') end "
                  "return world.supports(1, 'map') end)()"),
              "nil|busy");
    EXPECT_EQ(entry().rejected, 1u);
    clock.advance(1s);
    EXPECT_EQ(ask("world.inside('x', 1)"), "nil|stale");

    // The 33rd heavy call is busy while light ones still pass.
    clock.advance(1s);
    // 32 removes and one move make 33 calls, far below 128, so this busy comes from the heavy
    // window. Remove and move share it, and calls that end in stale use it up too.
    EXPECT_EQ(ask("(function() for i = 1, 32 do local _, b = world.remove('x') assert(b == 'stale') end "
                  "return world.move('x', {x = 0, y = 0, z = 0}) end)()"),
              "nil|busy");
    EXPECT_EQ(ask("world.inside('x', 1)"), "nil|stale");
    EXPECT_EQ(entry().rejected, 2u);

    // The global window refuses while the instance's own counter still rises,
    // and the refusal is not counted against the instance.
    clock.advance(1s);
    // 16 instances times 128 calls is 2048, with each instance inside its own limit. That fills
    // the window they share with r, whose first call of this second is then refused.
    for (int other = 0; other < 16; ++other) {
        std::uint64_t g = *registry->add_instance("o" + std::to_string(other));
        for (int call = 0; call < 128; ++call)
            ASSERT_TRUE(registry->check_rate(g, false));
    }
    EXPECT_EQ(ask("world.inside('x', 1)"), "nil|busy");
    EXPECT_EQ(entry().window.calls, 1u);
    EXPECT_EQ(entry().rejected, 2u);

    // The clock has not moved, so the global window is still full; not_running instead of busy
    // shows that the instance is looked up before the rate is judged.
    registry->forget(generation);
    EXPECT_EQ(ask("world.inside('x', 1)"), "nil|not_running");
}

TEST_F(AreasApi, EachArgumentIsCheckedAndRefusedWithItsCode) {
    // Player 1 joins with mod_v1 at 0, so supports(1, 'map') is false without a code, while player
    // 2 never joins and gives missing.
    join(1, {{0, 0, 0}});
    const std::string style = "{icon = 'flag', colour = 'red-2', label = 'Start here'}";
    // The codes also show the order of the checks: place with 'fly' is invalid and with 'walk'
    // unavailable, so bad arguments are reported first. The one area made is place:1 although a
    // radius of 0.4 was refused before it, so a refusal uses up no number.
    struct Case {
        std::string call;
        std::string gives;  // a pattern
    } cases[] = {
        {"world.area({all = true}, {x = 0, y = 0, z = 0}, 0.4, 'any')", "nil\\|invalid"},
        {"world.area({all = true}, {x = 0, y = 0, z = 0}, 100, 'any')", "[0-9]+:r:1:place:1\\|nil"},
        {"world.area({all = true}, {x = 0, y = 0, z = 0}, 100.5, 'any')", "nil\\|invalid"},
        {"world.area({all = true}, {x = 0, y = 0, z = 0, w = 1}, 5, 'any')", "nil\\|invalid"},
        {"world.area({all = true}, {x = '1', y = 0, z = 0}, 5, 'any')", "nil\\|invalid"},
        {"world.area({all = true}, {x = 100001, y = 0, z = 0}, 5, 'any')", "nil\\|invalid"},
        {"world.area({zone = 1, all = true}, {x = 0, y = 0, z = 0}, 5, 'any')", "nil\\|invalid"},
        {"world.area({all = false}, {x = 0, y = 0, z = 0}, 5, 'any')", "nil\\|invalid"},
        {"world.area({player = 7}, {x = 0, y = 0, z = 0}, 5, 'any')", "nil\\|missing"},
        {"world.area({player = 1.5}, {x = 0, y = 0, z = 0}, 5, 'any')", "nil\\|invalid"},
        {"world.area({zone = 3}, {x = 0, y = 0, z = 0}, 5, 'fly')", "nil\\|invalid"},
        {"world.area({all = true}, {x = 0, y = 0, z = 0}, 5)", "nil\\|invalid"},
        {"world.area({all = true}, {x = 0, y = 0, z = 0}, 5, 'any', 1)", "nil\\|invalid"},
        {"world.watch('leave', function() end)", "nil\\|invalid"},
        {"world.watch('enter', 1)", "nil\\|invalid"},
        {"world.inside(string.rep('a', 161), 1)", "nil\\|invalid"},
        {"world.supports(1, 'maps')", "nil\\|invalid"},
        {"world.supports(1, 'map')", "false\\|nil"},
        {"world.supports(2, 'map')", "nil\\|missing"},
        {"world.marker({all = true}, 'finish', " + style + ")", "nil\\|unavailable"},
        {"world.marker({all = true}, {x = 1, y = 2, z = 3}, " + style + ")", "nil\\|unavailable"},
        {"world.marker({all = true}, 1, " + style + ")", "nil\\|unavailable"},
        {"world.marker({all = true}, 2, " + style + ")", "nil\\|missing"},
        {"world.marker({all = true}, '', " + style + ")", "nil\\|invalid"},
        {"world.marker({all = true}, 'a', {icon = 'flag', colour = 'red', label = 'x', size = 1})", "nil\\|invalid"},
        {"world.marker({all = true}, 'a', {icon = 'flag', colour = 'red', label = 'two\\nlines'})", "nil\\|invalid"},
        {"world.marker({all = true}, 'a', {icon = 'a flag', colour = 'red', label = 'x'})", "nil\\|invalid"},
        {"world.marker({all = true}, 'a', {icon = 'flag', colour = '', label = 'x'})", "nil\\|invalid"},
        {"world.marker({all = true}, 'a', {icon = 'flag', colour = 'red', label = string.rep('a', 97)})",
         "nil\\|invalid"},
        {"world.place({zone = 0}, {x = 0, y = 0, z = 0}, 5, 'walk')", "nil\\|unavailable"},
        {"world.place({zone = 0}, {x = 0, y = 0, z = 0}, 5, 'fly')", "nil\\|invalid"},
        {"world.place({zone = 0}, {x = 0, y = 0, z = 0}, 0.2, 'walk')", "nil\\|invalid"},
        {"world.route(1, 'airport')", "nil\\|unavailable"},
        {"world.route(1, '')", "nil\\|invalid"},
        {"world.route(2, 'airport')", "nil\\|missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // A new second for each case, so that none is answered busy because of the calls before
        // it.
        clock.advance(1s);
        std::string got = ask(c.call);
        EXPECT_TRUE(std::regex_match(got, std::regex(c.gives))) << got;
    }
}

TEST_F(AreasApi, LimitsOwnershipAndWatches) {
    join(1, {{10, 10, 0}});
    ASSERT_EQ(h.load("made = {} for i = 1, 32 do made[i] = world.area({all = true}, {x = i, y = 0, z = 0}, 5, 'any') end"),
              "");
    // Without this step the refusal below could come from a rate window instead of the limit of 32
    // places.
    clock.advance(1s);
    EXPECT_EQ(ask("world.area({all = true}, {x = 0, y = 0, z = 0}, 5, 'any')"), "nil|limit");
    EXPECT_EQ(entry().rejected, 1u);
    EXPECT_EQ(ask("world.remove(made[1])"), "true|nil");
    std::string next = ask("world.area({all = true}, {x = 0, y = 0, z = 0}, 5, 'any')");
    // Numbers go on from 32 to 33: the refused call took none, and that of made[1] is not given
    // out again. The old handle therefore stays stale although its place is filled.
    EXPECT_TRUE(next.ends_with(":r:1:place:33|nil")) << next;
    EXPECT_EQ(ask("world.move(made[1], {x = 1, y = 1, z = 1})"), "nil|stale");

    // Another resource's area is not this one's to move.
    script::testing::Harness other{"o"};
    std::uint64_t o = *registry->add_instance("o");
    // Both hosts share one registry, so it knows the handle from o when r names it. The answer is
    // then forbidden, where an unknown handle gives stale.
    ASSERT_TRUE(register_api(other.host(), registry, o, handle));
    ASSERT_EQ(other.load("theirs = world.area({zone = 0}, {x = 0, y = 0, z = 0}, 5, 'walk')"), "");
    std::string theirs = ask("theirs", &other);
    theirs.resize(theirs.find('|'));
    EXPECT_EQ(ask("world.move('" + theirs + "', {x = 1, y = 1, z = 1})"), "nil|forbidden");
    EXPECT_EQ(ask("world.inspect('" + theirs + "')"), "nil|forbidden");
    EXPECT_EQ(other.load("local t = world.inspect(theirs) print(t.kind, t.scope.zone, t.pos.x, t.mode, t.radius, "
                         "t.rev, t.state)"),
              "");
    EXPECT_EQ(other.take_lines(), (std::vector<std::string>{"[o] area 0 0 walk 5 1 logical"}));

    // One watch of each kind, until its remover is called; a remover works once.
    clock.advance(1s);
    ASSERT_EQ(h.load("stop_first = world.watch('enter', function() end)"), "");
    EXPECT_EQ(ask("world.watch('enter', function() end)"), "nil|busy");
    EXPECT_EQ(ask("type(world.watch('exit', function() end))"), "function|nil");
    EXPECT_EQ(entry().watches, 2u);
    ASSERT_EQ(h.load("stop_first()"), "");
    EXPECT_EQ(ask("type(world.watch('enter', function() end))"), "function|nil");
    // By now a newer enter watch is in place. The spent remover must leave it alone, so both the
    // count and the enter slot are checked.
    ASSERT_EQ(h.load("stop_first()"), "");
    EXPECT_EQ(entry().watches, 2u);
    EXPECT_NE(entry().enter, kNoWatch);

    // Inside only once a membership pass found the player there.
    EXPECT_EQ(ask("world.remove(made[2])"), "true|nil");
    const std::string area = ask("world.area({player = 1}, {x = 10, y = 10, z = 0}, 5, 'any')");
    const std::string near = area.substr(0, area.find('|'));
    EXPECT_EQ(ask("world.inside('" + near + "', 1)"), "false|nil");
    // Until this swap, inside is false even for a player standing on the centre, because it
    // answers from the stored memberships and not from the position.
    registry->swap_memberships(cells(*registry, norv_net::server::zone_players(handle)).memberships);
    EXPECT_EQ(ask("world.inside('" + near + "', 1)"), "true|nil");
    EXPECT_EQ(ask("world.inside('" + near + "', 2)"), "nil|missing");
    // Connection 1 becomes 2 and no pass runs. The stored membership belongs to the old connection
    // and no longer counts, and the area scoped to that player goes stale with it.
    reconnect(1, 2);
    EXPECT_EQ(ask("world.inside('" + near + "', 1)"), "false|nil");
    EXPECT_EQ(ask("world.inspect('" + near + "')"), "nil|stale");
}

}  // namespace
}  // namespace tavo::areas
