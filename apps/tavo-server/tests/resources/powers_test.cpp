/*
 * Runs the moderation, voice, chat and weapon functions from scripts over the fixture's server
 * state, and checks both what the script gets back and what the players' connections receive. A
 * test puts the functions it needs into OtherFamilies, starts a resource with them and evaluates
 * expressions through call, or through raised where an error is expected. For moderation, the
 * shared caller says who is typing, so a test sets it before the call. Building moderation again
 * starts it with fresh state, while players and the admin list live in the fixture.
 */
#include "resources/powers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "resources/api_fixture.hpp"
#include "server/access.hpp"
#include "server/voice.hpp"

namespace tavo::resources {
namespace {

using namespace std::chrono_literals;
using norv_net::proto::ServerMsg;
using norv_net::server::CommandSource;
using norv_net::server::ServerState;
using testing::Lines;

// One text for several refusals: an admin as the target of another admin, a confirm without a
// ticket and a ticket that does not fit. A script cannot tell them apart by the reply.
constexpr std::string_view kRefusal =
    "An admin can only be removed from the server window. For anyone else, refresh the list and try again.";

// #3 an admin and #5 a player who type commands, #7 an admin and #8 a player
// to act on; each on connection 100 + n, alive in main Free Roam.
class Powers : public testing::ApiFixture {
protected:
    // Shared with the moderation functions, so assigning to it changes who is typing for the next
    // call without a new build. Empty means that nobody is.
    std::shared_ptr<CommandCaller> caller = std::make_shared<CommandCaller>();
    std::map<std::uint32_t, norv_net::test_support::FakeGame> games;

    void SetUp() override { seat_players(); }

    // Also called between the rows of WhoMayModerate, because a kick in one row would otherwise
    // leave the next without its target. Old players are cleared first and each gets a new
    // connection.
    void seat_players() {
        locked([](ServerState& s) { s.players.clear(); });
        admins->entries = {key_of(3), key_of(7)};
        for (std::uint32_t n : {3u, 5u, 7u, 8u}) {
            games[n] = add_player(n, 0);
            locked([&](ServerState& s) {
                auto& p = s.players.at(n);
                // Matches typed, which names a player by connection: #3 types on connection 103.
                p.connection_id = 100 + n;
                p.free_roam = true;
                p.alive_since = clock.now() - 1s;
                p.last_state = norv_net::server::LastState{{float(n), 0, 0}, clock.now()};
            });
        }
    }

    script::testing::Harness& moderation() {
        OtherFamilies others;
        others.moderation = moderation_functions(parts(), caller);
        // Drops the previous build before the new one starts. MovesShareOneStatePerBuild relies on
        // this to lose pending invitations.
        running.erase("moderation");
        return start("moderation", ManifestKind::toml, others);
    }
    // The console, or player n on its own connection, typing now.
    static CommandSource console(norv_net::server::Instant at) { return CommandSource{std::nullopt, at}; }
    static CommandSource typed(std::uint32_t n, norv_net::server::Instant at) { return CommandSource{100 + n, at}; }

    // The first line of a chunk's error: its text without the traceback.
    std::string raised(const std::string& name, const std::string& code) {
        std::string error = run(name, code);
        // With no line break find gives npos and the whole text is returned; an empty result means
        // that the code ran without an error.
        return error.substr(0, error.find('\n'));
    }
    // What the script's call printed.
    std::string call(const std::string& name, const std::string& expression) {
        EXPECT_EQ(run(name, "print(" + expression + ")"), "");
        Lines lines = printed(name);
        // Cuts the "[name] " prefix, which is the name plus three characters: 13 for moderation.
        // If the script did not print exactly one line, the count is returned as text, so the
        // comparison fails with a readable value.
        return lines.size() == 1 ? lines[0].substr(name.size() + 3) : "(" + std::to_string(lines.size()) + " lines)";
    }

