/*
 * Runs the admin move commands against a server state with five fake players and checks the reply,
 * the event queued for a game and the log line. run() hands a command to run_move_command, which
 * returns just a reply text, so its effect has to be read from the fake games' queues. A command,
 * a player's last sample and an invitation each age with the test clock, so a test that ages one
 * of them calls refresh() to keep the samples new. bring makes an invitation with a code from the
 * fixture's counter, and acceptbring uses it up, so they must run in that order.
 */
#include "server/admin_moves/moves.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "server/access.hpp"
#include "server/admin_moves/moves_fixture.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using proto::JsonValue;
using proto::ServerMsg;

// One reply stands for several failed checks: a sender without admin rights, an admin naming
// itself, an unknown number, a target outside Free Roam and a stale sample. A case that expects it
// does not show which check refused.
constexpr std::string_view kCheck =
    "Check the player number. Both players must be alive in main Free Roam with one admin.";
constexpr std::string_view kDestination = "The player to go to must be alive in main Free Roam.";

// #1 and #3 admins, #2 and #5 players, #4 not in Free Roam.
class Moves : public MovesFixture {
protected:
    // The table tests call this again for each case, on top of the call gtest makes, to start with
    // new player records. It leaves moves and codes alone, so invitation codes keep counting up
    // within one test.
    void SetUp() override {
        ready(1, true);
        ready(2);
        ready(3, true);
        ready(4);
        ready(5);
        with_lock(handle, [](ServerState& s) { s.players.at(4).free_roam = false; });
    }
    // Without a source the command counts as typed now on the sender's own connection, 1000 + src.
    // The freshness tests pass a source to make just that part wrong.
    std::string run(std::uint32_t src, std::string_view action, std::uint32_t id, std::string_view text = "",
                    std::optional<CommandSource> source = std::nullopt) {
        return run_move_command(moves, handle, is_admin, source.value_or(typed_by(src)), src, action, id, text);
    }
};

TEST_F(Moves, Replies) {
    struct Case {
        const char* what;
        std::uint32_t src;
        const char* action;
        std::uint32_t id;
        std::string text;
        std::function<void()> before;
        std::string reply;
    };
    auto none = [] {};
    // In the case with a 2 s old sample the command is 2 s old as well, yet the reply is the one
    // about the players. The check of the players therefore comes before the check of the
    // command's age.
    const Case cases[] = {
        {"an admin without force", 1, "tp", 3, "5", none, "That player is an admin. Add --force to move them."},
        {"an admin with force", 1, "tp", 3, "5 force", none, "Move request sent. Arrival is not confirmed."},
        {"a player", 1, "tp", 2, "+5", none, "Move request sent. Arrival is not confirmed."},
        {"--force alone", 1, "tp", 2, "--force", none, std::string(kDestination)},
        {"to the moved player", 1, "tp", 2, "2", none, std::string(kDestination)},
        {"to a player not in Free Roam", 1, "tp", 2, "4", none, std::string(kDestination)},
        {"to the admin", 1, "tp", 2, "1", none, "Move request sent. Arrival is not confirmed."},
        {"an admin moving itself", 1, "tp", 1, "5", none, std::string(kCheck)},
        {"a player not in Free Roam", 1, "goto", 4, "", none, std::string(kCheck)},
        {"a player who is no admin", 2, "goto", 5, "", none, std::string(kCheck)},
        {"an unknown player", 1, "goto", 9, "", none, std::string(kCheck)},
        {"a sample 2 s old", 1, "goto", 2, "",
         [this] { clock.advance(2s); }, std::string(kCheck)},
        {"goto", 1, "goto", 2, "", none, "Request sent."},
        {"bring", 1, "bring", 2, "", none, "Request sent."},
        {"an unknown action", 1, "wave", 2, "", none, "Request not sent."},
    };
    // The source is taken before c.before() runs, so advancing the clock there ages the command
    // along with the samples.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        CommandSource source = typed_by(c.src);
        c.before();
        EXPECT_EQ(run(c.src, c.action, c.id, c.text, source), c.reply);
    }
}

