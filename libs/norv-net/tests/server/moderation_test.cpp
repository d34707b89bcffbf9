/*
 * Runs moderation commands as text, the way the console or a player would give them, and checks
 * the reply, the log, the closed connections and the stored records. Each command carries its
 * sender's number, the connection it was typed on and the time it was issued, and these decide
 * whether the sender and the target are still who they were. Number 0 without a connection is the
 * console. Console answers come back as the return value, while lists and settings asked for by an
 * admin arrive in that admin's queue.
 */
#include "server/moderation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "server/access.hpp"
#include "server/records/bans.hpp"
#include "server/server_fixture.hpp"
#include "temp_dir.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;
using proto::ServerMsg;
using test_support::FakeGame;
using test_support::ServerFixture;

// The same text answers several refusals: an admin as target, a stale or absent ticket, and an
// unknown action.
constexpr std::string_view kRefusal =
    "An admin can only be removed from the server window. For anyone else, refresh the list and try again.";

class Moderation : public ServerFixture {
protected:
    std::set<std::string> admin_keys;
    // The set is read at each call, so a test can change who is an admin at any time.
    AdminTest is_admin = [this](std::string_view key, const std::optional<fluxer::Account>&) {
        return admin_keys.contains(std::string(key));
    };
    std::map<std::uint32_t, FakeGame> games;
    Instant issued{};

    // #1 an admin, #2 a player, #3 a guest, #4 another admin, #5 admitted
    // after the command, #6 on a closed connection; each on connection 0x{n}{n}.
    void SetUp() override {
        // The table test calls this again for every case, so whatever an earlier case left behind
        // has to go first.
        with_lock(handle, [](ServerState& s) {
            s.players.clear();
            // An empty record file has no path to write to, hence the "Not saved" replies, and the
            // first ban in each case is number 1.
            s.bans = RecordsFile{};
        });
        games.clear();
        admin_keys.clear();
        for (std::uint32_t n = 1; n <= 6; ++n)
            games[n] = add_player(n, 0);
        // Taken after the players were added, so that they count as present when the command was
        // issued. Player 5 is then moved one millisecond past it.
        issued = clock.now();
        with_lock(handle, [&](ServerState& s) {
            // Fixed connection numbers make tickets predictable: player 2 is on 0x22 and player 4
            // on 0x44.
            for (auto& [n, p] : s.players)
                p.connection_id = n * 0x11;
            set_key(s.players.at(3), "guest:" + std::string(32, '3'));
            s.players.at(5).joined_at = issued + 1ms;
        });
        // Player 6 stays in the player list with a closed connection, and commands must treat it
        // as gone.
        games[6].connection->close(0, "");
        admin_keys = {key_of(1), key_of(4)};
    }

    CommandSource console() const { return CommandSource{std::nullopt, issued}; }
    // Player n types on its own connection.
    CommandSource typed_by(std::uint32_t n) const { return CommandSource{n * 0x11, issued}; }

    std::string run(std::uint32_t src, const CommandSource& source, std::string_view action, std::uint32_t id,
                    std::string_view text = "bye", std::optional<std::string> ticket = std::nullopt) {
        return moderate(handle, src, source, is_admin, action, id, text, ticket);
    }
    std::optional<quic::CloseInfo> closed(std::uint32_t n) { return games.at(n).connection->close_info(); }
};

