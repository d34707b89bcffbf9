/*
 * Tests the thread that runs resources, from its mailbox and word splitting up to lifecycle,
 * console and player events. Most fixture tests create a ResourcesThread on the test's own thread
 * and call it directly, so the log, the replies and the messages queued for a fake player can be
 * checked as soon as a call returns. The Running tests start a real thread and talk to it through
 * a sender, so they must wait for it to end before the fixture goes. Resource folders and `looks`
 * are set up before the build that reads them.
 */
#include "resources/thread/thread.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "resources/thread/command_line.hpp"
#include "resources/thread/mailbox.hpp"
#include "resources/thread_fixture.hpp"
#include "server/access.hpp"
#include "server/voice.hpp"

namespace tavo::resources {
namespace {

using namespace std::chrono_literals;
using norv_net::proto::ServerMsg;
using testing::Lines;
using testing::ThreadFixture;

TEST(Mailbox, BudgetBindsCostlyItemsOnlyAndTheLastSenderDisconnects) {
    auto [sender, receiver] = Mailbox<int>::make(10);
    EXPECT_EQ(sender.send(1, 6), Mailbox<int>::Sent::queued);
    // 6 + 5 is over the budget of 10, so the item is refused and 2 is missing from what comes out
    // later. The next item costs nothing and still goes in.
    EXPECT_EQ(sender.send(2, 5), Mailbox<int>::Sent::full);
    EXPECT_EQ(sender.send(3, 0), Mailbox<int>::Sent::queued);
    std::optional<int> got;
    ASSERT_EQ(receiver.recv_for(0ms, got), Mailbox<int>::Received::item);
    EXPECT_EQ(*got, 1);
    // Taking an item gives its cost back.
    EXPECT_EQ(sender.send(4, 10), Mailbox<int>::Sent::queued);
    {
        auto copy = sender;
        // Both senders end with this block: the copy, and the original that was moved here. The
        // outer `sender` is left empty, so nothing can send any more.
        auto gone = std::move(sender);
    }
    // What was queued still comes out after the last sender went.
    std::vector<int> rest;
    for (got.reset(); receiver.recv_for(0ms, got) == Mailbox<int>::Received::item; got.reset())
        rest.push_back(*got);
    EXPECT_EQ(rest, (std::vector<int>{3, 4}));
    // The long wait shows that a disconnect is answered at once; if it were not, the test would
    // hang here.
    EXPECT_EQ(receiver.recv_for(1h, got), Mailbox<int>::Received::disconnected);
}

TEST(Mailbox, ClosedReceiverRefusesAndWaitTimesOut) {
    auto [sender, receiver] = Mailbox<int>::make(10);
    std::optional<int> got;
    EXPECT_EQ(receiver.recv_for(1ms, got), Mailbox<int>::Received::timed_out);
    // Queued while the receiver is open, to see below what closing does to an item that is already
    // waiting.
    sender.send(1);
    receiver.close();
    EXPECT_EQ(sender.send(2), Mailbox<int>::Sent::closed);
    // After the close the waiting item is no longer handed out. The answer is a timeout and not a
    // disconnect, since the sender still lives.
    EXPECT_EQ(receiver.recv_for(1ms, got), Mailbox<int>::Received::timed_out);
}

TEST(CommandWords, Table) {
    struct Row {
        const char* line;
        bool any;
        const char* name;
        std::vector<std::string> args;
        // The line without its leading blanks and slashes and its trailing blanks. Unlike `name`
        // it keeps its case, and the blanks between words stay as typed.
        const char* rest;
    };
    const Row rows[] = {
        {"/Foo x", true, "foo", {"x"}, "Foo x"},
        {"//foo x", true, "foo", {"x"}, "foo x"},
        {" / ", false, "", {}, ""},
        {"", false, "", {}, ""},
        {"///", false, "", {}, ""},
        {"/ÉCHO x", true, "écho", {"x"}, "ÉCHO x"},
        // Capital I with dot above lower-cases to two characters.
        {"İSTANBUL", true, "i\xcc\x87stanbul", {}, "İSTANBUL"},
        // Ideographic space and a tab split; runs of them count once.
        {"/a\xe3\x80\x80 b\t\tc ", true, "a", {"b", "c"}, "a\xe3\x80\x80 b\t\tc"},
        {"  /go   far  ", true, "go", {"far"}, "go   far"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        auto words = command_words(row.line);
        // A line of nothing but blanks and slashes gives no words at all, rather than an empty
        // name.
        ASSERT_EQ(words.has_value(), row.any);
        if (!words) continue;
        EXPECT_EQ(words->name, row.name);
        EXPECT_EQ(words->args, row.args);
        EXPECT_EQ(words->line, row.rest);
    }
}

// The console splits less eagerly than command_words: a tab is no separator, so `stop\tchat` stays
// one word, and what follows the first word stays together, as in `a b`. Blanks around both parts
// are trimmed.
TEST(ConsoleWords, SplitAtTheFirstBlankOnly) {
    struct Row {
        const char* line;
        const char* word;
        const char* rest;
    };
    const Row rows[] = {
        {"start  chat ", "start", "chat"},
        {" resources", "resources", ""},
        {"stop\tchat", "stop\tchat", ""},
        {"start a b", "start", "a b"},
    };
    for (const Row& row : rows) {
        ConsoleWords words = console_words(row.line);
        EXPECT_EQ(words.word, row.word) << row.line;
        EXPECT_EQ(words.rest, row.rest) << row.line;
    }
}

TEST(RoundRobin, ABurningVisitEndsThePassAndTheNextStartsAfterIt) {
    using Steady = std::chrono::steady_clock;
    // A clock that moves only when the test moves it, so the result does not depend on how fast
    // the machine is.
    Steady::time_point now{};
    const Steady::time_point deadline = now + 2ms;
    std::vector<std::size_t> visits;
    std::uint64_t counter = 0;
    auto clock = [&] { return now; };
    // The first callback burns past the share.
    visit_round_robin(counter, 3, deadline, clock, [&](std::size_t i) {
        visits.push_back(i);
        now += 3ms;
    });
    // The callback moved the clock from 0 to 3 ms, past the deadline of 2 ms, so visits 1 and 2
    // are left for the next pass.
    EXPECT_EQ(visits, (std::vector<std::size_t>{0}));
    visits.clear();
    now = {};
    visit_round_robin(counter, 3, deadline, clock, [&](std::size_t i) { visits.push_back(i); });
    // The pass begins after the visit that burned the time. The clock now stands still, yet it
    // ends after three visits: an index comes up once in a pass even with time left.
    EXPECT_EQ(visits, (std::vector<std::size_t>{1, 2, 0}));
    // One resource fewer: the counter is taken modulo the new count.
    visits.clear();
    counter = 5;
    visit_round_robin(counter, 2, deadline, clock, [&](std::size_t i) { visits.push_back(i); });
    // 5 modulo 2 is 1, so the pass starts at index 1 and wraps round to 0.
    EXPECT_EQ(visits, (std::vector<std::size_t>{1, 0}));
}

// Adds nothing to the fixture; a class of its own gives these tests their suite name.
class Thread : public ThreadFixture {};

TEST_F(Thread, EmptyFolderSaysSoOnceAndStillAnswers) {
    ResourcesThread thread(setup());
    thread.start_up();
    // Counted before any console call, so the line comes from start_up alone.
    EXPECT_EQ(logged("resources: none in ").size(), 1u);
    EXPECT_EQ(thread.console("resources --json"), R"({"resources":[],"tavo_status":1})");
    EXPECT_EQ(thread.console("resources"), "0 resources in " + folder.string() + "\n");
    EXPECT_EQ(thread.console("refresh"), "0 resources: ");
}

TEST_F(Thread, AutostartOffIsPassedOverSilently) {
    write("a", "print('a up')");
    write("b", "print('b up')", "autostart = false\n");
    ResourcesThread thread(setup());
    thread.start_up();
    // The whole log is compared, which proves that passing over `b` leaves no line. The script's
    // own print comes before the started line because main.lua runs during the build.
    EXPECT_EQ(log.all(), (Lines{"[a] a up", "a 1 started: 1 server, 0 client scripts"}));
    // The memory figure is taken from the running host, since it is not a fixed number; whole
    // division gives KiB.
    EXPECT_EQ(thread.console("resources"), "2 resources in " + folder.string() + "\n  a 1: running, " +
                                               std::to_string(thread.running().at("a").host.used_memory() / 1024) +
                                               " KiB, generation 1 places 0/32 (host 0/256) pending 0 retiring 0 rejected 0\n"
                                               "  b: stopped (autostart off)");
}

TEST_F(Thread, BadNamesTouchNothing) {
    ResourcesThread thread(setup());
    const std::string names[] = {std::string(49, 'a'), "a b", "caf\xc3\xa9", "", "../x", "a.b"};
    for (const std::string& name : names) {
        EXPECT_EQ(thread.start(name), "`" + name + "` is no resource name (letters, digits, - and _)");
    }
    // The name is checked before anything is built, so the builder was not called once. The 48
    // letters below are the longest name that passes.
    EXPECT_EQ(builds, 0);
    write(std::string(48, 'z'), "");
    EXPECT_EQ(thread.start(std::string(48, 'z')), std::string(48, 'z') + " 1 started: 1 server, 0 client scripts");
}

TEST_F(Thread, ReplyWithAnEmptyVersionKeepsBothBlanks) {
    write("a", "");
    looks["a"].version = "";
    ResourcesThread thread(setup());
    // The reply puts a blank before and after the version, so an empty version leaves two in a
    // row.
    EXPECT_EQ(thread.start("a"), "a  started: 1 server, 0 client scripts");
    EXPECT_EQ(thread.console("restart a"), "a  restarted: 1 server, 0 client scripts");
}

TEST_F(Thread, LifecycleEventsInOrder) {
    write("a", R"(
        on("resource_started", function(name) print("started " .. name) end)
        on("resource_stopping", function() print("stopping") error("ignored") end)
        register_command("hello", function() end)
    )");
    ResourcesThread thread(setup());
    thread.start("a");
    ASSERT_EQ(thread.commands().size(), 1u);
    EXPECT_EQ(thread.commands()[0].resource, "a");
    // Unlike the console's `start a`, this call does not refuse a running resource: it replaces
    // it. That is why the printed lines show a stop between the two starts.
    thread.start("a");
    EXPECT_EQ(thread.stop("a"), "a stopped");
    // The second stop finds nothing running and prints nothing, so there are just two `stopping`
    // lines below.
    EXPECT_EQ(thread.stop("a"), "a is not running");
    EXPECT_EQ(printed("a"), (Lines{"[a] started a", "[a] stopping", "[a] started a", "[a] stopping"}));
    EXPECT_TRUE(thread.commands().empty());
}

class Lifecycle : public ThreadFixture {};

TEST_F(Lifecycle, RestartAndStopTellThePlayersWhatChanged) {
    struct Row {
        const char* what;
        std::string before;  // client script before and after the restart; empty: none
        std::string after;
        bool fails;
        std::vector<std::string> tags;  // what the player got from the restart
    };
    // Players hear of a restart only when what they were offered differs: a changed script is
    // announced again, a dropped one is stopped, and the same text sends nothing. A failed restart
    // sends nothing either.
    const Row rows[] = {
        {"client part dropped", "c1", "", false, {"stopped"}},
        {"client part kept", "c1", "c1", false, {}},
        {"client part changed", "c1", "c2", false, {"started"}},
        {"failed restart", "c1", "c2", true, {}},
        {"no client part before or after", "", "", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        looks.clear();
        auto game = add_player(1, 0);
        write("a", "");
        looks["a"].client = row.before;
        ResourcesThread thread(setup());
        thread.start("a");
        // Takes out what the start sent, so the next look at the queue shows the restart's
        // messages alone.
        queued(game);
        looks["a"].client = row.after;
        looks["a"].version = "2";
        if (row.fails) looks["a"].fails = "main.lua: broken";
        std::string reply = thread.console("restart a");
        EXPECT_EQ(tags(queued(game)), row.tags);
        if (row.fails) {
            EXPECT_EQ(reply, "a not started: main.lua: broken");
            // A failed build leaves the old resource running, so its version is still 1.
            EXPECT_EQ(thread.running().at("a").manifest.version, "1");
        } else {
            EXPECT_EQ(reply, "a 2 restarted: 1 server, " + std::to_string(row.after.empty() ? 0 : 1) + " client scripts");
        }
        // The stop takes away whatever bundle stands.
        EXPECT_EQ(thread.stop("a"), "a stopped");
        // After a failed restart the old bundle still stands; otherwise the new one counts. The
        // stop is announced only if there is a bundle to take away.
        bool offered = row.fails ? !row.before.empty() : !row.after.empty();
        EXPECT_EQ(tags(queued(game)), offered ? std::vector<std::string>{"stopped"} : std::vector<std::string>{});
        // The player list outlives the row's thread, so it is emptied before the next row adds
        // player 1 again.
        locked([](norv_net::server::ServerState& s) { s.players.clear(); });
    }
}

TEST_F(Lifecycle, StopVoiceClearsThePolicyRestartDoesNot) {
    add_player(1, 0);
    write("voice", "");
    ResourcesThread thread(setup());
    thread.start("voice");
    // Setting a player's voice mode works only while a policy stands, so the call serves as a
    // probe for it.
    auto policy_set = [&] { return norv_net::server::set_voice_mode(handle, 1, 1).has_value(); };
    norv_net::server::set_voice_policy(handle, norv_net::server::VoicePolicy{2, 8, 25});
    ASSERT_TRUE(policy_set());
    thread.console("restart voice");
    // The script is empty and cannot have set the policy again, so the restart really left it in
    // place.
    EXPECT_TRUE(policy_set());
    thread.console("stop voice");
    EXPECT_FALSE(policy_set());
}

TEST_F(Lifecycle, ScanTable) {
    write("zeta", "");
    write("alpha", "", "autostart = false\n");
    // This is not valid TOML. The folder is listed all the same, with autostart on.
    write("bad-toml", "", "autostart = = 1\n");
    write(std::string(49, 'x'), "");
    write("dotted.name", "");
    write(".hidden", "");
    std::filesystem::create_directories(folder / "no_manifest");
    ::write_text(folder / "plain_file", "");
    std::filesystem::create_directories(folder / "fx");
    ::write_text(folder / "fx" / "fxmanifest.lua", "");
    std::filesystem::create_directories(folder / "old_fx");
    ::write_text(folder / "old_fx" / "__resource.lua", "");
    // A native resource beside a FiveM manifest: its own autostart holds.
    write("both", "", "autostart = false\n");
    ::write_text(folder / "both" / "fxmanifest.lua", "");
    // The result is sorted by name. A folder counts only with a valid resource name and a
    // manifest, so the 49 letters, the dotted and hidden names, the folder without a manifest and
    // the plain file are left out.
    EXPECT_EQ(scan(folder), (std::vector<ResourceEntry>{{"alpha", false},
                                                        {"bad-toml", true},
                                                        {"both", false},
                                                        {"fx", true},
                                                        {"old_fx", true},
                                                        {"zeta", true}}));
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(scan(folder / "missing").empty());
}

TEST_F(Lifecycle, DeletedFolderIsInNeitherListing) {
    write("a", "");
    write("b", "");
    ResourcesThread thread(setup());
    thread.start_up();
    // `a` was started before its folder went, and still neither listing names it.
    std::filesystem::remove_all(folder / "a");
    EXPECT_EQ(thread.console("refresh"), "1 resources: b");
    std::string json = thread.console("resources --json");
    EXPECT_EQ(json, R"({"resources":[{"kib":)" +
                        std::to_string(thread.running().at("b").host.used_memory() / 1024) +
                        R"(,"name":"b","running":true,"version":"1"}],"tavo_status":1})");
    std::string text = thread.console("resources");
    // Resource rows are indented by two blanks, so this looks for a row of `a` and not for the
    // letter elsewhere in the text.
    EXPECT_EQ(text.find("  a "), std::string::npos);
    EXPECT_EQ(text.rfind("1 resources in ", 0), 0u);
}

class Console : public ThreadFixture {};

TEST_F(Console, WordsAndReplies) {
    write("a", R"(
        register_command("start", function(src, args, line) print("script start " .. src .. " " .. #args .. " " .. line) end)
        register_command("ping", function(src, args) print("pong " .. args[1]) end)
    )", "description = 'x'\n");
    looks["a"].description = "the a";
    ResourcesThread thread(setup());
    thread.start_up();
    struct Row {
        const char* line;
        std::string reply;
    };
    // Console words are matched with their case and come first: `start a` never reaches the
    // script. A bare `start` names no resource and goes to the script's command, as does any other
    // word. There the name is lower-cased, so `/PING` runs while `Stop a` ends as an unknown
    // `/stop`.
    const Row rows[] = {
        {"start a", "a is running (restart a loads it again)"},
        {"start", ""},
        {"Stop a", "unknown command /stop"},
        {"RESOURCES", "unknown command /resources"},
        {"ping me", ""},
        {"/PING you", ""},
        {"nothing here", "unknown command /nothing"},
        {"stop nope", "nope is not running"},
        {"start a b", "`a b` is no resource name (letters, digits, - and _)"},
        {"   ", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(thread.console(row.line), row.reply) << row.line;
    // The console is source 0. The bare `start` carries no arguments, hence the second 0.
    EXPECT_EQ(printed("a"), (Lines{"[a] script start 0 0 start", "[a] pong me", "[a] pong you"}));
    EXPECT_EQ(thread.console("resources").substr(thread.console("resources").find('\n') + 1).rfind("  a 1: running, ", 0),
              0u);
}

TEST_F(Console, ExecuteRestartsAResource) {
    write("a", R"(register_command("go", function() execute("restart b") end))");
    write("b", R"(on("resource_started", function() print("b up") end))");
    ResourcesThread thread(setup());
    thread.start_up();
    thread.console("go");
    // The command ran inside the console call; the flush comes before the checks so that the
    // restart it asked for has been carried out.
    thread.flush_outgoing();
    EXPECT_EQ(logged("[a] execute: "), (Lines{"[a] execute: restart b"}));
    EXPECT_EQ(logged("b 1 restarted"), (Lines{"b 1 restarted: 1 server, 0 client scripts"}));
    // One line from the start and one from the restart.
    EXPECT_EQ(printed("b").size(), 2u);
}

TEST_F(Console, TwoResourcesPingPongingAreServedEightRoundsAFlush) {
    write("a", R"(
        count = 0
        on("ping", function() count = count + 1 print("ping " .. count) emit("pong") end)
        register_command("serve", function() emit("ping") end)
    )");
    write("b", R"(on("pong", function() emit("ping") end))");
    ResourcesThread thread(setup());
    thread.start_up();
    thread.console("serve");
    thread.flush_outgoing();
    // Ping and pong take turns, so eight rounds hold four of each and the count stops at 4. The
    // rest waits for the next flush, which takes it to 8. Without such a bound two resources like
    // these would never let a flush end.
    EXPECT_EQ(printed("a").back(), "[a] ping 4");
    thread.flush_outgoing();
    EXPECT_EQ(printed("a").back(), "[a] ping 8");
}

class Running : public ThreadFixture {
protected:
    // The thread writes to the fixture's log and reads its `looks`, so it has to be gone before
    // those members are destroyed. A test that already waited may do so again: the second wait
    // returns at once.
    void TearDown() override { wait_for_the_thread_to_end(); }
};

TEST_F(Running, TheStopTellsTheResourcesAndThenTheThreadIsGone) {
    write("a", R"(on("resource_stopping", function() emit("bye") end))");
    write("b", R"(on("bye", function() print("bye heard") end))");
    ResourcesSender sender = start_thread(setup());
    // The first request is answered only after the start-up, so `a` is already running.
    EXPECT_EQ(request(sender, "start a"), "a is running (restart a loads it again)");
    // True needs the databases to confirm their closing; the fixture's default setup does that at
    // once.
    EXPECT_TRUE(stop_all(sender, 10s));
    // With the thread gone, a request gets a fixed text instead of hanging, and a second stop
    // reports false.
    EXPECT_EQ(request(sender, "resources"), "the resources' thread is gone");
    EXPECT_FALSE(stop_all(sender, 10s));
    wait_for_the_thread_to_end();
    // `a` emits the event from its stopping handler, so this proves that events raised during the
    // stop are still delivered.
    EXPECT_EQ(printed("b"), (Lines{"[b] bye heard"}));
}

TEST_F(Running, AStopTheDatabasesDoNotConfirmIsFalse) {
    struct Row {
        const char* what;
        bool answered_late;  // else dropped unanswered
    };
    const Row rows[] = {{"dropped unanswered", false}, {"not within the limit", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Holds the promise beyond the callback in the late row, so it stays open and the stop
        // runs into its 50 ms limit. In the other row the promise is destroyed unset when the
        // callback returns, which breaks it.
        auto kept = std::make_shared<std::optional<std::promise<void>>>();
        ThreadSetup s = setup();
        s.close_database = [kept, late = row.answered_late](std::promise<void> done) {
            if (late) kept->emplace(std::move(done));
        };
        ResourcesSender sender = start_thread(std::move(s));
        EXPECT_FALSE(stop_all(sender, 50ms));
    }
}

TEST_F(Running, ASlowStartAnswersNoAnswerWhileTheBuildGoesOn) {
    write("slow", "local t = now() while now() - t < 0.45 do end", "autostart = false\n");
    looks["slow"].limits = script::kScriptLimits;
    // Five runs of 0.45 seconds make a build of about 2.25 seconds, longer than a request waits.
    // Each run is a chunk of its own, so no single one lasts that long.
    looks["slow"].runs = 5;
    looks["slow"].version = "9";
    ResourcesSender sender = start_thread(setup());
    EXPECT_EQ(request(sender, "ensure slow"), "(no answer)");
    std::string listing = request(sender, "resources");
    // Giving up on the answer does not cancel the build. The listing was asked for afterwards and
    // shows version 9 running.
    EXPECT_NE(listing.find("  slow 9: running"), std::string::npos) << listing;
    EXPECT_TRUE(stop_all(sender, 10s));
}

TEST_F(Running, PingPongKeepsTheConsoleAnswered) {
    write("a", R"(
        on("ping", function() emit("pong") end)
        register_command("serve", function() emit("ping") end)
    )");
    write("b", R"(on("pong", function() emit("ping") end))");
    ResourcesSender sender = start_thread(setup());
    // From here on the two resources answer each other without end; the refresh and the stop below
    // must get their turn in between.
    EXPECT_EQ(request(sender, "serve"), "");
    EXPECT_EQ(request(sender, "refresh"), "2 resources: a, b");
    EXPECT_TRUE(stop_all(sender, 10s));
}

class Commands : public ThreadFixture {
protected:
    void SetUp() override {
        write("a", R"(
            register_command("foo", function(src, args, line) print("foo " .. src .. " [" .. table.concat(args, ",") .. "] " .. line) end)
            register_command("écho", function(src, args) print("echo " .. args[1]) end)
            register_command("admin", function(src) print("admin by " .. src) end, {restricted = true})
            register_command("boom", function() error("kaput") end)
        )");
        // Registers a name that `a` already has, to show which of the two runs.
        write("b", R"(register_command("foo", function() print("b's foo") end))");
    }
};

TEST_F(Commands, PlayerLinesTable) {
    auto game = add_player(3, 0);
    // Read under the state's lock. A command carries the connection's id, and it must match for
    // the line to be taken.
    std::uint64_t connection = locked([](norv_net::server::ServerState& s) { return s.players.at(3).connection_id; });
    ResourcesThread thread(setup());
    thread.start_up();
    struct Row {
        const char* line;
        Lines printed;
        std::vector<std::string> notices;
    };
    // A script error goes to the log in full, while the player is told only that the command
    // failed. Lines without a word are passed over without a notice.
    const Row rows[] = {
        {"/Foo x", {"[a] foo 3 [x] Foo x"}, {}},
        {"//foo x", {"[a] foo 3 [x] foo x"}, {}},
        {" / ", {}, {}},
        {"", {}, {}},
        {"/ÉCHO x", {"[a] echo x"}, {}},
        {"/admin", {}, {"/admin: only an admin may"}},
        {"/boom", {"[a] error in /boom: a/main.lua:5: kaput"}, {"/boom failed"}},
        {"/nope", {}, {"unknown command /nope"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // The log grows from row to row, so the lines already there are counted and skipped below.
        std::size_t before = printed("a").size();
        thread.handle({ResourcesMsg::Command{3, connection, row.line, std::chrono::steady_clock::now()}});
        Lines now = printed("a");
        EXPECT_EQ(Lines(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()), row.printed);
        std::vector<std::string> notices;
        for (ServerMsg& msg : queued(game))
            if (auto* notice = std::get_if<ServerMsg::Notice>(&msg.value)) notices.push_back(notice->text);
        EXPECT_EQ(notices, row.notices);
    }
    // Both resources have a `foo`, and only the one in `a` ran.
    EXPECT_TRUE(printed("b").empty());
    // No caller may stay set after a command, not even after one that raised an error.
    EXPECT_FALSE(thread.caller());
}

TEST_F(Commands, RestrictedRunsForAnAdminAndTheConsole) {
    add_player(3, 0);
    std::uint64_t connection = locked([](norv_net::server::ServerState& s) { return s.players.at(3).connection_id; });
    ResourcesThread thread(setup());
    thread.start_up();
    EXPECT_EQ(thread.console("admin"), "");
    // Added after the start-up and still honoured, so the admin set is consulted when the command
    // comes in. The entry is the player's key, not the number.
    admins->entries.insert(key_of(3));
    thread.handle({ResourcesMsg::Command{3, connection, "/admin", std::chrono::steady_clock::now()}});
    EXPECT_EQ(logged("admin by"), (Lines{"[a] admin by 0", "[a] admin by 3"}));
}

TEST_F(Commands, ALineFromAnotherConnectionIsDropped) {
    auto game = add_player(3, 0);
    std::uint64_t connection = locked([](norv_net::server::ServerState& s) { return s.players.at(3).connection_id; });
    ResourcesThread thread(setup());
    thread.start_up();
    // The number is right but the connection is not, as when a player has left and the number went
    // to someone else. An unknown command would otherwise bring a notice, so the empty queue shows
    // that the line was dropped first.
    thread.handle({ResourcesMsg::Command{3, connection + 1, "/nope", std::chrono::steady_clock::now()}});
    // No player 4 exists, so a valid command is dropped as well.
    thread.handle({ResourcesMsg::Command{4, connection, "/foo", std::chrono::steady_clock::now()}});
    EXPECT_TRUE(queued(game).empty());
    EXPECT_TRUE(printed("a").empty());
}

class Players : public ThreadFixture {};

TEST_F(Players, EventsReachTheScriptsAsPlayerValues) {
    write("a", R"(
        local function show(p) return p.id .. " " .. p.name .. " " .. p.key .. " zone " .. p.zone .. " " .. tostring(p.fluxer) end
        for _, e in ipairs({"player_joined", "player_left", "player_respawned", "player_died"}) do
            on(e, function(p, death)
                print(e .. " " .. show(p) .. (death and (" weapon " .. death.weapon .. " killer " .. tostring(death.killer)) or ""))
            end)
        end
        net.on("hi", function(src, x) print("hi from " .. src .. " " .. x) end)
    )");
    // The zone 7 printed below comes from this player in the server's state; the PlayerInfo in the
    // messages is built without one.
    add_player(2, 7);
    ResourcesThread thread(setup());
    thread.start_up();
    const norv_net::proto::PlayerInfo p{2, "p2", key_of(2), std::string("shown")};
    thread.handle({ResourcesMsg::PlayerJoined{p}});
    // Without a killer the script sees nil; the next message names killer 9.
    thread.handle({ResourcesMsg::PlayerDied{p, std::nullopt, 5}});
    thread.handle({ResourcesMsg::PlayerDied{p, 9u, 5}});
    thread.handle({ResourcesMsg::Event{2, "hi", {JsonValue("there")}}});
    // An event without a listener is dropped, with one line in the log that names the sender and
    // the event.
    thread.handle({ResourcesMsg::Event{2, "nobody", {}}});
    const std::string value = "2 p2 " + key_of(2) + " zone 7 nil";
    EXPECT_EQ(printed("a"), (Lines{"[a] player_joined " + value, "[a] player_died " + value + " weapon 5 killer nil",
                                   "[a] player_died " + value + " weapon 5 killer 9", "[a] hi from 2 there"}));
    EXPECT_EQ(logged("which no resource listens for"),
              (Lines{"#2 sent event `nobody`, which no resource listens for: dropped"}));
}

TEST_F(Players, ImpactAsksEveryListenerAndOneCancelLineEach) {
    // Returning false cancels the impact, but `b` is still asked afterwards.
    write("a", R"(on("impact", function(src, hit) print("a asked") return false end))");
    write("b", R"(on("impact", function(src, hit) print("b asked " .. hit.target.player) end))");
    write("c", "");
    ResourcesThread thread(setup());
    thread.start_up();
    norv_net::proto::Impact hit;
    hit.target.value = norv_net::proto::ImpactTarget::Player{4};
    auto verdict = norv_net::server::make_verdict();
    // The sending half moves into the message, so the verdict can be given while the test keeps
    // the receiving half.
    thread.handle({ResourcesMsg::Impact{1, hit, std::move(verdict.sender)}});
    EXPECT_EQ(logged("cancelled"), (Lines{"[a] cancelled #1's impact on player #4"}));
    EXPECT_EQ(printed("b"), (Lines{"[b] b asked 4"}));
    asio::io_context io;
    // Starts as something other than the expected value, so `Cancel` can only have come from the
    // wait.
    norv_net::server::Verdict got = norv_net::server::Verdict::TimedOut;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        got = co_await verdict.receiver.wait(clock, clock.now() + 1s);
    }, asio::detached);
    // Waiting for a verdict is a coroutine and needs a running context; run() returns once it has
    // finished, so `got` is set by then.
    io.run();
    EXPECT_EQ(got, norv_net::server::Verdict::Cancel);
}

}  // namespace
}  // namespace tavo::resources