TEST_F(Moves, ACommandThatIsNoLongerFreshIsTypedAgain) {
    struct Case {
        const char* what;
        std::function<CommandSource()> source;
    };
    // Each case keeps both players ready, so the source alone can cause the refusal. That is why
    // the first case calls refresh() after its 2 s: without it the stale samples would give the
    // other reply.
    const Case cases[] = {
        {"typed 2 s ago",
         [this] {
             CommandSource s = typed_by(1);
             clock.advance(2s);
             refresh();
             return s;
         }},
        {"typed on another connection", [this] { return CommandSource{99, clock.now()}; }},
        {"typed from the console", [this] { return CommandSource{std::nullopt, clock.now()}; }},
        {"typed before the admin's life began",
         [this] {
             // 1001 is the admin's current connection, so just the time is wrong: ready() starts
             // the life 1 s ago and this command is 2 s old.
             CommandSource s{1001, clock.now() - 2s};
             return s;
         }},
        {"typed before the other's respawn",
         [this] {
             CommandSource s = typed_by(1);
             // The new life starts 1 ms after the command was typed, and the clock then moves to
             // that moment. When the command runs, #2 is alive again but the command belongs to
             // its earlier life.
             with_lock(handle, [this](ServerState& st) { st.players.at(2).alive_since = clock.now() + 1ms; });
             clock.advance(1ms);
             return s;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        CommandSource source = c.source();
        EXPECT_EQ(run(1, "goto", 2, "", source), "Please try again.");
        EXPECT_TRUE(requests(1).empty());
    }
}

TEST_F(Moves, TpAsksTheMovedGameWithThePlaceOfTheDestination) {
    EXPECT_EQ(run(1, "tp", 3, "5 force"), "Move request sent. Arrival is not confirmed.");
    // The place is built from what ready() stored for the destination #5: state_word 0x500 + 5,
    // seq -1 as an unsigned 32-bit number, and step_pair_1 {5, 7}. The 0x503 in the event is the
    // moved player's own state word.
    const JsonValue place{JsonValue::Array{JsonValue::Array{0x505u, 0xFFFFFFFFu}, JsonValue::Array{5u, 7u}, nullptr}};
    EXPECT_EQ(requests(3), (std::vector{ServerMsg::Event{"moderation:move", {"summon", "", 0x503u, 5u, place}}}));
    EXPECT_TRUE(requests(5).empty());
    EXPECT_EQ(lines.all(), std::vector<std::string>{"#1 tp #3: queued=true"});
}

TEST_F(Moves, GotoTellsTheVisitedPlayerFirstEvenWhenTheAdminsChannelIsClosed) {
    // Dropping the receiver closes the admin's channel, so the request cannot be queued. The
    // notice to #2 has gone out by then and is not taken back.
    games.at(1).receiver.reset();
    EXPECT_EQ(run(1, "goto", 2), "Request not sent.");
    EXPECT_EQ(queued(games.at(2)), std::vector{ServerMsg{ServerMsg::Notice{"An admin requested to visit you."}}});
    EXPECT_EQ(lines.all(), std::vector<std::string>{"#1 goto #2: queued=false"});
}

TEST_F(Moves, BringAndAcceptWithTheCode) {
    EXPECT_EQ(run(1, "bring", 2), "Request sent.");
    EXPECT_EQ(queued(games.at(2)),
              std::vector{ServerMsg{ServerMsg::Notice{
                  "An admin invited you over. Type /acceptbring #1 1 to go, or ignore to stay."}}});
    EXPECT_EQ(run(1, "bring", 2), "Request sent.");  // the second code, "2", voids the first
    queued(games.at(2));
    // A wrong code does not use up the valid invitation, as the next line still succeeds with "2".
    // Refused attempts also leave no line in the log checked below.
    EXPECT_EQ(run(2, "acceptbring", 1, "1"), "No matching invitation. Ask for a new one.");
    EXPECT_EQ(run(2, "acceptbring", 1, "2"), "Request sent.");
    const JsonValue place{JsonValue::Array{JsonValue::Array{0x501u, 0xFFFFFFFFu}, JsonValue::Array{1u, 7u}, nullptr}};
    EXPECT_EQ(requests(2), (std::vector{ServerMsg::Event{"moderation:move", {"bring", "2", 0x502u, 1u, place}}}));
    // Used once.
    EXPECT_EQ(run(2, "acceptbring", 1, "2"), "No matching invitation. Ask for a new one.");
    EXPECT_EQ(lines.all(), (std::vector<std::string>{"#1 bring #2: queued=true", "#1 bring #2: queued=true",
                                                     "#2 acceptbring #1: queued=true"}));
}

TEST_F(Moves, AnInvitationLastsUnderThirtySeconds) {
    for (auto wait : {29s, 30s}) {
        SCOPED_TRACE(wait.count());
        SetUp();
        run(1, "bring", 2);
        // The counter has already moved on to the next code, so the one just given is one less:
        // "1" in the first round and "2" in the second.
        std::string code = std::to_string(codes.load() - 1);
        clock.advance(wait);
        refresh();
        EXPECT_EQ(run(2, "acceptbring", 1, code),
                  wait < 30s ? "Request sent." : "No matching invitation. Ask for a new one.");
    }
    // The first invitation went when it was used, the second when it was refused as too old.
    EXPECT_TRUE(moves.invitations.empty());
}

TEST_F(Moves, AnInvitationDiesWithEitherLife) {
    run(1, "bring", 2);
    // A start 500 ms ago still lies before the invitation, so the player passes as alive. The
    // refusal comes from this start differing from the one the admin had when inviting, 1 s ago.
    with_lock(handle, [&](ServerState& s) { s.players.at(1).alive_since = clock.now() - 500ms; });
    EXPECT_EQ(run(2, "acceptbring", 1, "1"), "No matching invitation. Ask for a new one.");
}

TEST(InvitationCodes, TheProcessCountsFromOne) {
    AdminMoves moves;
    // Without the fixture's own counter, AdminMoves draws from one shared by the process. Other
    // code may have taken codes from it already, hence the lower bound instead of an exact value.
    EXPECT_EQ(moves.codes, &invitation_codes());
    EXPECT_GE(invitation_codes().load(), 1u);
}

}  // namespace
}  // namespace norv_net::server