TEST_F(Moderation, WhoMayActOnWhom) {
    enum class Ticket { None, Good, Stale };
    struct Case {
        const char* what;
        std::uint32_t src;
        // The connection the command came from. It must match the sender's current one: 0x99 for
        // player 1, who is on 0x11, is refused like a stranger.
        std::optional<std::uint64_t> connection;
        const char* action;
        std::uint32_t target;
        Ticket ticket;
        std::string reply;
        std::optional<std::string> close_reason;  // with code 3
    };
    const std::string kicked = "kicked: bye";
    const std::string banned = "kicked: banned from this server. bye";
    const std::string not_saved = " Not saved: change lasts only until restart.";
    // Tickets are optional for kick and ban but required for confirm, and a stale one spoils any
    // of them, even from the console. Being an admin is checked before the target, and action
    // names are case-sensitive.
    const Case cases[] = {
        {"console kicks an admin", 0, std::nullopt, "kick", 4, Ticket::None, "Kicked #4.", kicked},
        {"admin kicks an admin", 1, 0x11, "kick", 4, Ticket::None, std::string(kRefusal), std::nullopt},
        {"admin kicks a player", 1, 0x11, "kick", 2, Ticket::Good, "Kicked #2.", kicked},
        {"admin kicks a guest", 1, 0x11, "kick", 3, Ticket::None, "Kicked #3.", kicked},
        {"stale ticket", 1, 0x11, "kick", 2, Ticket::Stale, std::string(kRefusal), std::nullopt},
        {"confirm without a ticket", 1, 0x11, "confirm", 2, Ticket::None, std::string(kRefusal), std::nullopt},
        {"confirm with the ticket", 1, 0x11, "confirm", 2, Ticket::Good, "Kicked #2.", kicked},
        {"console confirms with a stale ticket", 0, std::nullopt, "confirm", 2, Ticket::Stale, std::string(kRefusal),
         std::nullopt},
        {"target gone", 1, 0x11, "kick", 9, Ticket::None, "That player has left.", std::nullopt},
        {"target admitted after the command", 1, 0x11, "kick", 5, Ticket::Good, "That player has left.",
         std::nullopt},
        {"target disconnected", 0, std::nullopt, "kick", 6, Ticket::None, "That player has left.", std::nullopt},
        {"a player who is no admin", 2, 0x22, "kick", 3, Ticket::None, "Admin access required.", std::nullopt},
        {"an admin who reconnected", 1, 0x99, "kick", 2, Ticket::None, "Admin access required.", std::nullopt},
        {"an admin typing from the console's number", 1, std::nullopt, "kick", 2, Ticket::None,
         "Admin access required.", std::nullopt},
        {"ban a guest", 1, 0x11, "ban", 3, Ticket::None, "Guests have no verified key. Use kick instead.",
         std::nullopt},
        {"console bans a player", 0, std::nullopt, "ban", 2, Ticket::None, "Banned #2 (ban 1)." + not_saved, banned},
        {"admin bans with the ticket", 1, 0x11, "ban", 2, Ticket::Good, "Banned #2 (ban 1)." + not_saved, banned},
        {"admin bans an admin", 1, 0x11, "ban", 4, Ticket::None, std::string(kRefusal), std::nullopt},
        {"an unknown action", 0, std::nullopt, "frob", 2, Ticket::None, std::string(kRefusal), std::nullopt},
        {"a case that differs", 0, std::nullopt, "Kick", 2, Ticket::None, std::string(kRefusal), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Kicks and bans change the players, so each case starts from a new set.
        SetUp();
        // A ticket ties the requester's connection to the target's, with 0 standing for the
        // console. Player 1 acting on player 2 needs the ticket of 0x11 and 0x22.
        std::uint64_t requester = c.src == 0 ? 0 : 0x11;
        std::uint64_t target = c.target * 0x11;
        std::optional<std::string> ticket;
        if (c.ticket == Ticket::Good) ticket = ticket_of(requester, target);
        // One off in the target's connection, as if the target had reconnected since the list was
        // made.
        if (c.ticket == Ticket::Stale) ticket = ticket_of(requester, target + 1);
        EXPECT_EQ(run(c.src, CommandSource{c.connection, issued}, c.action, c.target, "bye", ticket), c.reply);
        for (auto& [n, game] : games) {
            // This connection was closed during setup and says nothing about the command.
            if (n == 6) continue;
            auto info = closed(n);
            // Only the target may be closed, and only when the case expects it; everyone else must
            // still be connected.
            if (n == c.target && c.close_reason) {
                ASSERT_TRUE(info);
                EXPECT_EQ(info->code, 3u);
                EXPECT_EQ(info->reason, *c.close_reason);
            } else {
                EXPECT_FALSE(info) << "#" << n;
            }
        }
    }
}

TEST_F(Moderation, TheKickAndBanLines) {
    run(1, typed_by(1), "kick", 2);
    run(0, console(), "ban", 3 + 0);  // a guest: nothing logged
    EXPECT_EQ(lines.all(), std::vector<std::string>{"#1 kicked #2"});
    with_lock(handle, [](ServerState& s) { EXPECT_TRUE(s.bans.records.rows.empty()); });
}

TEST_F(Moderation, ABanNamesItsAuthor) {
    TempDir dir;
    // With a path to write to, the ban is saved and the reply has no "Not saved" part.
    with_lock(handle, [&](ServerState& s) { s.bans = record_list::load(dir.path() / "bans.json"); });
    EXPECT_EQ(run(1, typed_by(1), "ban", 2, "cheating"), "Banned #2 (ban 1).");
    EXPECT_EQ(lines.all(), std::vector<std::string>{"#1: Banned #2 (ban 1)."});
    with_lock(handle, [](ServerState& s) {
        ASSERT_EQ(s.bans.records.rows.size(), 1u);
        // The author is stored as number and name together, taken from the player who typed the
        // command.
        EXPECT_EQ(s.bans.records.rows[0].by, "#1 p1");
        EXPECT_EQ(s.bans.records.rows[0].reason, "cheating");
        EXPECT_FALSE(s.bans.unsaved);
    });
    EXPECT_EQ(run(0, console(), "ban", 4, "   "), "Ban not added.");
}

TEST_F(Moderation, UnbanSavesAndSaysWhenItCouldNot) {
    TempDir dir;
    with_lock(handle, [&](ServerState& s) {
        s.bans = record_list::load(dir.path() / "bans.json");
        record_list::add(s.bans, std::string(64, 'e'), "Eve", "console", "spam", 0);
        record_list::add(s.bans, std::string(64, 'f'), "Fay", "console", "spam", 0);
    });
    // Removing ban 1 does not renumber the others: the second ban is still number 2 below. The
    // repeated command finds nothing and adds no log line.
    EXPECT_EQ(run(0, console(), "unban", 1), "Removed ban 1.");
    EXPECT_EQ(run(0, console(), "unban", 1), "No such ban.");
    // A file where the folder should be: the write fails, the unban holds until restart.
    std::ofstream(dir.path() / "blocked") << "x";
    with_lock(handle, [&](ServerState& s) { s.bans.path = dir.path() / "blocked" / "bans.json"; });
    EXPECT_EQ(run(0, console(), "unban", 2), "Removed ban 2. Not saved: change lasts only until restart.");
    EXPECT_EQ(lines.all(), (std::vector<std::string>{
                               "#0: Removed ban 1.",
                               "#0: Removed ban 2. Not saved: change lasts only until restart.",
                           }));
    // The ban is gone from memory although the write failed, and the flag records that the file is
    // behind.
    with_lock(handle, [](ServerState& s) {
        EXPECT_TRUE(s.bans.records.rows.empty());
        EXPECT_TRUE(s.bans.unsaved);
    });
}

TEST_F(Moderation, BansGoToAnAdminAsNoticesAndToTheConsoleAsLines) {
    with_lock(handle, [](ServerState& s) {
        s.bans.path = "unused";
        record_list::add(s.bans, std::string(64, 'e'), "Eve", "console", "spam", 0);
    });
    // The expected lines come from the same listing function, so this test checks where they go
    // and not how they are worded. The size check keeps it from passing on an empty list.
    std::vector<std::string> expected = with_lock(handle, [](ServerState& s) { return bans::list(s.bans, 0); });
    ASSERT_GE(expected.size(), 1u);
    // The empty reply means that the answer went to the admin's queue, one notice for each line.
    EXPECT_EQ(run(1, typed_by(1), "bans", 0, ""), "");
    std::vector<ServerMsg> notices;
    for (const std::string& line : expected)
        notices.push_back(ServerMsg{ServerMsg::Notice{line}});
    EXPECT_EQ(queued(games.at(1)), notices);
    std::string joined;
    for (const std::string& line : expected)
        joined += (joined.empty() ? "" : "\n") + line;
    EXPECT_EQ(run(0, console(), "bans", 0, ""), joined);
}

TEST_F(Moderation, TheListLeavesOutAdminsKeepsNinetyNineAndShowsNamesInAscii) {
    // The console gets no list: the answer is empty and no event is sent for it.
    EXPECT_EQ(run(0, console(), "list", 0, ""), "");
    with_lock(handle, [](ServerState& s) {
        // Characters outside ASCII are dropped, not replaced. The spaces on both sides of the
        // symbol stay, which gives two in "Zo  Ann".
        set_name(s.players.at(2), "Zo\u00eb \U0001F389 Ann");
        // Ten characters more than the list shows.
        set_name(s.players.at(3), std::string(50, 'x'));
    });
    for (std::uint32_t n = 10; n < 130; ++n)
        games[n] = add_player(n, 0);
    // Gives the new players known connections, so that player 10's ticket can be computed from
    // 0x11 and 10.
    with_lock(handle, [](ServerState& s) {
        for (std::uint32_t n = 10; n < 130; ++n)
            s.players.at(n).connection_id = n;
    });
    EXPECT_EQ(run(1, typed_by(1), "list", 0, ""), "");
    // The list holds tickets made for the requester, so nobody else may receive it.
    for (auto& [n, game] : games)
        if (n != 1) {
            EXPECT_TRUE(queued(game).empty());
        }
    auto got = queued(games.at(1));
    ASSERT_EQ(got.size(), 1u);
    const auto* event = std::get_if<ServerMsg::Event>(&got[0].value);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "moderation:list");
    ASSERT_EQ(event->args.size(), 1u);
    const auto& entries = std::get<proto::JsonValue::Array>(event->args[0].value);
    ASSERT_EQ(entries.size(), 99u);
    using Object = proto::JsonValue::Object;
    EXPECT_EQ(entries[0], proto::JsonValue(Object{{"id", 2u}, {"name", "Zo  Ann"}, {"ticket", ticket_of(0x11, 0x22)}}));
    EXPECT_EQ(entries[1], proto::JsonValue(Object{{"id", 3u}, {"name", std::string(40, 'x')}, {"ticket", ticket_of(0x11, 0x33)}}));
    // #4 is an admin, #5 came after the command and #6 is gone.
    EXPECT_EQ(entries[2], proto::JsonValue(Object{{"id", 10u}, {"name", "p10"}, {"ticket", ticket_of(0x11, 10)}}));
    // Players 2 and 3 take two of the 99 places, leaving 97 for those from 10 on: the last is 10 +
    // 96 = 106.
    EXPECT_EQ(std::get<proto::JsonValue::Object>(entries.back().value)[0].second, proto::JsonValue(106u));
}

