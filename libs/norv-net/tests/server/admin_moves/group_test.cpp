/*
 * Tests moving a whole group of players to one player. Starting a move checks the request and
 * fixes a queue of players in order; repeated steps then send the requests in batches as the
 * fixture's clock is advanced by hand. A step returns true while the move goes on and false once
 * it has ended, when the admin gets a notice with the numbers sent and not sent.
 */
#include "server/admin_moves/group.hpp"

#include <gtest/gtest.h>

#include "server/access.hpp"
#include "server/admin_moves/moves_fixture.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using proto::ServerMsg;

// #1 the admin, #2 the destination.
class GroupMoves : public MovesFixture {
protected:
    void SetUp() override {
        ready(1, true);
        ready(2);
    }
    // Players from `first` on, `marked` of them of an old build, then `recent` of this build.
    void candidates(std::uint32_t first, std::uint32_t marked, std::uint32_t recent) {
        for (std::uint32_t n = first; n < first + marked + recent; ++n) {
            ready(n);
            // True for the players after the first `marked`, who are given build 192. The earlier
            // ones get 191 when their number is odd and keep the build from ready() when it is
            // even. So candidates(3, 70, 10) gives 192 to #73 up to #82.
            bool old_build = n >= first + marked;
            with_lock(handle, [&](ServerState& s) {
                if (old_build)
                    s.players.at(n).build = 192;
                else if (n % 2)
                    s.players.at(n).build = 191;
            });
        }
    }
    std::string start(bool force = false) {
        return start_group_move(moves, handle, is_admin, typed_by(1), 1, 2, force);
    }
    // Refreshes before stepping, because tests advance the clock in between.
    bool step() {
        refresh();
        return run_summon_group(moves, handle, is_admin, true);
    }
    std::vector<ServerMsg> notices_of(std::uint32_t n) {
        std::vector<ServerMsg> out;
        for (auto& m : queued(games.at(n)))
            if (std::holds_alternative<ServerMsg::Notice>(m.value)) out.push_back(m);
        return out;
    }
};

TEST_F(GroupMoves, OldBuildsFirstThenOnlyRecentOnesAfterSixtyFour) {
    candidates(3, 70, 10);
    EXPECT_EQ(start(), "Group move queued; arrival is not confirmed.");
    ASSERT_TRUE(moves.group);
    const GroupMove& g = *moves.group;
    // There are 80 candidates. The first 64 places go to #3 up to #66; after that only players of
    // build 192 are taken, #73 up to #82, which makes 74. The six passed over, #67 up to #72,
    // count as not sent from the start.
    ASSERT_EQ(g.queue.size(), 74u);
    for (std::size_t i = 0; i < g.queue.size(); ++i) {
        // The order has no gap, even where the player numbers jump from 66 to 73.
        EXPECT_EQ(g.queue[i].order, i);
        EXPECT_EQ(g.queue[i].number, i < 64 ? 3 + i : 73 + (i - 64));
    }
    EXPECT_EQ(g.not_sent, 6u);
    EXPECT_EQ(g.sent, 0u);
    EXPECT_EQ(g.next_step, clock.now() + 1s);
    EXPECT_EQ(start(), "A group move is already running.");
}

TEST_F(GroupMoves, TheGroupSizeLimit) {
    // #3 up to #252 are exactly 250 players, the largest group allowed; #253 makes it 251. The
    // admin and the destination don't count.
    candidates(3, 0, 250);
    EXPECT_EQ(start(), "Group move queued; arrival is not confirmed.");
    // Without this the next start would be refused as already running, and the size would not be
    // tested.
    moves.group.reset();
    ready(253);
    EXPECT_EQ(start(), "Group is too large; use individual moves.");
    EXPECT_FALSE(moves.group);
}

TEST_F(GroupMoves, Refusals) {
    EXPECT_EQ(start(), "Nobody else is ready in main Free Roam.");
    ready(3, true);  // an admin is moved only with force
    EXPECT_EQ(start(), "Nobody else is ready in main Free Roam.");
    EXPECT_EQ(start(/*force=*/true), "Group move queued; arrival is not confirmed.");
    moves.group.reset();
    // #2 asks here and is not an admin. Access is checked on the player who asks, not on the
    // destination.
    EXPECT_EQ(start_group_move(moves, handle, is_admin, typed_by(3), 2, 1, false), "Admin access required.");
    EXPECT_EQ(start_group_move(moves, handle, is_admin, CommandSource{1001, clock.now() - 2s}, 1, 2, false),
              "Enter main Free Roam and try again.");
    EXPECT_EQ(start_group_move(moves, handle, is_admin, typed_by(1), 1, 9, false),
              "The destination must be alive in main Free Roam.");
}