    // Keeps the notices and discards the other messages it takes, so a test that wants both kinds
    // from one player cannot call events afterwards. The tests count on getting only what came
    // since the last call.
    std::vector<std::string> notices(std::uint32_t n) {
        std::vector<std::string> out;
        for (auto& m : queued(games.at(n)))
            if (auto* notice = std::get_if<ServerMsg::Notice>(&m.value)) out.push_back(notice->text);
        return out;
    }
    // The code in "... Type /acceptbring #3 {code} to go, ...".
    static std::string invitation_code(const std::string& notice) {
        // From "/acceptbring #3 AB12 to go" this gives AB12: the text after the marker up to the
        // next space. Without the marker the result is empty.
        std::size_t at = notice.find("/acceptbring #3 ");
        if (at == std::string::npos) return "";
        std::string code = notice.substr(at + std::string_view("/acceptbring #3 ").size());
        return code.substr(0, code.find(' '));
    }
    std::vector<std::string> events(std::uint32_t n) {
        std::vector<std::string> out;
        for (auto& m : queued(games.at(n)))
            if (auto* e = std::get_if<ServerMsg::Event>(&m.value)) out.push_back(e->name);
        return out;
    }
};

TEST_F(Powers, WhoMayModerate) {
    enum class By { nobody, console, player };
    struct Case {
        By by;
        std::uint32_t src;
        std::uint32_t target;
        std::string reply;
    };
    // src is what the script claims and By is who really typed. Both have to agree: the console
    // with src 3 is refused, and so is an admin's command passed on as src 0. Only the console may
    // kick admin #7.
    const Case cases[] = {
        {By::nobody, 0, 7, "Run this command directly."},
        {By::nobody, 0, 8, "Run this command directly."},
        {By::nobody, 3, 7, "Run this command directly."},
        {By::nobody, 3, 8, "Run this command directly."},
        {By::console, 0, 7, "Kicked #7."},
        {By::console, 0, 8, "Kicked #8."},
        {By::console, 3, 7, "Admin access required."},
        {By::console, 3, 8, "Admin access required."},
        {By::player, 0, 7, "Admin access required."},
        {By::player, 0, 8, "Admin access required."},
        {By::player, 3, 7, std::string(kRefusal)},
        {By::player, 3, 8, "Kicked #8."},
        // The game server's own test: #5 is no admin.
        {By::player, 5, 8, "Admin access required."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.by)) + " src " + std::to_string(c.src) + " target " +
                     std::to_string(c.target));
        seat_players();
        moderation();
        auto at = clock.now();
        // A player row with src 0 is typed by admin #3, so its refusal comes from the false claim
        // and not from a lack of rights.
        if (c.by == By::nobody)
            caller->reset();
        else
            *caller = c.by == By::console ? console(at) : typed(c.src == 0 ? 3 : c.src, at);
        EXPECT_EQ(call("moderation", "moderate(" + std::to_string(c.src) + ", 'kick', " + std::to_string(c.target) +
                                         ", 'bye')"),
                  c.reply);
        bool kicked = c.reply.starts_with("Kicked");
        // The reply alone is not enough: the target's connection must be closed exactly when the
        // reply says so.
        auto closed = games.at(c.target).connection->close_info();
        EXPECT_EQ(closed.has_value(), kicked);
        if (kicked && closed) {
            EXPECT_EQ(closed->reason, "kicked: bye");
        }
    }
}

TEST_F(Powers, RepliesPassThroughUnchanged) {
    moderation();
    *caller = console(clock.now());
    EXPECT_EQ(call("moderation", "moderate(0, 'list', 0, '')"), "");
    EXPECT_EQ(call("moderation", "moderate(0, 'unban', 4, '')"), "No such ban.");
    EXPECT_EQ(call("moderation", "moderate(0, 'confirm', 8, 'x')"), kRefusal);  // no ticket
    EXPECT_EQ(call("moderation", "moderate(0, 'kick', 8, 'x', '" + std::string(32, '0') + "')"), kRefusal);
    // Bad arguments raise a script error and give no reply text. The numbering counts src as the
    // first argument, so the target is #3.
    EXPECT_EQ(raised("moderation", "moderate(0, 'kick', -1, 'x')"), "bad argument #3 (out of range)");
    EXPECT_EQ(raised("moderation", "moderate(0, 'kick', 8)"), "bad argument #4 (string expected, got no value)");
}

TEST_F(Powers, MovesShareOneStatePerBuild) {
    moderation();
    *caller = typed(3, clock.now());
    // A visit needs no consent: the target is only told, and the move event goes to the admin who
    // travels.
    EXPECT_EQ(call("moderation", "moderate(3, 'goto', 8, '')"), "Request sent.");
    EXPECT_EQ(notices(8), std::vector<std::string>{"An admin requested to visit you."});
    EXPECT_EQ(events(3), std::vector<std::string>{"moderation:move"});

    // Bringing someone only sends an invitation. The player moves after accepting with the code
    // from the notice, and the move event then goes to #8.
    EXPECT_EQ(call("moderation", "moderate(3, 'bring', 8, '')"), "Request sent.");
    auto invited = notices(8);
    ASSERT_EQ(invited.size(), 1u);
    std::string code = invitation_code(invited[0]);

    clock.advance(1ms);
    *caller = typed(8, clock.now());
    EXPECT_EQ(call("moderation", "moderate(8, 'acceptbring', 3, '" + code + "')"), "Request sent.");
    EXPECT_EQ(events(8), std::vector<std::string>{"moderation:move"});

    // A new build forgets the invitations of the last one.
    *caller = typed(3, clock.now());
    EXPECT_EQ(call("moderation", "moderate(3, 'bring', 8, '')"), "Request sent.");
    invited = notices(8);
    ASSERT_EQ(invited.size(), 1u);
    code = invitation_code(invited[0]);
    // The code was valid until here. The new build holds no invitations, so the same answer that
    // worked before is now refused.
    moderation();
    clock.advance(1ms);
    *caller = typed(8, clock.now());
    EXPECT_EQ(call("moderation", "moderate(8, 'acceptbring', 3, '" + code + "')"),
              "No matching invitation. Ask for a new one.");
}

