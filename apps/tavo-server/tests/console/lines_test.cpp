#include "console/lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "config/record.hpp"
#include "console/commands.hpp"
#include "run/restart_command.hpp"
#include "server/server_fixture.hpp"
#include "server/world.hpp"
#include "temp_dir.hpp"
#include "weather/hash.hpp"

namespace tavo {
namespace {

namespace server = norv_net::server;

// Shares its name with `main::ConsoleLines`, the type of the member `lines`, so that member needs
// its qualifier.
class ConsoleLines : public norv_net::test_support::ServerFixture {
protected:
    TempDir dir;
    server::AdminSet admins;
    weather::Weather weather;
    console::ConsoleContext commands{dir.path() / "server.toml", dir.path() / "admins.txt", admins, weather, {}};
    // Counts calls of the callback given to `lines`. A line that only shows the choice, or is
    // refused, must leave it alone.
    int who_changes = 0;
    std::vector<restart::RestartDelay> restarts;
    main::ConsoleLines lines{dir.path() / "server.toml", Who::home, [this] { ++who_changes; }};

    // The table as the run loop fills it, with a restart that only records its delay.
    console::CommandTable table() {
        console::CommandTable table;
        console::add_server_commands(table, handle, commands);
        main::add_loop_commands(table, lines);
        table.add("restart", [this](const console::Line& line) -> std::optional<console::Reply> {
            // No value means the words are not a server restart. The handler then declines and the
            // line goes on to the resources thread.
            auto delay = main::parse_restart_command(line, dir.path().string());
            if (!delay) return std::nullopt;
            restarts.push_back(*delay);
            // An empty text ends up as no reply at all, which is why `restart cancel` is expected
            // to print nothing.
            return console::Reply{delay->cancel ? "" : "restarting"};
        });
        return table;
    }
    // A line no command takes is answered as if the resources thread had ended.
    std::optional<console::Reply> run(std::string_view line) {
        return main::console_line(table(), line, [](std::string_view) { return std::string("the resources' thread is gone"); });
    }
    void settings(std::string_view text) { write_text(lines.settings_path, text); }
};

TEST_F(ConsoleLines, TheFirstTestThatMatchesAnswers) {
    const std::string resources = "the resources' thread is gone";
    // Command words match in lowercase only: `CHECK` and `Who` fall through, while the option in
    // `players --JSON` is taken in capitals. `db` answers that the database is unavailable before
    // it looks at the form, so even a bare `db` gets no usage. 4294967296 is 2^32, one more than
    // 32 bits hold, and the reply repeats it as typed instead of wrapping to 0.
    struct Case {
        const char* line;
        std::optional<std::string> text;  // none: nothing printed
        bool with_time = true;
    } cases[] = {
        {"db", "database unavailable", false},
        {"  db list extra", "database unavailable", false},
        {"db\trestore x y.sql", "database unavailable", false},
        {"DB list", resources},
        {"CHECK", resources},
        {"Who", resources},
        {"who 4", "who home | who private (or friends) | who everyone"},
        {"who", "who can join: home\nwho home | who private (or friends) | who everyone: changes it"},
        {"rules  reload", "rules | rules reload"},
        {"HELP", resources},
        {"time\t12:00", resources},
        {"players --JSON", "0 players: "},
        {"weather instant", std::nullopt},  // checked below: a named weather
        {"remove 4294967296", "no object `4294967296`"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"resources", resources},
        {"restart 90", "restarting"},
        {"restart cancel", std::nullopt},
        {"restart +5", resources},
        {"restart admins.txt", resources},
        {"restarts", resources},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto reply = run(c.line);
        // Its text is matched only in part, so the proof is the world's state: the weather now in
        // force must have the hash of `instant`.
        if (std::string_view(c.line) == "weather instant") {
            ASSERT_TRUE(reply);
            EXPECT_NE(reply->text.find("weather "), std::string::npos);
            EXPECT_EQ(server::world::world_now(handle).weather, weather::hash_of("instant"));
            continue;
        }
        // Fatal on purpose: after it, a present reply guarantees that `c.text` may be
        // dereferenced.
        ASSERT_EQ(reply.has_value(), c.text.has_value());
        if (!reply) continue;
        EXPECT_EQ(reply->text, *c.text);
        EXPECT_EQ(reply->with_time, c.with_time);
    }
    EXPECT_EQ(who_changes, 0);
    // Of the five lines beginning with `restart`, only `restart 90` and `restart cancel` are
    // recorded. A signed number, a file name and the longer word `restarts` leave no trace.
    EXPECT_EQ(restarts, (std::vector<restart::RestartDelay>{{false, 90}, {true, 0}}));
}

TEST_F(ConsoleLines, RestartFollowedByAResourcesNameIsThatResources) {
    // The restart parser is given this folder, so a subfolder `chat` turns the word after
    // `restart` into a resource's name.
    std::filesystem::create_directory(dir.path() / "chat");
    EXPECT_EQ(run("restart chat")->text, "the resources' thread is gone");
    EXPECT_TRUE(restarts.empty());
}

// The first callback runs on the calling thread with each accepted `check`, so a plain int counts
// it. The report runs on a thread of its own, hence the atomic. Blocking that report on `let_go`
// keeps the first check running for as long as the test needs to see the busy note.
TEST_F(ConsoleLines, CheckStartsOneReportAtATime) {
    const std::string busy = "look at this: host check still running; wait for its result";
    int router_lines = 0;
    std::atomic<int> reports = 0;
    std::promise<void> let_go;
    std::shared_future<void> let_go_seen = let_go.get_future().share();
    {
        // No ASSERT in here: the report must be let go before the check is dropped.
        main::HostCheck check([&] { ++router_lines; },
                              [&] {
                                  let_go_seen.wait();
                                  ++reports;
                              });
        lines.host_check = &check;
        // Blanks around the word are ignored, and a check that starts gives no reply of its own.
        EXPECT_FALSE(run(" \tcheck  "));
        EXPECT_EQ(router_lines, 1);
        auto note = run("check");
        EXPECT_EQ(router_lines, 2);  // printed before the note
        EXPECT_TRUE(note && note->text == busy && !note->with_time);
        for (const char* other : {"check x", "CHECK", "checks"})
            EXPECT_EQ(run(other).value_or(console::Reply{}).text, "the resources' thread is gone") << other;
        // Still 2: lines that merely resemble `check` must not print the router lines.
        EXPECT_EQ(router_lines, 2);
        let_go.set_value();
        check.wait();
        EXPECT_EQ(reports, 1);
        // The finished report makes room for the next one.
        EXPECT_FALSE(run("check"));
        // `let_go` was already set, so the second report passes its wait at once.
        check.wait();
        EXPECT_EQ(reports, 2);
        // `check` dies at the end of this block, while `lines` lives on in the fixture and must
        // not keep its address.
        lines.host_check = nullptr;
    }
}

TEST_F(ConsoleLines, AdminAddReachesTheHandler) {
    // The service name is lowercased and the blank after the colon dropped, but the leading zeros
    // stay: the entry is `fluxer:0042`.
    auto reply = run("admin add FLUXER: 0042");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->text.starts_with("fluxer:0042 is an admin wherever they sign in"));
    EXPECT_TRUE(admins.entries.contains("fluxer:0042"));
}

TEST_F(ConsoleLines, RulesReloadPutsTheNewRulesInForceOrKeepsTheOld) {
    settings("welcome = \"Hi\"\n");
    EXPECT_EQ(run(" rules reload ")->text, "welcome: on; name_filter: off (0 words)");
    // This file no longer has the welcome line. Had it been half applied, the status would show
    // the welcome off; that it stays on proves the old rules were kept whole.
    settings("name_filter = true\n");  // and no names.txt
    EXPECT_EQ(run("rules reload")->text, "Check server.toml and names.txt. Rules unchanged.");
    EXPECT_EQ(handle.welcome_status(), "welcome: on; name_filter: off (0 words)");
    std::filesystem::remove(lines.settings_path);
    EXPECT_EQ(run("rules reload")->text, "Check server.toml and names.txt. Rules unchanged.");
}

TEST_F(ConsoleLines, WhoSavesTheChoice) {
    lines.who.reset();
    EXPECT_EQ(run("who")->text,
              "who can join: not set (`who home`, `who friends` or `who everyone`)\n"
              "who home | who private (or friends) | who everyone: changes it");
    settings("who = \"home\"\n");
    // The choice is read without regard to case and further words are ignored.
    EXPECT_EQ(run("who Friends extra")->text, "who can join: friends");
    EXPECT_EQ(who_changes, 1);
    // Reads the file back, since the reply alone would not prove the save. The result has two
    // layers, a load that may fail and a value that may be absent, and both are tested before use.
    auto loaded = config::load(lines.settings_path, true);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->who, Who::friends);
    // The choice can also be given as a number: 3 means everyone, while 4 is answered with the
    // usage in the first test.
    EXPECT_EQ(run("who 3")->text, "who can join: everyone");

    EXPECT_EQ(run("who")->text,
              "who can join: everyone\nwho home | who private (or friends) | who everyone: changes it");

    // The folder does not exist, so saving fails. The choice still takes effect for this run and
    // the reply says that it was not saved.
    lines.settings_path = dir.path() / "missing" / "server.toml";
    auto reply = run("who home");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->text.starts_with("who can join: home\n(until it stops; not saved: ")) << reply->text;
}

}  // namespace
}  // namespace tavo