// Everybody to the admin: the admin is never one of the group.
TEST_F(GroupMoves, EverybodyToTheAdmin) {
    candidates(3, 0, 2);
    EXPECT_EQ(start_group_move(moves, handle, is_admin, typed_by(1), 1, 1, false),
              "Group move queued; arrival is not confirmed.");
    std::vector<std::uint32_t> numbers;
    for (const GroupEntry& e : moves.group->queue)
        numbers.push_back(e.number);
    // #2 is no longer the destination, so it joins the group with #3 and #4.
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{2, 3, 4}));
}

TEST_F(GroupMoves, StepsOfSixteenWithTheirPlaceInLine) {
    candidates(3, 0, 20);
    with_lock(handle, [](ServerState& s) { s.players.at(2).last_state.pos = {12, -3.5f, 100.25f}; });
    start();
    // The first batch is due one second after the start, and the clock has not moved yet.
    EXPECT_TRUE(step());  // before the first second: nothing
    for (std::uint32_t n = 3; n < 23; ++n)
        EXPECT_TRUE(requests(n).empty());
    clock.advance(1s);
    EXPECT_TRUE(step());
    // #8 is the sixth in line, counting from #3, so its place is 5 when counted from 0.
    auto sixth = requests(8);
    ASSERT_EQ(sixth.size(), 1u);
    EXPECT_EQ(sixth[0].name, "moderation:move");
    ASSERT_EQ(sixth[0].args.size(), 5u);
    EXPECT_EQ(sixth[0].args[0], proto::JsonValue("summon_group"));
    // The place in line comes first, then the destination's x, y and z in their shortest form.
    EXPECT_EQ(sixth[0].args[1], proto::JsonValue("5 12 -3.5 100.25"));
    EXPECT_EQ(sixth[0].args[3], proto::JsonValue(2u));
    EXPECT_TRUE(requests(19).empty());  // the 17th waits for the next step

    // Batches are half a second apart: 499 ms is still too early, and one more millisecond
    // releases the last four, #19 up to #22.
    clock.advance(499ms);
    EXPECT_TRUE(step());
    EXPECT_TRUE(requests(19).empty());
    clock.advance(1ms);
    EXPECT_FALSE(step());  // the queue is empty: the move ends at once
    EXPECT_EQ(requests(19).size(), 1u);
    EXPECT_EQ(notices_of(1),
              std::vector{ServerMsg{ServerMsg::Notice{"Move requests sent: 20; not sent: 0. Arrival is not confirmed."}}});
    EXPECT_FALSE(moves.group);
    EXPECT_FALSE(step());
}

TEST_F(GroupMoves, ADestinationThatReconnectsStopsTheGroup) {
    candidates(3, 0, 20);
    start();
    clock.advance(1s);
    step();
    // The number stays the same but the connection differs, so #2 no longer counts as the
    // destination the move was started for. The 16 already sent stay counted and the other 4
    // become not sent.
    with_lock(handle, [](ServerState& s) { s.players.at(2).connection_id = 77; });
    clock.advance(500ms);
    EXPECT_FALSE(step());
    EXPECT_EQ(notices_of(1), std::vector{ServerMsg{ServerMsg::Notice{
                                 "Group stopped. Move requests sent: 16; not sent: 4. Arrival is not confirmed."}}});
}

TEST_F(GroupMoves, APlayerWhoRespawnedOrLeftIsNotSent) {
    candidates(3, 0, 3);
    start();
    // A new alive_since looks like a respawn after the queue was made, which drops #3. #4 loses
    // its receiver on the next line, so only #5 is sent to.
    with_lock(handle, [&](ServerState& s) { s.players.at(3).alive_since = clock.now(); });
    games.at(4).receiver.reset();
    clock.advance(1s);
    EXPECT_FALSE(step());
    EXPECT_EQ(requests(5).size(), 1u);
    EXPECT_EQ(notices_of(1),
              std::vector{ServerMsg{ServerMsg::Notice{"Move requests sent: 1; not sent: 2. Arrival is not confirmed."}}});
}

TEST_F(GroupMoves, MovingTurnedOffEndsIt) {
    candidates(3, 0, 1);
    start();
    clock.advance(1s);
    refresh();
    // Called directly because step() always passes true for this flag. The batch is due, yet
    // nothing is sent.
    EXPECT_FALSE(run_summon_group(moves, handle, is_admin, false));
    EXPECT_EQ(notices_of(1), std::vector{ServerMsg{ServerMsg::Notice{
                                 "Group stopped. Move requests sent: 0; not sent: 1. Arrival is not confirmed."}}});
}

TEST(ShortestDecimal, Forms) {
    EXPECT_EQ(shortest_decimal(12.0f), "12");
    EXPECT_EQ(shortest_decimal(-3.5f), "-3.5");
    EXPECT_EQ(shortest_decimal(100.25f), "100.25");
    // The float 0.1f is not exactly 0.1; the text is the shortest that reads back as the same
    // float, without the extra digits. Large values are written out with no exponent.
    EXPECT_EQ(shortest_decimal(0.1f), "0.1");
    EXPECT_EQ(shortest_decimal(1e10f), "10000000000");
}

}  // namespace
}  // namespace norv_net::server