TEST_F(Powers, AGroupMoveStepsUntilMovingIsTurnedOff) {
    moderation();
    // With no group queued a step does nothing and returns false.
    EXPECT_EQ(call("moderation", "step_move_group(true)"), "false");
    *caller = typed(3, clock.now());
    EXPECT_EQ(call("moderation", "moderate(3, 'tp_group', 3, '')"), "Group move queued; arrival is not confirmed.");
    caller->reset();
    EXPECT_EQ(call("moderation", "moderate(3, 'tp_group', 3, '')"), "Run this command directly.");
    (void)notices(3);
    // Passing false stops the group queued by #3 above; the refused second request did not disturb
    // it. The admin is told how many move requests went out.
    EXPECT_EQ(call("moderation", "step_move_group(false)"), "false");
    auto told = notices(3);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with("Group stopped. Move requests sent: ")) << told[0];
}

TEST_F(Powers, VoiceChannelsAndModes) {
    OtherFamilies others;
    others.voice = voice_functions(handle);
    start("voice", ManifestKind::toml, others);
    // Before the voice build finished there is no policy: only leaving works.
    EXPECT_EQ(call("voice", "voice.join(8, 5), voice.set_mode(8, 2), voice.leave(8, 5)"), "false nil false");

    norv_net::server::set_voice_policy(handle, norv_net::server::VoicePolicy{2.5f, 8, 20});
    // Joining a channel twice succeeds but takes one place only: with channel 5 held, the seven
    // joins below make eight, the most a player may have.
    EXPECT_EQ(call("voice", "voice.join(8, 5), voice.join(8, 5)"), "true true");
    EXPECT_EQ(call("voice", "voice.join(8, 1), voice.join(8, 2), voice.join(8, 3), voice.join(8, 4), "
                            "voice.join(8, 6), voice.join(8, 7), voice.join(8, '4294967295')"),
              "true true true true true true true");
    EXPECT_EQ(call("voice", "voice.join(8, 9), voice.join(9, 5)"), "false false");  // a ninth; no player 9
    // The second leave finds nothing to leave. The freed place is what lets channel 9, refused a
    // moment ago, succeed next.
    EXPECT_EQ(call("voice", "voice.leave(8, 5), voice.leave(8, 5)"), "true false");
    EXPECT_EQ(call("voice", "voice.join(8, 9)"), "true");

    // Success gives the distance of the chosen mode from the policy: 20 for mode 2, 2.5 for mode
    // 0. A mode past the last and an unknown player give nil, while 256 raises an error.
    EXPECT_EQ(call("voice", "voice.set_mode(8, 2), voice.set_mode(8, 0), voice.set_mode(8, 3), voice.set_mode(9, 1)"),
              "20 2.5 nil nil");
    EXPECT_EQ(raised("voice", "voice.set_mode(8, 256)"), "bad argument #2 (out of range)");
    EXPECT_EQ(raised("voice", "voice.join(8, -1)"), "bad argument #2 (out of range)");
    // Mode 0 was the last accepted one; the refused 3 and 256 left it in place.
    locked([](ServerState& s) { EXPECT_EQ(s.players.at(8).voice_mode, 0); });
}

TEST_F(Powers, TheAdminTagIsANewTableEachCall) {
    AdminTag tag;
    tag.colours = {{"gold", Rgb{255, 200, 0}}};
    OtherFamilies others;
    others.chat = chat_functions(tag);
    others.weapons = weapon_list("pistol\nsmg\n");
    start("chat", ManifestKind::toml, others);
    EXPECT_EQ(call("chat", "json.encode(chat.admin_tag())"),
              R"({"bold":false,"brackets":true,"color":[230,60,60],"colours":{"gold":[255,200,0]},"enabled":true,)"
              R"("length":16,"text":"Admin"})");
    // Changing the first table must not show in the second, nested colour list included: its first
    // entry is still 230.
    EXPECT_EQ(call("chat", "(function() local a = chat.admin_tag() a.text = 'x' a.color[1] = 0 "
                           "local b = chat.admin_tag() return a ~= b, b.text, b.color[1] end)()"),
              "true Admin 230");
    start("weapons", ManifestKind::toml, others);
    // The script gets the list as one string with its line breaks: "pistol" and "smg" plus two
    // breaks are 11 bytes. The chat resource was given the same families and still has no such
    // global.
    EXPECT_EQ(call("weapons", "type(weapon_list), #weapon_list"), "string 11");
    EXPECT_EQ(call("chat", "type(weapon_list)"), "nil");
}

}  // namespace
}  // namespace tavo::resources
