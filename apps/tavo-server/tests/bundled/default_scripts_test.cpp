#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include "resources/api_fixture.hpp"
#include "resources/powers.hpp"
#include "resources/registry/store.hpp"
#include "server/access.hpp"
#include "server/voice.hpp"
#include "temp_dir.hpp"

// The default resources' server scripts over the real server API, players on
// fake connections, and the harness's clock for their timers and waits.
namespace tavo::bundled {
namespace {

using namespace std::chrono_literals;
using norv_net::proto::JsonValue;
using norv_net::proto::ServerMsg;
using norv_net::server::ServerState;
using resources::testing::Lines;

namespace fs = std::filesystem;

const fs::path kResources = fs::path(TAVO_SOURCE_DIR) / "data/default-resources";

std::string field(const JsonValue& value, const std::string& key) {
    if (const auto* object = std::get_if<JsonValue::Object>(&value.value))
        for (const auto& [k, v] : *object)
            if (k == key) {
                if (const auto* s = std::get_if<std::string>(&v.value)) return *s;
            }
    return {};
}

class DefaultScripts : public resources::testing::ApiFixture {
protected:
    TempDir dir;
    // A store of the test's own, so that nothing is left queued for the process's store.
    store::Store stores;
    std::shared_ptr<resources::CommandCaller> caller = std::make_shared<resources::CommandCaller>();
    std::map<std::uint32_t, norv_net::test_support::FakeGame> games;

    // Player n named `name`, alive in main Free Roam at (10 n, 0, 0).
    void seat(std::uint32_t n, const std::string& name, std::uint32_t zone = 0) {
        games[n] = add_player(n, zone);
        locked([&](ServerState& s) {
            auto& p = s.players.at(n);
            set_name(p, name);
            p.connection_id = 100 + n;
            p.free_roam = true;
            p.alive_since = clock.now() - 1s;
            p.last_state = norv_net::server::LastState{{float(10 * n), 0, 0}, clock.now()};
            p.pos = norv_net::proto::Vec3{float(10 * n), 0, 0};
        });
    }

    // `edit` changes the script's text first, as a host would edit its settings.
    script::testing::Harness& load(const std::string& name,
                                   const std::function<std::string(std::string)>& edit = nullptr) {
        resources::OtherFamilies others;
        others.chat = resources::chat_functions(AdminTag{});
        others.voice = resources::voice_functions(handle);
        others.moderation = resources::moderation_functions(parts(), caller);
        fs::path store = dir.path() / (name + ".json");
        others.store = [this, store](script::ScriptHost& h) { return registry::register_store(h, store, stores); };
        auto& h = start(name, resources::ManifestKind::toml, others);
        std::string source = read_text(kResources / name / "server.luau");
        if (edit) source = edit(source);
        EXPECT_EQ(h.load(source, "server.luau"), "");
        return h;
    }

    void event(const std::string& resource, const std::string& name, std::uint32_t from,
               std::vector<JsonValue> args) {
        for (const std::string& error : running.at(resource)->host().deliver_event(name, from, args))
            ADD_FAILURE() << error;
    }
    void command(const std::string& resource, const std::string& line, std::uint32_t from) {
        auto outcome = running.at(resource)->command(line, from);
        EXPECT_EQ(outcome.status, script::CommandOutcome::Status::done) << line << ": " << outcome.error;
    }

