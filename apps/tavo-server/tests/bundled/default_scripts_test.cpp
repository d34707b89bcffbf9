/*
 * Runs the default resources' server scripts from end to end: a test seats players, loads a
 * resource, sends commands and net events as a game or the console would, then compares what comes
 * back. Answers are read from each player's queue and from the resource's log, and reading empties
 * them, so a check sees what arrived since the last read. The queue readers share one queue per
 * player: chat_texts and notices discard the messages they do not return, so both kinds are read
 * in one call where both matter. Rate limits pass when a test advances the harness, and many
 * tables carry state from one row to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bundled/default_scripts.hpp"
#include "server/voice.hpp"

namespace tavo::bundled {
namespace {

using testing::DefaultScripts;
using testing::field;
using testing::JsonValue;
using testing::Lines;
using testing::ServerMsg;
using testing::ServerState;
using namespace std::chrono_literals;

TEST_F(DefaultScripts, ChatCleansLinesAndLimitsTheirRate) {
    seat(1, "Ann");
    seat(2, "Bob");
    auto& chat = load("chat");
    // Blanks, a tab and the control characters 0x01 and 0x7f: nothing readable remains once they
    // are cleaned away.
    event("chat", "chat:message", 1, {JsonValue(" \t\x01 \x7f ")});
    EXPECT_EQ(chat_texts(2), Lines{}) << "a line of blanks and controls is dropped";
    EXPECT_EQ(chat_texts(1), Lines{}) << "without a reply";

    // A line that is too long is cut, not refused: of 250 characters the first 200 arrive.
    event("chat", "chat:message", 1, {JsonValue(std::string(250, 'x'))});
    EXPECT_EQ(chat_texts(2), Lines{std::string(200, 'x')});
    // With the long line before them these four make five delivered lines at one moment, which
    // uses up Ann's allowance.
    for (int i = 0; i < 4; ++i)
        event("chat", "chat:message", 1, {JsonValue("hi")});
    EXPECT_EQ(chat_texts(2).size(), 4u);
    // Empties Ann's queue, so that the next read of it holds nothing but the answer to the sixth
    // line.
    chat_texts(1);
    event("chat", "chat:message", 1, {JsonValue("sixth")});
    EXPECT_EQ(chat_texts(2), Lines{});
    EXPECT_EQ(chat_texts(1), Lines{"you are sending messages too fast: wait a moment"});
    // The pause gives back enough allowance for one more line.
    chat.advance(1500ms);
    event("chat", "chat:message", 1, {JsonValue("again")});
    EXPECT_EQ(chat_texts(2), Lines{"again"});
    // The log gets the sender's name and the text; back() picks the newest of the lines logged so
    // far.
    EXPECT_EQ(printed("chat").back(), "[chat] Ann: again");
}

TEST_F(DefaultScripts, ChatFindsTheWhisperTarget) {
    seat(1, "Ann");
    seat(2, "Anna");
    seat(3, "Bob");
    load("chat");
    // Bob sends each line, so his column holds errors and the echo of his own whisper. `an` begins
    // both Ann and Anna and is refused, while `ann` equals one name in full, whatever its case,
    // and wins over the longer Anna. A bare 2 works as an id just as #9 does.
    struct Case {
        std::string line;
        Lines to_bob;  // the system lines and the whisper Bob sees
        Lines to_ann;
        Lines to_anna;
    } cases[] = {
        {"w an hello", {"`an` could be several players: use #id"}, {}, {}},
        {"w ann hello", {"hello"}, {"hello"}, {}},
        {"w 2 hello", {"hello"}, {}, {"hello"}},
        {"w #9 hello", {"they are not here"}, {}, {}},
        {"w nobody hello", {"no player `nobody`"}, {}, {}},
        {"w ann", {"/w <player> <text>"}, {}, {}},
        {"r back", {"back"}, {}, {"back"}},
    };
    // The rows depend on their order: `r back` goes to Anna because `w 2 hello` was the last
    // whisper delivered, and the three failed lines in between do not change that.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        command("chat", c.line, 3);
        EXPECT_EQ(chat_texts(3), c.to_bob);
        EXPECT_EQ(chat_texts(1), c.to_ann);
        EXPECT_EQ(chat_texts(2), c.to_anna);
    }
    EXPECT_EQ(printed("chat"), Lines{}) << "whispers are not logged";
}

// The texts of the last tag list player n received, taken out; none when none came.
std::optional<Lines> last_tags(const std::vector<std::pair<std::string, JsonValue>>& events) {
    // Unset means that no list came, which differs from a list that came empty: hiding the one tag
    // must still send an empty list.
    std::optional<Lines> texts;
    for (const auto& [name, list] : events) {
        if (name != "chat:tags") continue;
        // Starts afresh for each list, so a later one replaces an earlier one instead of adding to
        // it.
        texts.emplace();
        // An argument that is not an array leaves the list empty but present.
        if (const auto* entries = std::get_if<JsonValue::Array>(&list.value))
            for (const JsonValue& entry : *entries)
                texts->push_back(field(entry, "text"));
    }
    return texts;
}

TEST_F(DefaultScripts, ChatShowsAnAdminsTagUnlessHidden) {
    seat(1, "Ann");
    seat(2, "Bob");
    admins->entries = {key_of(1)};
    auto& chat = load("chat");
    // The test delivers resource_started itself once the sources are loaded; the tag list is
    // expected after it.
    for (const std::string& error : chat.dispatch("resource_started", {JsonValue("chat")}))
        ADD_FAILURE() << error;
    EXPECT_EQ(last_tags(received(2)), Lines{"[Admin]"});
    command("chat", "tag off", 1);
    // The host's tag names no colours: its colour is written in hex.
    EXPECT_EQ(chat_texts(1), Lines{"Your tag is off: [Admin], #e63c3c (/tag on shows it)."});
    EXPECT_EQ(last_tags(received(2)), Lines{}) << "a hidden tag is not listed";
    event("chat", "chat:message", 1, {JsonValue("hi")});
    // Takes whole events instead of texts, since the number of fields on the line is checked as
    // well.
    auto line = received(2);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(field(line[0].second, "text"), "hi");
    // A tag would be a sixth field, so the count shows its absence without naming it.
    EXPECT_EQ(std::get<JsonValue::Object>(line[0].second.value).size(), 5u) << "no tag on the line";
    command("chat", "tag", 1);
    // The answer goes on with the usage, so its start alone is compared: rfind from position 0
    // yields 0 just when the text begins that way. back() skips what was queued before it, such as
    // Ann's own message.
    EXPECT_EQ(chat_texts(1).back().rfind("Your tag is off: [Admin], #e63c3c (/tag on shows it). /tag on|off", 0), 0u);
    command("chat", "tag on", 1);
    EXPECT_EQ(last_tags(received(2)), Lines{"[Admin]"});

    // Made an admin on the console: the tag and the admin's commands follow within 2 s.
    admins->entries.insert(key_of(2));
    // No event announces the changed admin list, so the script has to notice it by itself as time
    // passes.
    chat.advance(2000ms);
    // Kept in a variable because two checks need it and a second read would find the queue empty.
    auto to_bob = received(2);
    EXPECT_EQ(last_tags(to_bob), (Lines{"[Admin]", "[Admin]"}));
    EXPECT_TRUE(std::any_of(to_bob.begin(), to_bob.end(), [](const auto& e) { return e.first == "chat:suggestions"; }));
}

TEST_F(DefaultScripts, VoiceRangeIsChosenAndAskedFor) {
    seat(1, "Ann");
    // Sets ranges of the test's own before the script loads; the 60 comes back below as the metres
    // of shout.
    norv_net::server::set_voice_policy(handle, norv_net::server::VoicePolicy{8, 30, 60});
    auto& voice = load("voice");
    // Capitals are accepted: SHOUT chooses shout.
    command("voice", "voicerange SHOUT", 1);
    EXPECT_EQ(notices(1), Lines{"Voice range: shout (60 m). Hold your talk key to speak."});
    // An unknown range is answered with the usage, and the earlier choice is not reported again.
    command("voice", "voicerange loud", 1);
    EXPECT_EQ(notices(1), Lines{"Usage: /voicerange whisper | normal | shout"});

    seat(2, "Bob");
    // Two requests at the same moment, of which the first is answered and the second dropped.
    event("voice", "voice:ask", 2, {});
    event("voice", "voice:ask", 2, {});
    auto answers = received(2);
    ASSERT_EQ(answers.size(), 1u) << "one answer within a second";
    EXPECT_EQ(answers[0].first, "voice:range");
    EXPECT_EQ(answers[0].second, JsonValue("normal")) << "a player who never chose";
    voice.advance(1000ms);
    event("voice", "voice:ask", 2, {});
    EXPECT_EQ(received(2).size(), 1u);
    // Checks that the script registers no net handler of this name, so an event of that name sent
    // by a game would find none.
    EXPECT_FALSE(voice.host().listens_net("voice:join")) << "a game's voice:join reaches nothing";
}

TEST_F(DefaultScripts, CarTakesTheStockCarOrAHexModel) {
    seat(1, "Ann");
    seat(2, "Bob");
    admins->entries = {key_of(2)};
    auto& car = load("car");
    // Three refusals come first: 0000 is hex but names no model, xyz is not hex, and 17 digits are
    // one more than a 64-bit number can have. The 0x value with 16 digits passes. It follows the
    // refusals without a pause, so they do not start the wait; the car that was given does, which
    // stops Ann's next request. Bob, an admin, gets two cars in a row.
    struct Case {
        std::uint32_t who;
        std::string line;
        std::string answer;  // the start of it
    } cases[] = {
        {1, "car 0000", "Unknown vehicle. Use F3, /car tulip, or /car with a valid model hash."},
        {1, "car xyz", "Unknown vehicle. Use F3, /car tulip, or /car with a valid model hash."},
        {1, "car 12345678901234567", "Unknown vehicle."},
        {1, "car 0x3D45E1E69EC09232", "Car #"},
        {1, "car", "wait a moment before another car"},
        {2, "car tulip", "Car #"},
        {2, "car", "Car #"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        command("car", c.line, c.who);
        Lines texts = chat_texts(c.who);
        // Each command must be answered by one chat line, whether it was granted or refused; this
        // check also guards the access to texts[0].
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind(c.answer, 0), 0u) << texts[0];
    }
    // Ann's wait is over after 3 s, counted from the car she was given.
    car.advance(3000ms);
    command("car", "car", 1);
    EXPECT_EQ(chat_texts(1)[0].rfind("Car #", 0), 0u) << "3 s later";
}

TEST_F(DefaultScripts, PedsAnswersOnlyAWellFormedTicket) {
    seat(1, "Ann");
    auto& peds = load("peds");
    // Ten digits are one too many; the ticket of nine further down is accepted.
    event("peds", "peds:open", 1, {JsonValue("1234567890")});
    // A second argument spoils the request even though the first one is a good ticket.
    event("peds", "peds:open", 1, {JsonValue("12"), JsonValue("x")});
    // The ticket must be text: the number 12 is dropped, not converted.
    event("peds", "peds:open", 1, {JsonValue(12)});
    EXPECT_TRUE(received(1).empty());
    // Answered at once after three malformed requests, so those do not use up the half second.
    event("peds", "peds:open", 1, {JsonValue("123456789")});
    event("peds", "peds:open", 1, {JsonValue("5")});
    auto answers = received(1);
    ASSERT_EQ(answers.size(), 1u) << "half a second apart";
    // The ticket comes back unchanged as the first argument.
    EXPECT_EQ(answers[0].second, JsonValue("123456789"));
    peds.advance(500ms);
    event("peds", "peds:open", 1, {JsonValue("5")});
    EXPECT_EQ(received(1).size(), 1u);
}

TEST_F(DefaultScripts, CarToolsNeedAccess) {
    seat(1, "Ann");
    seat(2, "Bob");
    admins->entries = {key_of(2)};
    auto& tools = load("car-tools");
    command("car-tools", "fix", 1);
    EXPECT_EQ(chat_texts(1), Lines{"You can't use car tools here."});
    // Two uses with no time between them, which an admin is allowed.
    command("car-tools", "flip", 2);
    command("car-tools", "flip", 2);
    // The answer to a granted tool is an event for the game, not a chat line, so the events are
    // read.
    auto used = received(2);
    ASSERT_EQ(used.size(), 2u) << "admins need not wait";
    EXPECT_EQ(used[0], (std::pair<std::string, JsonValue>{"car-tools:use", JsonValue("flip")}));
    // Ann may not use the tools, yet her page request is answered, with admin as its argument. Two
    // requests at once bring one page, and the next is answered after 2 s.
    event("car-tools", "car-tools:page", 1, {});
    event("car-tools", "car-tools:page", 1, {});
    EXPECT_EQ(received(1), (std::vector<std::pair<std::string, JsonValue>>{{"car-tools:page", JsonValue("admin")}}));
    tools.advance(2000ms);
    event("car-tools", "car-tools:page", 1, {});
    EXPECT_EQ(received(1).size(), 1u);

    // Neither value is the `admin` that the file itself uses. With `admins`, one letter more, the
    // tools are closed to everyone tried here, Bob the admin included, instead of falling back to
    // a wider access.
    for (const char* access : {"off", "admins"}) {
        SCOPED_TRACE(access);
        // The running instance goes away before the same resource is loaded again under its name.
        running.erase("car-tools");
        // The pattern must match the setting's line in server.luau exactly. If that line is
        // reworded, the replacement changes nothing, the file's own access stays in force, and the
        // refusals expected below do not come.
        load("car-tools", [&](std::string source) {
            return std::regex_replace(source, std::regex("local ACCESS = \"admin\""),
                                      std::string("local ACCESS = \"") + access + "\"");
        });
        command("car-tools", "fix", 2);
        EXPECT_EQ(chat_texts(2), Lines{"You can't use car tools here."}) << "admins included";
        // The page is refused without an answer, unlike the command, which says why.
        event("car-tools", "car-tools:page", 2, {});
        EXPECT_TRUE(received(2).empty()) << "no page";
    }
}

TEST_F(DefaultScripts, ModerationChecksWhatAdminsType) {
    seat(1, "Ann");
    seat(5, "Eve");
    load("moderation");
    // All rows come from the console, number 0, and are answered in the log. The message and the
    // reason of 161 characters are one over the limit of 160. The short announcement fails because
    // of U+202E, which reverses the direction of the text after it. `kick 5` lacks the #, `unban
    // 0` names no valid number, and goto needs a player in Free Roam.
    struct Case {
        std::string line;
        std::string printed;
    } cases[] = {
        {"announce " + std::string(161, 'a'), "[moderation] announce #0: usage: /announce <message, 1-160 characters>"},
        {"announce left \u202e right", "[moderation] announce #0: usage: /announce <message, 1-160 characters>"},
        {"kick 5", "[moderation] Use kick #id [reason up to 160 characters]."},
        {"ban #5 " + std::string(161, 'r'), "[moderation] Use ban #id [reason up to 160 characters]."},
        {"unban 0", "[moderation] Use bans to find the number, then unban <number>."},
        {"unban 1 2", "[moderation] Use bans to find the number, then unban <number>."},
        {"unban", "[moderation] Use bans to find the number, then unban <number>."},
        {"goto #5", "[moderation] Use this command in Free Roam."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        command("moderation", c.line, 0);
        // Reading the log empties it, so each row must print its own line and nothing more.
        EXPECT_EQ(printed("moderation"), Lines{c.printed});
    }
    // A good announcement from the console reaches players without a name: the sender is shown as
    // an admin.
    command("moderation", "announce hello all", 0);
    EXPECT_EQ(chat_texts(1), Lines{"An admin: hello all"});

    *caller = norv_net::server::CommandSource{std::nullopt, clock.now()};
    // The caller was changed through the pointer that load handed to the moderation functions, so
    // the script loaded earlier sees the new value.
    command("moderation", "kick #5", 0);
    // The connection must have been closed before its reason can be read. No reason was typed, so
    // the script's own words stand after `kicked: `.
    ASSERT_TRUE(games.at(5).connection->close_info());
    EXPECT_EQ(games.at(5).connection->close_info()->reason, "kicked: Removed by an admin");
}

// Turns words into arguments that are all text, numbers too: the reports below carry their digits
// as strings, and a real number in their place is dropped.
std::vector<JsonValue> texts(std::initializer_list<const char*> values) {
    std::vector<JsonValue> out;
    for (const char* v : values)
        out.emplace_back(std::string(v));
    return out;
}

// A fatal report with one field changed from a valid one.
std::vector<JsonValue> fatal(std::size_t field, const char* value) {
    // Eight fields in a fixed order, logged as report id, time, time basis, code, module, offset,
    // reporter build and host build; the index passed in counts from 0 in this order.
    auto args = texts({"0123456789abcdef", "1700000000", "event", "deadbeef", "tavo", "none", "4294967295", "unknown"});
    // An index past the end, such as 99, changes nothing and gives the valid report itself.
    if (field < args.size()) args[field] = JsonValue(std::string(value));
    return args;
}

// The same for a flight line of four fields: id, reason, number and text. The index is not checked
// here, so it must be from 0 to 3.
std::vector<JsonValue> flight(std::size_t field, const std::string& value) {
    auto args = texts({"abc123", "after_crash", "12", "p=3 d=1.5,-2|x:y"});
    args[field] = JsonValue(value);
    return args;
}

// A player as the scripts' events carry one, reduced to the id, for delivering player_left by
// hand.
JsonValue player_json(std::uint32_t id) { return JsonValue(JsonValue::Object{{"id", JsonValue(id)}}); }

// What a game sends for the host's tools reaches the log only in its fixed form.
TEST_F(DefaultScripts, DiagnosticsLogOnlyWellFormedReports) {
    for (const char* name : {"crash", "flight", "stats"})
        load(name);
    // The line expected for the unchanged report. Its last item, prior_play_context, is not among
    // the eight fields sent: the script adds it itself.
    const std::string fatal_line =
        " report=0123456789abcdef reported_utc_s=1700000000 time_basis=event code=deadbeef module=tavo "
        "module_off=none reporter_build=4294967295 fault_host_build=unknown prior_play_context=unavailable";
    // Most rows sit on either side of a limit. A crash id has 14 digits, so 13 and 15 are dropped,
    // and its code is eight hex digits or `unknown` in small letters. A fatal report's time may be
    // 946684800 but not one second less, and 4102444800 is already too late. Its build may be
    // 4294967295, the largest 32-bit number, and may have leading zeros, but 4294967296 is
    // dropped. In `logged`, the word valid asks for a line of which just the start is compared.
    struct Case {
        std::string resource, event;
        std::vector<JsonValue> args;
        std::string logged;  // after "from=" and the sender; empty: dropped
    } cases[] = {
        {"crash", "tavo:crash2", texts({"12345678901234", "unknown"}), " id=12345678901234 n=0 exception=unknown"},
        {"crash", "tavo:crash2", texts({"12345678901234", "DEADbeef"}), " id=12345678901234 n=0 exception=DEADbeef"},
        {"crash", "tavo:crash2", texts({"1234567890123", "unknown"}), ""},
        {"crash", "tavo:crash2", texts({"123456789012345", "unknown"}), ""},
        {"crash", "tavo:crash2", texts({"1234567890123a", "unknown"}), ""},
        {"crash", "tavo:crash2", texts({"12345678901234", "deadbee"}), ""},
        {"crash", "tavo:crash2", texts({"12345678901234", "deadbeeg"}), ""},
        {"crash", "tavo:crash2", texts({"12345678901234", "Unknown"}), ""},
        {"crash", "tavo:crash2", texts({"12345678901234"}), ""},
        {"crash", "tavo:crash2", texts({"12345678901234", "unknown", "x"}), ""},
        {"crash", "tavo:crash2", {JsonValue(std::uint64_t{12345678901234}), JsonValue("unknown")}, ""},
        {"crash", "tavo:fatal1", fatal(99, ""), fatal_line},
        {"crash", "tavo:fatal1", fatal(1, "946684800"), "valid"},
        {"crash", "tavo:fatal1", fatal(5, "1a"), "valid"},
        {"crash", "tavo:fatal1", fatal(2, "file"), "valid"},
        {"crash", "tavo:fatal1", fatal(6, "0012"), "valid"},
        {"crash", "tavo:fatal1", fatal(4, "unknown"), "valid"},
        {"crash", "tavo:fatal1", fatal(0, "0123456789abcde"), ""},
        {"crash", "tavo:fatal1", fatal(0, "0123456789ABCDEF"), ""},
        {"crash", "tavo:fatal1", fatal(1, "0170000000"), ""},
        {"crash", "tavo:fatal1", fatal(1, "946684799"), ""},
        {"crash", "tavo:fatal1", fatal(1, "4102444800"), ""},
        {"crash", "tavo:fatal1", fatal(2, "disk"), ""},
        {"crash", "tavo:fatal1", fatal(3, "DEADBEEF"), ""},
        {"crash", "tavo:fatal1", fatal(4, "other"), ""},
        {"crash", "tavo:fatal1", fatal(5, "123456789"), ""},
        {"crash", "tavo:fatal1", fatal(5, ""), ""},
        {"crash", "tavo:fatal1", fatal(6, "4294967296"), ""},
        {"crash", "tavo:fatal1", fatal(6, "12345678901"), ""},
        {"crash", "tavo:fatal1", fatal(7, "1234"), ""},
        {"crash", "tavo:fatal1", texts({"0123456789abcdef", "1700000000", "event", "deadbeef", "tavo", "none", "1"}),
         ""},
        {"flight", "tavo:flight", flight(0, "abc123"), " id=abc123 why=after_crash n=12 p=3 d=1.5,-2|x:y"},
        {"flight", "tavo:flight", flight(3, std::string(400, 'x')),
         " id=abc123 why=after_crash n=12 " + std::string(400, 'x')},
        {"flight", "tavo:flight", flight(3, std::string(401, 'x')), ""},
        {"flight", "tavo:flight", flight(3, "say \"hi\""), ""},
        {"flight", "tavo:flight", flight(3, "a\nFLIGHT from=9"), ""},
        {"flight", "tavo:flight", flight(0, "xyz"), ""},
        {"flight", "tavo:flight", flight(0, "0123456789abcdef0"), ""},
        {"flight", "tavo:flight", flight(1, "after-crash"), ""},
        {"flight", "tavo:flight", flight(1, std::string(41, 'w')), ""},
        {"flight", "tavo:flight", flight(2, "1234"), ""},
        {"flight", "tavo:flight", {JsonValue("abc"), JsonValue("why"), JsonValue(12), JsonValue("t")}, ""},
        {"stats", "tavo:stats", texts({"peer=2 jitter_ms=1.5 drop=-3"}), " peer=2 jitter_ms=1.5 drop=-3"},
        {"stats", "tavo:stats", {JsonValue(std::string(399, 's'))}, " " + std::string(399, 's')},
        {"stats", "tavo:stats", {JsonValue(std::string(400, 's'))}, ""},
        {"stats", "tavo:stats", texts({"peer=2,jitter=1"}), ""},
        {"stats", "tavo:stats", texts({"peer=2\nSTATS from=9 x"}), ""},
        {"stats", "tavo:stats", {JsonValue(12)}, ""},
    };
    // The marker that follows the resource's name in the log, by event. A flight text may have 400
    // characters, while a stats text stops at 399. Text with a line feed is dropped whole, because
    // what follows the feed would look like a line with a marker and sender of its own.
    const std::map<std::string, std::string> heads = {{"tavo:crash2", "CRASH from="},
                                                      {"tavo:fatal1", "FATAL1 reporter_conn="},
                                                      {"tavo:flight", "FLIGHT from="},
                                                      {"tavo:stats", "STATS from="}};
    // Raised before each delivery, so the first row is sent by 11.
    std::uint32_t sender = 10;
    for (const Case& c : cases) {
        // The trace shows the number before it is raised: #10 is the first row, whose sender is
        // 11, and the number less 10 is the row's index.
        SCOPED_TRACE(c.event + " #" + std::to_string(sender));
        // Each case from its own sender, and each valid fatal report with its own id.
        std::vector<JsonValue> args = c.args;
        // Fourteen zeros and a two-digit number make the 16 digits a report id needs; the row at
        // index 12 gets 0000000000000022. With a hundred or more the id would be 17 digits long
        // and the report would be dropped, so the table must stay below 90 rows.
        if (c.logged == "valid") args[0] = JsonValue("00000000000000" + std::to_string(sender));
        event(c.resource, c.event, ++sender, args);
        Lines lines = printed(c.resource);
        if (c.logged.empty()) {
            EXPECT_EQ(lines, Lines{});
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        std::string start = "[" + c.resource + "] " + heads.at(c.event) + std::to_string(sender);
        // The changed id and field would make the rest of the line differ from row to row, so just
        // the marker and the sender are compared.
        if (c.logged == "valid")
            EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
        else
            EXPECT_EQ(lines[0], start + c.logged);
    }
}

TEST_F(DefaultScripts, CrashAcknowledgesOnlyNewAndResentEvents) {
    seat(1, "Ann");
    auto& crash = load("crash");
    // Takes Ann's events, expects each to be a crash acknowledgement, and returns their ids. The
    // answers to fatal reports have another name and are therefore read without it.
    auto acks = [&] {
        Lines ids;
        for (const auto& [name, id] : received(1)) {
            EXPECT_EQ(name, "tavo:crashack2");
            ids.push_back(std::get<std::string>(id.value));
        }
        return ids;
    };
    // The same id and code twice, as when a game sends a report again because no acknowledgement
    // reached it.
    event("crash", "tavo:crash2", 1, texts({"11111111111111", "unknown"}));
    event("crash", "tavo:crash2", 1, texts({"11111111111111", "unknown"}));
    EXPECT_EQ(printed("crash").size(), 1u) << "logged once";
    EXPECT_EQ(acks(), (Lines{"11111111111111", "11111111111111"})) << "acknowledged twice";
    // The same id with another code is no resend. It gets no acknowledgement either, so the game
    // is not told that this report was taken.
    event("crash", "tavo:crash2", 1, texts({"11111111111111", "0badc0de"}));
    EXPECT_EQ(printed("crash"), Lines{}) << "another code for the same id";
    EXPECT_EQ(acks(), Lines{});

    // The connection number may come back for another game.
    for (const std::string& error : crash.dispatch("player_left", {player_json(1)}))
        ADD_FAILURE() << error;
    // The very report refused above now counts as new: what the script remembered of connection 1
    // went with player_left.
    event("crash", "tavo:crash2", 1, texts({"11111111111111", "0badc0de"}));
    EXPECT_EQ(printed("crash").size(), 1u);
    EXPECT_EQ(acks(), Lines{"11111111111111"});

    // A fatal report may come again from a game that updated since: same event, new build.
    event("crash", "tavo:fatal1", 1, fatal(6, "100"));
    // Differs from the report before it in the build alone, which does not make it a new event:
    // one line is logged and both are acknowledged.
    event("crash", "tavo:fatal1", 1, fatal(6, "101"));
    EXPECT_EQ(printed("crash").size(), 1u);
    auto fatal_acks = received(1);
    ASSERT_EQ(fatal_acks.size(), 2u);
    EXPECT_EQ(fatal_acks[1].first, "tavo:fatalack1");
}

TEST_F(DefaultScripts, CrashRationsReportsPerConnectionAndInAll) {
    auto& crash = load("crash");
    // Gives each report an id of its own; a repeated id would be taken for a resend and not
    // logged, whatever the limits.
    int serial = 0;
    // Sends one new crash from `from`; whether it was logged.
    auto report = [&](std::uint32_t from) {
        // Fourteen digits and the closing zero byte. The format pads with zeros, so the first id
        // is 00000000000001.
        char id[15];
        std::snprintf(id, sizeof id, "%014d", ++serial);
        event("crash", "tavo:crash2", from, {JsonValue(std::string(id)), JsonValue("unknown")});
        // The log is emptied by this read, so the size speaks of this one report, and a refused
        // one leaves it at 0.
        return printed("crash").size() == 1;
    };
    // A connection may send four at once before its limit bites.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(report(1));
    EXPECT_FALSE(report(1)) << "the fifth within 15 s";
    // Still refused at 14 s; the next step brings the total to 15 s, and one report passes.
    crash.advance(14000ms);
    EXPECT_FALSE(report(1));
    crash.advance(1000ms);
    EXPECT_TRUE(report(1)) << "one more every 15 s";
    // Waiting 15 s gave back one report, not the whole four.
    EXPECT_FALSE(report(1));

    // Four at the start and one at 15 s. The loop adds 91 more, at most four from each new sender
    // so that the limit per connection stays out of the way: senders 2 to 23 send four each and 24
    // sends three, which makes 96.
    int logged = 5;
    for (std::uint32_t from = 2; logged < 96; ++from)
        for (int i = 0; i < 4 && logged < 96; ++i) {
            EXPECT_TRUE(report(from));
            ++logged;
        }
    // Sender 499 has sent nothing before, so it is the common limit that refuses it.
    EXPECT_FALSE(report(499)) << "the 97th within a minute, from everyone together";
    // The clock now stands at 15 + 44 = 59 s after the first reports, one second short of the
    // minute.
    crash.advance(44000ms);
    EXPECT_FALSE(report(500));
    crash.advance(1000ms);
    EXPECT_TRUE(report(500)) << "a new minute";
}

TEST_F(DefaultScripts, FlightPrintsAtMost2500LinesAPlayer) {
    // Nobody is seated: the script is given sender numbers, and the log is all that is read.
    load("flight");
    // The same line every time: a repeated flight line is printed and counted again, unlike a
    // repeated crash report.
    for (int i = 0; i < 2500; ++i)
        event("flight", "tavo:flight", 1, flight(2, "1"));
    EXPECT_EQ(printed("flight").size(), 2500u);
    event("flight", "tavo:flight", 1, flight(2, "1"));
    EXPECT_EQ(printed("flight"), Lines{});
    event("flight", "tavo:flight", 2, flight(2, "1"));
    EXPECT_EQ(printed("flight").size(), 1u) << "each player has their own count";
}

TEST_F(DefaultScripts, BugReportsAreCleanedKeptAndNumberedOnAcrossRestarts) {
    seat(1, "Ann");
    seat(2, "Bob");
    seat(3, "Cy");
    admins->entries = {key_of(2)};
    load("bug");
    command("bug", "bugs", 0);
    EXPECT_EQ(printed("bug"), Lines{"[bug] no bug reports"});
    // Blanks alone are no report. The usage comes back and the wait between reports does not
    // begin, as Ann's next report is accepted at once.
    command("bug", "bug   ", 1);
    EXPECT_EQ(notices(1), Lines{"say what happened: /bug the car sank into the road when I got in"});

    // A line feed would start a line of its own in the log, where tools read CRASH and FLIGHT lines.
    command("bug", "bug the car\nFLIGHT from=9 sank ", 1);
    // The notice and the event lie in the same queue, so they are taken together; reading one kind
    // first would lose the other.
    Taken saved = take(1);
    EXPECT_EQ(saved.notices, Lines{"bug report #1 saved, thank you"});
    // The game is sent the report's number, as text, with the request for its flight lines.
    EXPECT_EQ(saved.events, (std::vector<std::pair<std::string, JsonValue>>{{"tavo:flightreq", JsonValue("1")}}));
    // The line feed is removed without a blank in its place, hence `carFLIGHT`, and the blank at
    // the end is trimmed.
    EXPECT_EQ(printed("bug"), Lines{"[bug] bug #1 from #1: the carFLIGHT from=9 sank"});
    // Runs inside the resource to read the stored record r1 back, since the log line shows the
    // text but not the place, the key or the players nearby.
    EXPECT_EQ(run("bug",
                  "local r = store.get('r1') "
                  "print(r.by .. ' ' .. r.key .. ' ' .. r.zone .. ' ' .. r.status .. ' ' .. r.pos.x .. ' ' .. "
                  "table.concat(r.others, ','))"),
              "");
    // Players sit at 10 m times their number: Ann at 10, Bob at 20 and Cy at 30, so the others are
    // 10 m and 20 m away. Of the key the first eight characters are kept, and the zone is 0.
    EXPECT_EQ(printed("bug"), Lines{"[bug] Ann " + key_of(1).substr(0, 8) + " 0 new 10 #2 10m,#3 20m"});
    command("bug", "bug again", 1);
    EXPECT_EQ(notices(1), Lines{"wait a moment before sending another report"});

    // 299 bytes and a two-byte character that would end at byte 301.
    command("bug", "bug " + std::string(299, 'a') + "\xc3\xa9", 2);
    command("bug", "bug admins don't wait", 2);
    EXPECT_EQ(notices(2), (Lines{"bug report #2 saved, thank you", "bug report #3 saved, thank you"}));
    // The character that does not fit is left out whole; keeping its first byte would leave broken
    // UTF-8 in the store and the log.
    EXPECT_EQ(printed("bug")[0], "[bug] bug #2 from #2: " + std::string(299, 'a'));

    // The second load uses the same file name and the same store object, so the new instance finds
    // the reports of the first.
    running.erase("bug");
    load("bug");
    command("bug", "bugs", 0);
    EXPECT_EQ(printed("bug"), (Lines{"[bug] #1 [new] the carFLIGHT from=9 sank",
                                     "[bug] #2 [new] " + std::string(299, 'a'), "[bug] #3 [new] admins don't wait"}));
    // The next number follows the three stored reports, so a restart does not give out a number
    // twice.
    command("bug", "bug after the restart", 3);
    EXPECT_EQ(notices(3), Lines{"bug report #4 saved, thank you"});
}

TEST_F(DefaultScripts, TimeFreezesRunsAgainAndWeatherChanges) {
    seat(1, "Ann");
    seat(2, "Bob");
    admins->entries = {key_of(1)};
    load("world");
    // A pace of the test's own, so that `time run` can be seen to bring back the pace from before
    // the freeze and not some default.
    EXPECT_EQ(run("world", "world.set_minute_ms(5000)"), "");
    // The rows build on one another. A freeze sets the pace to 0 and `time run` restores 5000,
    // also when the clock already runs. `7:5` is read as 07:05, while 24:00 is past the last
    // minute of a day. Drizzle has to queue because the change to fog, just begun, takes half a
    // minute.
    struct Case {
        std::uint32_t who;
        std::string line;
        std::string answer;  // the start of it
        double minute_ms;    // the pace afterwards
    } cases[] = {
        {2, "time freeze", "Only an admin can change the time.", 5000},
        {1, "time freeze", "It's ", 0},
        {1, "time", "It's ", 0},
        {1, "time run", "It's ", 5000},
        {1, "time run", "It's ", 5000},
        {1, "time 7:5", "It's 07:05 now.", 5000},
        {1, "time 24:00", "That didn't work: `24:00` is no time of day. Try /time 21:30", 5000},
        {2, "weather rain", "Only an admin can change the weather.", 5000},
        {1, "weather RAIN now", "Weather: rain.", 5000},
        {1, "weather fog", "Weather: fog, changing over half a minute.", 5000},
        {1, "weather drizzle", "Next weather: drizzle, as soon as the current change is done.", 5000},
        {1, "weather snow",
         "That didn't work: no weather `snow`: sunny clear clouds overcast fog drizzle rain thunder hurricane none "
         "cycle",
         5000},
        {1, "weather none", "Every player has their own weather now.", 5000},
        {1, "weather cycle", "The weather changes by itself again.", 5000},
        {1, "weather", "The weather is ", 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        command("world", c.line, c.who);
        Lines answers = notices(c.who);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].rfind(c.answer, 0), 0u) << answers[0];
        // Checked inside the script after every row, refused ones included. to_string writes
        // 5000.000000, which Luau compares as a number, and a failed assert comes back as text
        // instead of an empty string.
        EXPECT_EQ(run("world", "assert(world.get().minute_ms == " + std::to_string(c.minute_ms) + ")"), "");
    }
    Lines logged = printed("world");
    // The first line is Ann's freeze, although Bob's attempt came before it: a refused command is
    // not logged.
    EXPECT_EQ(logged[0].rfind("[world] time #1: ", 0), 0u);
    EXPECT_NE(logged[0].find(", and the clock is stopped"), std::string::npos) << logged[0];
    command("world", "time 21:30", 0);
    EXPECT_EQ(printed("world"), Lines{"[world] time #0: 21:30"}) << "the console reads the log line";
}

TEST_F(DefaultScripts, TrafficIsSharedWithEveryGameThatSaysHowItPlays) {
    seat(1, "Ann");
    load("traffic");
    // The traffic setting is sent in answer to the game's report of its mode; nothing else in this
    // test asks for it.
    event("traffic", "tavo:mode", 1, {JsonValue("free_roam")});
    EXPECT_EQ(received(1), (std::vector<std::pair<std::string, JsonValue>>{{"tavo:traffic", JsonValue(true)}}));
}

TEST_F(DefaultScripts, WeaponsAreGivenByAccessAndByName) {
    seat(1, "Ann");
    seat(2, "Bob");
    admins->entries = {key_of(2)};
    using Events = std::vector<std::pair<std::string, JsonValue>>;
    // What the game is told to apply for the hunting knife, which the search text `kni` finds in
    // the middle of the name.
    const Events knife = {{"weapons:apply", JsonValue("6b992eee")}};
    // The access setting, and whether each of the two players then gets the weapon.
    struct Access {
        std::string access;
        bool ann, bob;  // Ann is no admin, Bob is one
    } table[] = {{"everyone", true, true}, {"admins", false, true}, {"nobody", false, false}};
    for (const Access& a : table) {
        SCOPED_TRACE(a.access);
        running.erase("weapons");
        // Replaces the file's own setting, `admins`; for the second row the text stays as it was.
        // A reworded line in server.luau would leave every row at `admins`, and the first and
        // third would fail.
        load("weapons", [&](std::string source) {
            return std::regex_replace(source, std::regex("local ACCESS = \"admins\""),
                                      "local ACCESS = \"" + a.access + "\"");
        });
        for (std::uint32_t who : {1u, 2u}) {
            command("weapons", "weapon kni", who);
            // Both are asked once for each fresh load, so the wait between requests plays no part
            // here.
            if (who == 1 ? a.ann : a.bob)
                EXPECT_EQ(received(who), knife) << who;
            else
                EXPECT_EQ(chat_texts(who), Lines{"Equipment is restricted here."}) << who;
        }
    }

    // Loaded once more without an edit, so the rest runs with the setting in the file, and Bob is
    // asked for as an admin.
    running.erase("weapons");
    auto& weapons = load("weapons");
    // A kind's full name lists its items, and other text is searched for in item names: one match
    // is applied and several are listed. For `a` five names are shown with a hint to narrow the
    // search, for `grenade` both without it. `pistol` is not the kind `pistols` and finds a single
    // item. A search of 41 characters is refused like one of two words.
    struct Case {
        std::string line;
        Events answer;
    } cases[] = {
        {"weapon", {{"chat:add", JsonValue("Choose /weapon kind: rifles, pistols, melee, thrown, tools")}}},
        {"weapon melee",
         {{"chat:add",
           JsonValue("Choose /weapon name: bat, golf-club, sledgehammer, machete, hunting-knife, crowbar")}}},
        {"weapon a",
         {{"chat:add",
           JsonValue("Several matches: bat, binoculars, crowbar, flash-grenade, flashlight (narrow the search)")}}},
        {"weapon grenade", {{"chat:add", JsonValue("Several matches: flash-grenade, frag-grenade")}}},
        {"weapon zz", {{"chat:add", JsonValue("No match. /weapon lists kinds.")}}},
        {"weapon a b", {{"chat:add", JsonValue("Use /weapon and a short name.")}}},
        {"weapon " + std::string(41, 'x'), {{"chat:add", JsonValue("Use /weapon and a short name.")}}},
        {"weapon KNI", knife},
        {"weapon pistol", {{"weapons:apply", JsonValue("362c337e")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        command("weapons", c.line, 2);
        Events got = received(2);
        // A chat line arrives as an object; its text is put in its place so that the table can
        // hold plain strings.
        for (auto& [name, arg] : got)
            if (name == "chat:add") arg = JsonValue(field(arg, "text"));
        EXPECT_EQ(got, c.answer);
        // Sent again for every row, so even an answer such as `No match` starts the 3 s wait.
        command("weapons", c.line, 2);
        EXPECT_EQ(received(2), Events{}) << "a second request within 3 s does nothing";
        weapons.advance(3000ms);
    }

    // The page picks by the item's full name, without a search.
    event("weapons", "weapons:pick", 2, {JsonValue("bat")});
    EXPECT_EQ(received(2), (Events{{"weapons:apply", JsonValue("29e48687")}}));
    weapons.advance(3000ms);
    // `ba` would find the bat as a search text; as a pick it is dropped without an answer.
    event("weapons", "weapons:pick", 2, {JsonValue("ba")});
    EXPECT_EQ(received(2), Events{}) << "a pick names an item";

    // The page lists the items only for those allowed, and says that they are for admins.
    for (std::uint32_t who : {1u, 2u}) {
        event("weapons", "weapons:list", who, {});
        event("weapons", "weapons:list", who, {});
        // Read as whole messages, because received keeps the first argument and the page has two.
        auto pages = queued(games.at(who));
        ASSERT_EQ(pages.size(), 1u) << "once a second";
        const auto& page = std::get<ServerMsg::Event>(pages[0].value);
        EXPECT_EQ(page.name, "weapons:page");
        ASSERT_EQ(page.args.size(), 2u);
        EXPECT_EQ(page.args[1], JsonValue(true));
        // Anything but an array counts as no kinds, so the check for Ann does not depend on how an
        // empty list is sent.
        const auto* kinds = std::get_if<JsonValue::Array>(&page.args[0].value);
        std::size_t count = kinds ? kinds->size() : 0;
        EXPECT_EQ(count, who == 2 ? 5u : 0u) << who;
    }
}

TEST_F(DefaultScripts, GodModeIsConfirmedByTheGameAndEndsWithTheAdminRight) {
    seat(1, "Ann");
    seat(2, "Bob");
    admins->entries = {key_of(1)};
    auto& god = load("god");
    using Events = std::vector<std::pair<std::string, JsonValue>>;
    auto said = [](const std::string& text) { return std::pair<std::string, JsonValue>{"chat:add", JsonValue(text)}; };
    // Ann's or Bob's events with each chat line reduced to its text, in order, so that game events
    // and chat can be compared in one list.
    auto got = [&](std::uint32_t who) {
        Events events = received(who);
        for (auto& [name, arg] : events)
            if (name == "chat:add") arg = JsonValue(field(arg, "text"));
        return events;
    };
    command("god", "god", 2);
    EXPECT_EQ(got(2), Events{said("Admin access required.")});
    command("god", "god maybe", 1);
    EXPECT_EQ(got(1), Events{said("Usage: /god [on|off]")});
    // The console has no character, so it is refused in the log before any state is changed.
    command("god", "god", 0);
    EXPECT_EQ(printed("god"), Lines{"[god] Use /god in the game: it is for your own character."});

    // Without a word the command toggles. The game is asked first, and nothing is said in chat
    // until it has answered.
    command("god", "god", 1);
    EXPECT_EQ(got(1), (Events{{"god:set", JsonValue(true)}}));
    // The first value is the state the game speaks of, the second whether it managed it. The
    // server asked for true, so an answer about false is ignored.
    event("god", "god:done", 1, {JsonValue(false), JsonValue(true)});
    EXPECT_EQ(got(1), Events{}) << "an answer for the other state";
    event("god", "god:done", 1, {JsonValue(true), JsonValue(true)});
    EXPECT_EQ(got(1), Events{said("God mode is on: you can't be hurt.")});
    // Past the time at which an unconfirmed request brings a warning, to show that the
    // confirmation called it off.
    god.advance(5000ms);
    EXPECT_EQ(got(1), Events{}) << "confirmed in time";
    // A game that says hello is sent the state the server still holds, as it would have forgotten
    // it by starting again.
    event("god", "god:hello", 1, {});
    EXPECT_EQ(got(1), (Events{{"god:set", JsonValue(true)}})) << "a game that started again";

    admins->entries.clear();
    // Nothing announces the lost right; the script finds it within a second, switches the game off
    // and tells the player.
    god.advance(1000ms);
    EXPECT_EQ(got(1), (Events{{"god:set", JsonValue(false)}, said("God mode is off: you are not an admin now.")}));
    god.advance(1000ms);
    EXPECT_EQ(got(1), Events{}) << "told once";

    admins->entries = {key_of(1)};
    command("god", "god on", 1);
    // Throws away the request to the game, so that the next read holds the warning alone.
    got(1);
    god.advance(5000ms);
    EXPECT_EQ(got(1), Events{said("God mode on was requested, but your game hasn't confirmed it yet.")});
    // The right state but not managed: the server now counts god mode as off, which is why the
    // next plain `/god` asks for on again instead of off.
    event("god", "god:done", 1, {JsonValue(true), JsonValue(false)});
    EXPECT_EQ(got(1), Events{said("Your game can't do god mode: update Tavo.")});
    command("god", "god", 1);
    EXPECT_EQ(got(1), (Events{{"god:set", JsonValue(true)}})) << "a game that couldn't has it off";
}

TEST_F(DefaultScripts, SaveKeepsFreeRoamPlacesOnceTheGameIsBack) {
    seat(1, "Ann");
    // Zone 1 puts Bob in story mode, away from the main Free Roam.
    seat(2, "Bob", 1);
    seat(3, "Cy");
    auto& save = load("save");
    event("save", "save:hello", 1, {});
    event("save", "save:hello", 2, {});
    // False tells the game that nothing is stored for this player.
    EXPECT_EQ(received(1), (std::vector<std::pair<std::string, JsonValue>>{{"save:restore", JsonValue(false)}}));
    EXPECT_EQ(received(2).size(), 0u) << "story mode keeps its own save";
    event("save", "save:ped", 1, {JsonValue("1a2B")});
    event("save", "save:ped", 2, {JsonValue("ffff")});
    // Long enough for one round of saving.
    save.advance(5000ms);
    // Reads a player's record by key inside the resource and returns what it printed: the x
    // position and the character, or none.
    auto stored = [&](std::uint32_t n) {
        EXPECT_EQ(run("save", "local r = store.get('" + key_of(n) +
                                  "') print(r and (r.x .. ' ' .. tostring(r.ped)) or 'none')"),
                  "");
        return printed("save");
    };
    // Ann sits at x = 10, and the character is kept with its letters as sent.
    EXPECT_EQ(stored(1), Lines{"[save] 10 1a2B"});
    EXPECT_EQ(stored(2), Lines{"[save] none"}) << "story mode";
    // Cy is in Free Roam but never sent save:hello, so no place is stored that could overwrite an
    // older one.
    EXPECT_EQ(stored(3), Lines{"[save] none"}) << "a game not back yet";

    // Seventeen characters are too many for a model. The earlier character is cleared rather than
    // kept, while the position is still saved.
    event("save", "save:ped", 1, {JsonValue("12345678901234567")});
    save.advance(5000ms);
    EXPECT_EQ(stored(1), Lines{"[save] 10 nil"}) << "no character";

    // After the restart the same store file is used, so the answer to hello is now a stored place,
    // an object instead of false.
    running.erase("save");
    load("save");
    event("save", "save:hello", 1, {});
    auto restore = received(1);
    ASSERT_EQ(restore.size(), 1u);
    EXPECT_EQ(restore[0].first, "save:restore");
    EXPECT_TRUE(std::holds_alternative<JsonValue::Object>(restore[0].second.value));
}

TEST_F(DefaultScripts, WaypointChecksRequestsAndRelaysInvitations) {
    seat(1, "Ann");
    // The name holds a two-byte letter and the signs < and >, to show below how names are cleaned
    // for invitations.
    seat(2, "Zo\xc3\xab_-<b>");
    seat(3, "Cy");
    auto& waypoint = load("waypoint");
    // The events player n received, with all their arguments.
    auto got = [&](std::uint32_t n) {
        std::vector<std::pair<std::string, std::vector<JsonValue>>> out;
        for (auto& m : queued(games.at(n)))
            if (auto* e = std::get_if<ServerMsg::Event>(&m.value)) out.emplace_back(e->name, e->args);
        return out;
    };
    // Whole numbers come back from the scripts as unsigned integers.
    auto u = [](std::uint64_t n) { return JsonValue(n); };
    using Got = std::vector<std::pair<std::string, std::vector<JsonValue>>>;
    // A request carries the action, a target, a number of its own and a place, of which y and z
    // are fixed at 2 and 3 here.
    auto ask = [&](std::uint32_t from, const char* action, double target, double seq, double x) {
        event("waypoint", "waypoint:ask", from,
              {JsonValue(std::string(action)), JsonValue(target), JsonValue(seq), JsonValue(x), JsonValue(2.0),
               JsonValue(3.0)});
    };
    for (const std::string& error : waypoint.dispatch("resource_started", {JsonValue("waypoint")}))
        ADD_FAILURE() << error;
    const JsonValue everyone_may(JsonValue::Object{{"admin", JsonValue(false)},
                                                   {"player", JsonValue(true)},
                                                   {"share", JsonValue(true)},
                                                   {"travel", JsonValue(true)}});
    EXPECT_EQ(got(1), (Got{{"waypoint:access", {everyone_may}}}));
    // Bob and Cy were told their access as well; it is taken out so that it does not mix with the
    // invitations.
    got(2);
    got(3);

    ask(1, "travel", 0, 7, 1.0);
    // The answer repeats the request's number 7 and target 0, then gives the place.
    EXPECT_EQ(got(1), (Got{{"waypoint:ok", {u(7), u(0), u(1), u(2), u(3)}}}));
    ask(1, "travel", 0, 8, 1.0);
    EXPECT_EQ(got(1), Got{}) << "a second ask within 1 s";
    // The place must lie under 100,000 either way, and a bad one is explained to the player. The
    // request's number must be whole and from 1 to 2147483647: 0, 1.5 and 2147483648 get no
    // answer, and neither does an unknown action. `go` is well formed but has no invitation to
    // follow.
    struct Case {
        const char* action;
        double seq, x;
        Lines answer;
    } cases[] = {
        {"travel", 9, 100000, {"That place can't be used. Pick another one on the map."}},
        {"travel", 9, -99999.5, {}},  // answered with waypoint:ok
        {"travel", 0, 1, {}},
        {"travel", 2147483648.0, 1, {}},
        {"travel", 1.5, 1, {}},
        {"jump", 9, 1, {}},
        {"go", 9, 1, {"That invitation is no longer open."}},
    };
    std::size_t answered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.seq) + " " + std::to_string(c.x));
        // Each row waits out the limit of one request a second; without this the rows after the
        // first would be dropped for that reason.
        waypoint.advance(1000ms);
        ask(1, c.action, 0, c.seq, c.x);
        // Notices and events are taken together, as the row that succeeds answers with an event
        // and has no notice.
        Taken taken = take(1);
        EXPECT_EQ(taken.notices, c.answer);
        answered += taken.events.size();
    }
    EXPECT_EQ(answered, 1u) << "only the place under 100,000 was answered";

    waypoint.advance(1000ms);
    ask(2, "share", 0, 1, 5.0);
    EXPECT_EQ(notices(2), Lines{"Invitation sent. /meet off takes it back."});
    // The name is cleaned byte by byte: the two bytes of the ë become two question marks, < and >
    // one each, while _ and - stay. The first number is the invitation's, which `go` below names
    // as its target.
    const Got invited = {{"waypoint:invite", {u(1), u(2), JsonValue("Zo??_-?b?"), u(5), u(2), u(3)}}};
    EXPECT_EQ(got(1), invited);
    EXPECT_EQ(got(3), invited);
    // One second is enough for another request but not for another invitation, which has a longer
    // wait of its own.
    waypoint.advance(1000ms);
    ask(2, "share", 0, 2, 5.0);
    EXPECT_EQ(notices(2), Lines{"Please wait a moment before inviting again."});
    ask(3, "share", 1, 1, 6.0);
    EXPECT_EQ(notices(3), Lines{"Nobody here can be invited right now."}) << "Ann holds an invitation already";
    EXPECT_EQ(got(1), Got{});

    // Ann sends x = 0, but the answer holds 5, 2, 3: the place comes from the invitation, not from
    // the one who accepts.
    ask(1, "go", 1, 2, 0);
    EXPECT_EQ(got(1), (Got{{"waypoint:ok", {u(2), u(1), u(5), u(2), u(3)}}}));
    waypoint.advance(1000ms);
    // The wait is over, so this is refused because the invitation was spent, not because of the
    // limit.
    ask(1, "go", 1, 3, 0);
    EXPECT_EQ(notices(1), Lines{"That invitation is no longer open."}) << "used up";

    // The sender leaves free roam: Cy's invitation ends within a second.
    EXPECT_EQ(run("waypoint", "set_zone(2, 1)"), "");
    // The script looks again at open invitations as time passes; Cy is sent the number of the one
    // that ended.
    waypoint.advance(1000ms);
    EXPECT_EQ(got(3), (Got{{"waypoint:end", {u(1)}}}));
    ask(3, "go", 1, 4, 0);
    EXPECT_EQ(notices(3), Lines{"That invitation is no longer open."});

    // Cy's access changes with the admin list alone, without a request from the game.
    admins->entries = {key_of(3)};
    waypoint.advance(1000ms);
    auto told = got(3);
    ASSERT_EQ(told.size(), 1u) << "a player who became an admin is told again";
    EXPECT_EQ(told[0].first, "waypoint:access");
    EXPECT_EQ(got(1), Got{}) << "the others are not";
}

}  // namespace
}  // namespace tavo::bundled