TEST_F(Moderation, InvitationsFromTheConsoleAndFromAnAdmin) {
    TempDir dir;
    with_lock(handle, [&](ServerState& s) { s.invitations = whitelist::load(dir.path() / "bans.json"); });
    // #1, #2 and #4 have keys and were in before the command; the guest and #5 are not invited.
    EXPECT_EQ(run(0, console(), "whitelist", 0, "on"), "Whitelist on. Added 3 current players.");
    EXPECT_EQ(run(1, typed_by(1), "whitelist", 0, "off"), "");
    // Reading the queue also empties it, so the next check counts only what the status command
    // sent.
    EXPECT_EQ(queued(games.at(1)), std::vector{ServerMsg{ServerMsg::Notice{"Whitelist off."}}});
    EXPECT_EQ(run(1, typed_by(1), "whitelist", 0, ""), "");
    EXPECT_EQ(queued(games.at(1)).size(), 4u);  // the status and the three invitations
    // Both changes are logged, but asking for the status is not.
    EXPECT_EQ(lines.all(), (std::vector<std::string>{"#0: Whitelist on. Added 3 current players.",
                                                     "#1: Whitelist off."}));
    with_lock(handle, [](ServerState& s) {
        EXPECT_FALSE(s.invitations.state.invitations_on);
        // Switching the whitelist off keeps the invitations that were added when it was switched
        // on.
        EXPECT_EQ(s.invitations.state.invitations.records.rows.size(), 3u);
        EXPECT_FALSE(s.invitations.pending);
    });
}

TEST_F(Moderation, AnInvitationSettingThatCannotBeWrittenKeepsThePreviousRules) {
    TempDir dir;
    // The folder exists while the invitations are loaded and is replaced afterwards, so it is the
    // later write that fails.
    std::filesystem::create_directory(dir.path() / "gone");
    with_lock(handle, [&](ServerState& s) { s.invitations = whitelist::load(dir.path() / "gone" / "bans.json"); });
    // A file where the folder was: neither setting nor list can be written.
    std::filesystem::remove(dir.path() / "gone");
    std::ofstream(dir.path() / "gone") << "x";
    EXPECT_EQ(run(0, console(), "whitelist", 0, "on"),
              "Could not save invitations. Previous rules still apply here. Check storage and restart.");
    // Unlike an unban, which holds in memory when its write fails, this setting stays as it was.
    with_lock(handle, [](ServerState& s) { EXPECT_FALSE(s.invitations.state.invitations_on); });
}

}  // namespace
}  // namespace norv_net::server