    // The events player n received, taken out: name and the first argument.
    std::vector<std::pair<std::string, JsonValue>> received(std::uint32_t n) {
        std::vector<std::pair<std::string, JsonValue>> out;
        for (auto& m : queued(games.at(n)))
            if (auto* e = std::get_if<ServerMsg::Event>(&m.value))
                out.emplace_back(e->name, e->args.empty() ? JsonValue() : e->args[0]);
        return out;
    }
    // The texts of the chat lines player n received, taken out.
    Lines chat_texts(std::uint32_t n) {
        Lines out;
        for (const auto& [name, line] : received(n))
            if (name == "chat:add") out.push_back(field(line, "text"));
        return out;
    }
    Lines notices(std::uint32_t n) {
        Lines out;
        for (auto& m : queued(games.at(n)))
            if (auto* notice = std::get_if<ServerMsg::Notice>(&m.value)) out.push_back(notice->text);
        return out;
    }
};

TEST_F(DefaultScripts, ChatCleansLinesAndLimitsTheirRate) {
    seat(1, "Ann");
    seat(2, "Bob");
    auto& chat = load("chat");
    event("chat", "chat:message", 1, {JsonValue(" \t\x01 \x7f ")});
    EXPECT_EQ(chat_texts(2), Lines{}) << "a line of blanks and controls is dropped";
    EXPECT_EQ(chat_texts(1), Lines{}) << "without a reply";

    event("chat", "chat:message", 1, {JsonValue(std::string(250, 'x'))});
    EXPECT_EQ(chat_texts(2), Lines{std::string(200, 'x')});
    for (int i = 0; i < 4; ++i)
        event("chat", "chat:message", 1, {JsonValue("hi")});
    EXPECT_EQ(chat_texts(2).size(), 4u);
    chat_texts(1);
    event("chat", "chat:message", 1, {JsonValue("sixth")});
    EXPECT_EQ(chat_texts(2), Lines{});
    EXPECT_EQ(chat_texts(1), Lines{"you are sending messages too fast: wait a moment"});
    chat.advance(1500ms);
    event("chat", "chat:message", 1, {JsonValue("again")});
    EXPECT_EQ(chat_texts(2), Lines{"again"});
    EXPECT_EQ(printed("chat").back(), "[chat] Ann: again");
}

TEST_F(DefaultScripts, ChatFindsTheWhisperTarget) {
    seat(1, "Ann");
    seat(2, "Anna");
    seat(3, "Bob");
    load("chat");
    struct Case {
        std::string line;
        Lines to_bob;    // the system lines and the whisper Bob sees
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
    std::optional<Lines> texts;
    for (const auto& [name, list] : events) {
        if (name != "chat:tags") continue;
        texts.emplace();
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
    for (const std::string& error : chat.dispatch("resource_started", {JsonValue("chat")}))
        ADD_FAILURE() << error;
    EXPECT_EQ(last_tags(received(2)), Lines{"[Admin]"});
    command("chat", "tag off", 1);
    // The host's tag names no colours: its colour is written in hex.
    EXPECT_EQ(chat_texts(1), Lines{"Your tag is off: [Admin], #e63c3c (/tag on shows it)."});
    EXPECT_EQ(last_tags(received(2)), Lines{}) << "a hidden tag is not listed";
    event("chat", "chat:message", 1, {JsonValue("hi")});
    auto line = received(2);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(field(line[0].second, "text"), "hi");
    EXPECT_EQ(std::get<JsonValue::Object>(line[0].second.value).size(), 5u) << "no tag on the line";
    command("chat", "tag", 1);
    EXPECT_EQ(chat_texts(1).back().rfind("Your tag is off: [Admin], #e63c3c (/tag on shows it). /tag on|off", 0), 0u);
    command("chat", "tag on", 1);
    EXPECT_EQ(last_tags(received(2)), Lines{"[Admin]"});

    // Made an admin on the console: the tag and the admin's commands follow within 2 s.
    admins->entries.insert(key_of(2));
    chat.advance(2000ms);
    auto to_bob = received(2);
    EXPECT_EQ(last_tags(to_bob), (Lines{"[Admin]", "[Admin]"}));
    EXPECT_TRUE(std::any_of(to_bob.begin(), to_bob.end(), [](const auto& e) { return e.first == "chat:suggestions"; }));
}

TEST_F(DefaultScripts, VoiceRangeIsChosenAndAskedFor) {
    seat(1, "Ann");
    norv_net::server::set_voice_policy(handle, norv_net::server::VoicePolicy{8, 30, 60});
    auto& voice = load("voice");
    command("voice", "voicerange SHOUT", 1);
    EXPECT_EQ(notices(1), Lines{"Voice range: shout (60 m). Hold your talk key to speak."});
    command("voice", "voicerange loud", 1);
    EXPECT_EQ(notices(1), Lines{"Usage: /voicerange whisper | normal | shout"});

    seat(2, "Bob");
    event("voice", "voice:ask", 2, {});
    event("voice", "voice:ask", 2, {});
    auto answers = received(2);
    ASSERT_EQ(answers.size(), 1u) << "one answer within a second";
    EXPECT_EQ(answers[0].first, "voice:range");
    EXPECT_EQ(answers[0].second, JsonValue("normal")) << "a player who never chose";
    voice.advance(1000ms);
    event("voice", "voice:ask", 2, {});
    EXPECT_EQ(received(2).size(), 1u);
    EXPECT_FALSE(voice.host().listens_net("voice:join")) << "a game's voice:join reaches nothing";
}

TEST_F(DefaultScripts, CarTakesTheStockCarOrAHexModel) {
    seat(1, "Ann");
    seat(2, "Bob");
    admins->entries = {key_of(2)};
    auto& car = load("car");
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
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind(c.answer, 0), 0u) << texts[0];
    }
    car.advance(3000ms);
    command("car", "car", 1);
    EXPECT_EQ(chat_texts(1)[0].rfind("Car #", 0), 0u) << "3 s later";
}

TEST_F(DefaultScripts, PedsAnswersOnlyAWellFormedTicket) {
    seat(1, "Ann");
    auto& peds = load("peds");
    event("peds", "peds:open", 1, {JsonValue("1234567890")});
    event("peds", "peds:open", 1, {JsonValue("12"), JsonValue("x")});
    event("peds", "peds:open", 1, {JsonValue(12)});
    EXPECT_TRUE(received(1).empty());
    event("peds", "peds:open", 1, {JsonValue("123456789")});
    event("peds", "peds:open", 1, {JsonValue("5")});
    auto answers = received(1);
    ASSERT_EQ(answers.size(), 1u) << "half a second apart";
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
    command("car-tools", "flip", 2);
    command("car-tools", "flip", 2);
    auto used = received(2);
    ASSERT_EQ(used.size(), 2u) << "admins need not wait";
    EXPECT_EQ(used[0], (std::pair<std::string, JsonValue>{"car-tools:use", JsonValue("flip")}));
    event("car-tools", "car-tools:page", 1, {});
    event("car-tools", "car-tools:page", 1, {});
    EXPECT_EQ(received(1), (std::vector<std::pair<std::string, JsonValue>>{{"car-tools:page", JsonValue("admin")}}));
    tools.advance(2000ms);
    event("car-tools", "car-tools:page", 1, {});
    EXPECT_EQ(received(1).size(), 1u);

    for (const char* access : {"off", "admins"}) {
        SCOPED_TRACE(access);
        running.erase("car-tools");
        load("car-tools", [&](std::string source) {
            return std::regex_replace(source, std::regex("local ACCESS = \"admin\""),
                                      std::string("local ACCESS = \"") + access + "\"");
        });
        command("car-tools", "fix", 2);
        EXPECT_EQ(chat_texts(2), Lines{"You can't use car tools here."}) << "admins included";
        event("car-tools", "car-tools:page", 2, {});
        EXPECT_TRUE(received(2).empty()) << "no page";
    }
}

TEST_F(DefaultScripts, ModerationChecksWhatAdminsType) {
    seat(1, "Ann");
    seat(5, "Eve");
    load("moderation");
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
        EXPECT_EQ(printed("moderation"), Lines{c.printed});
    }
    command("moderation", "announce hello all", 0);
    EXPECT_EQ(chat_texts(1), Lines{"An admin: hello all"});

    *caller = norv_net::server::CommandSource{std::nullopt, clock.now()};
    command("moderation", "kick #5", 0);
    ASSERT_TRUE(games.at(5).connection->close_info());
    EXPECT_EQ(games.at(5).connection->close_info()->reason, "kicked: Removed by an admin");
}

}  // namespace
}  // namespace tavo::bundled
