// The real program brought up on 127.0.0.1 in a temporary folder, then stopped by a signal. Each test takes
// ports of its own (port 0, or a run of free ports it holds), so tests running at the same time never meet.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>

#include "check/report.hpp"
#include "loopback.hpp"
#include "run/port_run.hpp"
#include "proto/datagram.hpp"
#include "quic_loop.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "test_game.hpp"
#include "weather/hash.hpp"

namespace tavo::main {
namespace {

namespace fs = std::filesystem;
using norv_net::test_support::TestGame;

// What a start in an empty folder says first. A test that writes server.toml can't expect these
// lines as they stand. HH:MM:SS is the time of day as stable() leaves it.
const std::string kFirstLines =
    "HH:MM:SS no server.toml here: the defaults and flags (`tavo-server init` writes one)\n"
    "HH:MM:SS no resources folder `resources`: no chat or anything else (`tavo-server init` writes the default ones)\n";
const std::string kBuildsLine = "HH:MM:SS builds: min_build=192 old_builds=warn\n";
// With no weather set the cycle runs, and its first weather is drawn from sunny, clear and clouds.
const std::string kWorldLine =
    "HH:MM:SS world: 12:00 (2000 ms a minute), weather FIRST, ambient on, traffic 0.6, people 1\n";
const std::string kStopping = "HH:MM:SS stopping; 0 players were in\n";

// KEY stands where the certificate's fingerprint was, which differs from folder to folder; the
// port stays in the text, so each test has to know or read it.
std::string listening(std::uint16_t port) {
    return "HH:MM:SS tavo-server on 127.0.0.1:" + std::to_string(port) + " (UDP/QUIC); certificate sha256 KEY\n";
}

// Port 0 lets the system choose a free port, which served_port then reads from the output.
std::vector<std::string> bind_to(std::uint16_t port) { return {"--bind", "127.0.0.1:" + std::to_string(port)}; }

// Log lines made stable, the cycle's first weather too.
std::string stable_run(std::string text) {
    // The log shows a weather as its hash in eight hex digits, padded with zeros, so the buffer
    // needs nine bytes with the ending null. Only the three names the cycle may start with are
    // replaced: any other first weather stays in the text and fails the comparison.
    text = stable(std::move(text));
    for (const char* name : {"sunny", "clear", "clouds"}) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", weather::hash_of(name));
        text = std::regex_replace(text, std::regex(std::string("weather ") + hex + ","), "weather FIRST,");
    }
    return text;
}

// Joins the running server as Ann from a game on loopback and plays `play` with
// the game and the server's answer to the proof; plays nothing when the game
// could not connect or heard nothing.
void play_joined(ServerProgram& server,
                 const std::function<asio::awaitable<void>(TestGame&, const norv_net::proto::ServerMsg&)>& play) {
    // The port is read from what the server has printed so far, so callers wait for "world: "
    // before they come here.
    const std::uint16_t port = served_port(server.output());
    asio::io_context io;
    norv_net::test_support::LoopEndpoint games(io, std::nullopt);
    // This blocks until the coroutine is done, so what it and `play` capture by reference stays
    // alive. The game belongs to the coroutine's frame and is gone once `play` ends: nothing may
    // keep the reference.
    norv_net::test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        norv_net::UdpAddress address(asio::ip::make_address("127.0.0.1"), port);
        auto made = co_await TestGame::connect(games.endpoint(), address);
        if (!made) co_return;
        auto joined = co_await made->join(made->hello("Ann"));
        // Two things are checked, the result and the optional inside it, before the answer is
        // handed on. Giving up is silent, so callers keep a flag or an empty optional that only
        // `play` fills, and check it afterwards.
        if (!joined || !*joined) co_return;
        co_await play(*made, **joined);
    }());
}

// The first message of kind T among the game's next 20, unless the server stays
// silent for 5 s.
template <class T>
asio::awaitable<std::optional<T>> first_of(TestGame& game) {
    using namespace asio::experimental::awaitable_operators;
    // Messages of other kinds are taken from the game and dropped, so a later call does not see
    // them. The 5 s start anew with each message: a server that keeps talking about other things
    // can hold this for up to 20 waits.
    for (int i = 0; i < 20; ++i) {
        auto message = game.next();
        auto silence = norv_net::test_support::sleep_for(std::chrono::seconds(5));
        auto race = std::move(message) || std::move(silence);
        auto next = co_await std::move(race);
        // Index 0 means the message won the race; the other index is the timer. The side that
        // loses is cancelled.
        if (next.index() != 0) break;
        auto& item = std::get<0>(next);
        // A failed read and an ended stream both end the search with nullopt, just as silence
        // does, so the caller can't tell them apart.
        if (!item || !*item) break;
        if (const auto* found = std::get_if<T>(&(*item)->value)) co_return *found;
    }
    co_return std::nullopt;
}

TEST(RunServer, StartLinesThenEachStopSignalRunsTheStopOnce) {
    // A new folder and a new server for each signal, so that the start lines, those of an empty
    // folder, are the same in all three rounds.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        ServerProgram server(bind_to(0), dir.path());
        ASSERT_TRUE(server.wait_for("world: "));
        // Standard input is at its end already: the server keeps running.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(server.running());
        server.signal(signal);
        Ran ran = server.finish();
        EXPECT_EQ(ran.status, 0);
        std::uint16_t port = served_port(ran.out);
        EXPECT_NE(port, 0);
        // Port 0: no line about a port in use, whatever port the system gave.
        EXPECT_EQ(stable_run(ran.out), kFirstLines + listening(port) + kBuildsLine + kWorldLine + kStopping);
        // Which of the two words appears is left open. regex_match needs the whole of standard
        // error to fit, and the dot does not match a line break, so one line is allowed and no
        // more.
        EXPECT_TRUE(std::regex_match(ran.err, std::regex("Tavo: (tuned|plain) UDP.*\n"))) << ran.err;
    }
}

// The real program started with standard descriptor `closed` closed, as a service manager or a container may
// start it, and the other two on /dev/null and a pipe; once it is up (its line on whichever output is open),
// one `signal`. The status it ends with, or -1 when it has not ended 10 s later.
int stopped_with_one_closed(int closed, int signal, const fs::path& folder) {
    int out[2];
    // Both ends are close-on-exec, so the server does not inherit them as they are; the copies
    // dup2 makes on 1 and 2 do not carry the flag and stay open. -2 tells a failed setup from -1.
    if (::pipe2(out, O_CLOEXEC) != 0) return -2;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::open("/dev/null", O_RDONLY), 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(closed);
        // The descriptor is closed after the three are set up, since an open or dup2 that came
        // later could fill its number again. _exit leaves the child without running the test
        // program's own exit handlers.
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        ::alarm(20);
        ::setenv("TAVO_PLAIN_UDP", "1", 1);
        // The alarm outlasts the exec and ends a server that is still there after 20 s, even if
        // the test is gone by then. TAVO_PLAIN_UDP is set because the parent waits for "plain UDP"
        // on standard error.
        exec_program(bind_to(0));
    }
    ::close(out[1]);
    // Standard error's socket line comes once the stop signals are heard.
    std::string seen;
    // With standard error closed only standard output can tell that the server is up. In the other
    // two cases standard error is open and its line is the later sign, so that is the one to wait
    // for.
    const std::string_view up = closed == 2 ? "world: " : "plain UDP";
    while (seen.find(up) == std::string::npos) {
        pollfd fd{out[0], POLLIN, 0};
        char buffer[4096];
        // Each wait lasts at most 20 s. A timeout is turned into 0, the same as the end of the
        // pipe, which comes when the server has died, as the parent has closed its own writing
        // end. Either way the signal is still sent, and the status tells the rest.
        ssize_t n = ::poll(&fd, 1, 20000) > 0 ? ::read(out[0], buffer, sizeof buffer) : 0;
        if (n <= 0) break;
        // The text is gathered and searched as a whole, so a marker split over two reads is still
        // found.
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(pid, signal);
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int wstatus = 0; std::chrono::steady_clock::now() < deadline;) {
        // WNOHANG returns at once when the server is still running, which lets the loop keep its
        // own deadline. A server that ended by a signal instead of an exit gives -1 too, so only
        // an orderly stop can yield 0.
        if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
            status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A server that outlived the deadline is killed and then waited for, so that no process is
    // left behind for the tests that follow.
    if (status == -1 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    return status;
}

TEST(RunServer, WithAStandardDescriptorClosedOneSignalStopsIt) {
    // Each of the three descriptors is closed in turn and tried with both signals, six starts in
    // all, each in a folder of its own.
    for (int closed : {0, 1, 2}) {
        for (int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed, " + strsignal(signal));
            TempDir dir;
            EXPECT_EQ(stopped_with_one_closed(closed, signal, dir.path()), 0);
        }
    }
}

TEST(RunServer, TheRouterFilterOfTavoIntroducerIsToldAtStart) {
    const std::string line = "TAVO_INTRODUCER is set: only games this server has knocked toward can reach it\n";
    // The line depends on the variable being set, not on its value: an empty one brings it too. It
    // comes before the listening line.
    for (const char* value : {"TAVO_INTRODUCER=", "TAVO_INTRODUCER=127.0.0.1:9"}) {
        SCOPED_TRACE(value);
        TempDir dir;
        Ran ran = run_program(bind_to(0), dir.path(), {value});
        EXPECT_EQ(ran.status, 0);
        std::uint16_t port = served_port(ran.out);
        EXPECT_EQ(stable_run(ran.out),
                  kFirstLines + "HH:MM:SS " + line + listening(port) + kBuildsLine + kWorldLine + kStopping);
    }
    TempDir dir;
    // The same empty variable that brought the line above must not bring it once --introduce is
    // given.
    Ran introducing = run_program({"--bind", "127.0.0.1:0", "--introduce"}, dir.path(), {"TAVO_INTRODUCER="});
    EXPECT_EQ(stable(introducing.out).find(line), std::string::npos) << "an introducer filters nothing";
}

TEST(RunServer, ATakenPortMovesUpOne) {
    PortRun ports(2);
    ASSERT_TRUE(ports.found());
    // Port 0 of the run stays bound by the test and port 1 is let go just before the server
    // starts. With a run at 40000, the server is asked for 40000, finds it taken and settles on
    // 40001.
    ports.release(1);
    TempDir dir;
    ServerProgram server(bind_to(ports.port(0)), dir.path());
    ASSERT_TRUE(server.wait_for("world: "));
    server.signal(SIGINT);
    Ran ran = server.finish();
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(stable_run(ran.out), kFirstLines + "HH:MM:SS UDP port " + std::to_string(ports.port(0)) +
                                       " is in use on this PC: using " + std::to_string(ports.port(1)) + " instead\n" +
                                       listening(ports.port(1)) + kBuildsLine + kWorldLine + kStopping);
}

TEST(RunServer, NoFreePortEndsStartUpWithStatusOne) {
    // `taken` is how many ports stay held from the requested one upward. Ten covers the requested
    // port and the nine after it, which are all the server tries; with --public given it tries the
    // requested one alone, so one is enough.
    struct Case {
        const char* name;
        int taken;
        std::vector<std::string> more;
    } cases[] = {
        {"the requested port and the nine above it taken", 10, {}},
        {"a public address set: no retry", 1, {"--public", "203.0.113.9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One port more than are to be taken. For ten, ports 0 to 9 of the run stay held and port
        // 10 is let go: a server that tried one step too far would start there and fail the test.
        PortRun ports(c.taken + 1);
        ASSERT_TRUE(ports.found());
        ports.release(c.taken);  // free, yet never tried
        TempDir dir;
        auto args = bind_to(ports.port(0));
        args.insert(args.end(), c.more.begin(), c.more.end());
        Ran ran = run_program(args, dir.path());
        EXPECT_EQ(ran.status, 1);
        // Only the lines that come before the socket are there: no listening line and no word of
        // moving to another port, even in the case that tried ten.
        EXPECT_EQ(stable(ran.out), kFirstLines);
        // The error names the port that was asked for, not the last one tried.
        EXPECT_EQ(ran.err, "could not start: Address already in use (os error 98) (is UDP port " +
                               std::to_string(ports.port(0)) + " in use?)\n");
    }
}

TEST(RunServer, UnreadableBansAndInvitationsWarnOnEveryAttemptAndAreLeftAsTheyWere) {
    // The first text breaks off in the middle of its JSON and the second is no true or false, so
    // neither file can be read.
    const std::string bans = "{\"last\": 1, \"rows\": [ broken";
    const std::string enabled = "maybe\n";
    PortRun ports(2);
    ASSERT_TRUE(ports.found());
    // The first port stays taken, so start-up has to be tried twice, and each attempt reads the
    // files again.
    ports.release(1);
    TempDir dir;
    write_text(dir.path() / "bans.json", bans);
    write_text(dir.path() / "whitelist-enabled.json", enabled);
    ServerProgram server(bind_to(ports.port(0)), dir.path());
    ASSERT_TRUE(server.wait_for("world: "));
    server.signal(SIGINT);
    Ran ran = server.finish();
    EXPECT_EQ(ran.status, 0);
    const std::string warnings =
        "HH:MM:SS WARNING: Cannot read invitations or their setting. Only admins can join. Repair and restart.\n"
        "HH:MM:SS WARNING: Cannot read the ban list. Saved bans are not enforced. Changes last only until restart.\n";
    // The warnings stand twice before the line about the port: the first attempt warns and then
    // finds its port taken, the second warns again and gets the next one.
    EXPECT_EQ(stable_run(ran.out), kFirstLines + warnings + warnings + "HH:MM:SS UDP port " +
                                       std::to_string(ports.port(0)) + " is in use on this PC: using " +
                                       std::to_string(ports.port(1)) + " instead\n" + listening(ports.port(1)) +
                                       kBuildsLine + kWorldLine + kStopping);
    // The files must be the same to the byte, so that their owner can still repair them, and no
    // new invitation list may appear beside them.
    EXPECT_EQ(read_text(dir.path() / "bans.json"), bans);
    EXPECT_EQ(read_text(dir.path() / "whitelist-enabled.json"), enabled);
    EXPECT_FALSE(fs::exists(dir.path() / "whitelist.json"));
}

TEST(RunServer, AnInvitationListThatCantBeReadWithInvitationsOff) {
    TempDir dir;
    write_text(dir.path() / "whitelist.json", "[");
    // Here the setting can be read and says off, unlike in the test before, so the broken list
    // brings only a warning that the whitelist is off, not a server for admins alone.
    write_text(dir.path() / "whitelist-enabled.json", "false");
    ServerProgram server(bind_to(0), dir.path());
    ASSERT_TRUE(server.wait_for("world: "));
    server.signal(SIGINT);
    Ran ran = server.finish();
    EXPECT_NE(stable(ran.out).find("HH:MM:SS WARNING: Invitations unreadable. Whitelist off. Repair and restart.\n"),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(read_text(dir.path() / "whitelist.json"), "[");
}

// Looks at the running server from outside, through /proc: each descriptor whose link begins with
// "socket:" must carry O_CLOEXEC, or a program the server starts would inherit it.
TEST(RunServer, EverySocketIsCloseOnExec) {
    TempDir dir;
    ServerProgram server(bind_to(0), dir.path());
    ASSERT_TRUE(server.wait_for("world: "));
    int sockets = 0;
    const fs::path fds = "/proc/" + std::to_string(server.pid()) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds)) {
        // A descriptor may be closed between the listing and this read, and then the link is gone.
        // Such an entry is passed over instead of throwing.
        std::error_code ec;
        auto target = fs::read_symlink(entry.path(), ec);
        if (ec || !target.string().starts_with("socket:")) continue;
        ++sockets;
        std::ifstream info("/proc/" + std::to_string(server.pid()) + "/fdinfo/" + entry.path().filename().string());
        std::string word, flags;
        // fdinfo is a list of names and values; this reads word by word up to "flags:", whose
        // value comes next. The kernel writes it in octal, hence the base 8 below.
        while (info >> word && word != "flags:") {
        }
        info >> flags;
        EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << "socket " << entry.path().filename() << " " << flags;
    }
    // Without this the test would pass on a server in which no socket was found at all.
    EXPECT_GE(sockets, 1);
    server.signal(SIGINT);
    EXPECT_EQ(server.finish().status, 0);
}

TEST(RunServer, AJoinedGameIsToldTheServerStopped) {
    TempDir dir;
    ServerProgram server(bind_to(0), dir.path());
    ASSERT_TRUE(server.wait_for("world: "));
    std::optional<norv_net::quic::CloseInfo> seen;
    bool welcomed = false;
    // The signal goes out while the game is still joined, and the wait for closed() keeps the game
    // alive until the server's own close has arrived. If the join fails, `seen` stays empty and
    // the comparison below fails.
    play_joined(server, [&](TestGame& game, const norv_net::proto::ServerMsg& answer) -> asio::awaitable<void> {
        welcomed = std::holds_alternative<norv_net::proto::ServerMsg::Welcome>(answer.value);
        server.signal(SIGINT);
        seen = co_await game.connection().closed();
    });
    Ran ran = server.finish();
    EXPECT_TRUE(welcomed);
    EXPECT_EQ(seen,
              (norv_net::quic::CloseInfo{norv_net::quic::CloseInfo::Kind::Application, 4, "the server stopped", true}));
    EXPECT_EQ(ran.status, 0);
    std::string out = stable(ran.out);
    auto stopping = out.find("stopping; ");
    EXPECT_NE(out.find("HH:MM:SS stopping; 1 players were in\n"), std::string::npos) << out;
    // The search starts one character after the first hit, so it finds only a second line.
    EXPECT_EQ(out.find("stopping; ", stopping + 1), std::string::npos) << "one stopping line";
}

// Ctrl-c while games play on several workers and a few connections wait in their handshake, whose close
// outlasts the accept loop's second: the stop cuts the loop short, and the endpoint still ends every
// connection and its session before the threads go. A task left in an io_context as it went would wake inside
// its destruction: the program would crash, or leave its sanitizer's report on standard error.
TEST(RunServer, AStopWhileGamesPlayOnSeveralWorkersEndsInOrder) {
    constexpr std::size_t kGames = 24;
    constexpr std::size_t kStalled = 4;
    TempDir dir;
    ServerProgram server(bind_to(0), dir.path(), {"TAVO_QUIC_WORKERS=4"});
    ASSERT_TRUE(server.wait_for("world: "));
    const norv_net::UdpAddress address(asio::ip::make_address("127.0.0.1"), served_port(server.output()));

    // Their endpoint stops after their first packets and runs again only once the server has gone.
    asio::io_context stalled_io;
    // Declared after its io_context, and so destroyed before it.
    norv_net::test_support::LoopEndpoint stalled(stalled_io, std::nullopt);
    // The attempts are detached: nobody waits for their result, since they are meant to hang.
    // Their references point to locals of the test, which live until it ends.
    for (std::size_t i = 0; i < kStalled; ++i) {
        asio::co_spawn(
            stalled_io,
            [&]() -> asio::awaitable<void> { (void)co_await TestGame::connect(stalled.endpoint(), address); },
            asio::detached);
    }
    // Long enough for the first packets to leave. After that nothing drives this io_context, so
    // the server's answers stay unread and its handshakes stay open.
    stalled_io.run_for(std::chrono::milliseconds(50));

    asio::io_context io;
    norv_net::test_support::LoopEndpoint games(io, std::nullopt);
    std::size_t joined = 0;
    std::size_t told = 0;
    norv_net::test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        std::vector<TestGame> playing;
        for (std::size_t i = 0; i < kGames; ++i) {
            auto game = co_await TestGame::connect(games.endpoint(), address);
            // Leaving early keeps `joined` at 0, since it is set only after all 24 are in. The
            // server is then never signalled here, and the checks on the counts fail.
            if (!game) co_return;
            auto answer = co_await game->join(game->hello("Player" + std::to_string(i)));
            if (!answer || !*answer) co_return;
            playing.push_back(std::move(*game));
        }
        joined = playing.size();
        // States from everyone until the server has closed every game.
        for (std::uint32_t seq = 1; told < playing.size(); ++seq) {
            // The signal comes in the tenth round, after nine pauses of 30 ms, so about 270 ms of
            // states have passed between the games and the server is busy when it stops.
            if (seq == 10) server.signal(SIGINT);
            // Counted anew in each round, because a closed game keeps its close_info and would
            // otherwise be added again each time.
            told = 0;
            for (std::size_t i = 0; i < playing.size(); ++i) {
                if (auto info = playing[i].connection().close_info()) {
                    // Only a close by the server with code 4 counts. A game closed in another way
                    // is sent nothing more but is not counted as told.
                    if (info->code == 4 && info->by_peer) ++told;
                    continue;
                }
                norv_net::proto::StateFields f;
                f.seq = seq;
                // Each game stands one unit further along x, so no two share a position.
                f.pos = {float(i), 0, 0};
                norv_net::Bytes d = norv_net::proto::StateSample{norv_net::proto::StateSample::Player{f}}.encode();
                (void)playing[i].connection().send_datagram(d);
            }
            // The pause also gives the io_context its turn: the datagrams leave and the closes
            // come in while this coroutine sleeps.
            co_await norv_net::test_support::sleep_for(std::chrono::milliseconds(30));
        }
    }());
    Ran ran = server.finish();
    // Only now does the stalled endpoint run again, and it takes in what arrived while it stood
    // still.
    stalled_io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(joined, kGames);
    EXPECT_EQ(told, kGames);
    EXPECT_EQ(ran.status, 0);
    EXPECT_NE(stable(ran.out).find("HH:MM:SS stopping; 24 players were in\n"), std::string::npos) << ran.out;
    // Compared whole: a sanitizer's report would add to standard error, even if the exit status
    // stayed 0.
    EXPECT_EQ(ran.err, kPlainUdp);
}

TEST(RunServer, ConsoleLinesActOnTheRunningServerWhileAGameIsJoined) {
    TempDir dir;
    // The file has to exist with another value, so that the check below can see `who friends`
    // written over it.
    write_text(dir.path() / "server.toml", "who = \"home\"\n");
    ServerProgram server(bind_to(0), dir.path(), {}, true);
    ASSERT_TRUE(server.wait_for("world: "));
    std::optional<norv_net::proto::ServerMsg::World> changed;
    play_joined(server, [&](TestGame& game, const norv_net::proto::ServerMsg&) -> asio::awaitable<void> {
        server.type("players --json");
        server.type("time 07:05");
        // Waits for the change to reach the game before more is typed, so the World kept here is
        // the one with the new time and not one sent for the weather.
        changed = co_await first_of<norv_net::proto::ServerMsg::World>(game);
        server.type("weather instant rain");
        server.type("admin add #1");
        server.type("who friends");
        server.type("players");
        // The --json line answers in another form, so this text can only come from the last line
        // typed. It shows that the console has come that far before the signal stops it.
        server.wait_for("1 players: ");
        server.signal(SIGINT);
        co_await game.connection().closed();
    });
    Ran ran = server.finish();
    std::string settings = read_text(dir.path() / "server.toml");
    EXPECT_NE(settings.find("who = \"friends\""), std::string::npos) << settings;
    std::string admins = read_text(dir.path() / "admins.txt");
    EXPECT_NE(admins.find("Ann"), std::string::npos) << admins;
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->world.hour, 7);
    EXPECT_EQ(changed->world.minute, 5);
    std::string out = stable(ran.out);
    EXPECT_NE(out.find("HH:MM:SS {\"players\":[{"), std::string::npos) << out;
    EXPECT_NE(out.find("HH:MM:SS 07:05 (2000 ms a minute)"), std::string::npos) << out;
}

// The console's answers that depend on how the server was started.
TEST(RunServer, ConsoleTextsFollowTheServersStart) {
    // Both answers to a bare `who` end with this line; what stands before it depends on --who.
    const std::string usage = "who home | who private (or friends) | who everyone: changes it\n";
    struct Case {
        std::vector<std::string> flags;
        const char* line;
        std::string reply;  // a log line, after its time of day
    } cases[] = {
        {{}, "introducing", "this server doesn't introduce (--introduce)\n"},
        {{"--introduce"}, "introducing", "0 servers are signed in to be led to\n"},
        {{"--who", "friends"}, "who",
         "who can join: friends (private: not on the public server list); opening the way for them...\n" + usage},
        {{}, "who", "who can join: not set (`who home`, `who friends` or `who everyone`)\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        std::vector<std::string> args = bind_to(0);
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        ServerProgram server(args, dir.path(), {}, true);
        ASSERT_TRUE(server.wait_for("world: "));
        server.type(c.line);
        // Waits for the reply without its time. The check after the stop then asks for the time
        // directly before it, and so only for the first line of a reply that has two.
        EXPECT_TRUE(server.wait_for(c.reply));
        server.signal(SIGINT);
        Ran ran = server.finish();
        EXPECT_EQ(ran.status, 0);
        EXPECT_NE(stable(ran.out).find("HH:MM:SS " + c.reply), std::string::npos) << ran.out;
    }
}

TEST(RunServer, ConsoleCheckPrintsTheRouterLinesThenTheReport) {
    TempDir dir;
    ServerProgram server(bind_to(0), dir.path(), {}, true);
    ASSERT_TRUE(server.wait_for("world: "));
    // The spaces around the word are there on purpose: the console must take the line as `check`
    // all the same.
    server.type(" check ");
    // These words end the report's last line, so once they are out the report is complete and the
    // signal can't cut it short.
    ASSERT_TRUE(server.wait_for("keep your edits\n"));
    server.signal(SIGINT);
    Ran ran = server.finish();
    EXPECT_EQ(ran.status, 0);
    const std::uint16_t port = served_port(ran.out);
    // Nothing is known of the router yet; no settings file and no resources here.
    const std::string lines =
        "look at this: UDP " + std::to_string(port) + " on this PC only; check bind\n" +
        "look at this: no automatic mapping recorded; check who, open_port and manual forwarding\n" +
        "look at this: outside access unconfirmed; check who and any public override, then retry\n" +
        check::clock_line(std::chrono::system_clock::now()) + "\n" +
        "look at this: cannot read Windows Firewall here; check inbound UDP for this program on the active network\n" +
        "fine: optional settings absent; verify launch flags\n" +
        "look at this: bundled files missing 59, different 0, unchecked 0; compare with init in an empty folder, "
        "keep your edits\n";
    // The lines of the report carry no time of day, unlike the log around them, and must stand in
    // exactly this order between the world line and the stopping line.
    EXPECT_EQ(stable_run(ran.out), kFirstLines + listening(port) + kBuildsLine + kWorldLine + lines + kStopping);
}

TEST(RunServer, TheWeatherAndTheObjectRegistryRunWhileAGameIsJoined) {
    TempDir dir;
    ServerProgram server({"--bind", "127.0.0.1:0", "--weather", "rain"}, dir.path());
    ASSERT_TRUE(server.wait_for("world: "));
    std::optional<norv_net::proto::World> welcomed;
    std::optional<norv_net::proto::ServerMsg::Population> population;
    play_joined(server, [&](TestGame& game, const norv_net::proto::ServerMsg& answer) -> asio::awaitable<void> {
        // Copied out, since the answer is gone once play_joined returns. An answer of another kind
        // leaves `welcomed` empty, and the test stops at the ASSERT below.
        if (const auto* welcome = std::get_if<norv_net::proto::ServerMsg::Welcome>(&answer.value))
            welcomed = welcome->world;
        // Within a second the registry's election tells her who shows her the population.
        population = co_await first_of<norv_net::proto::ServerMsg::Population>(game);
        server.signal(SIGINT);
        co_await game.connection().closed();
    });
    Ran ran = server.finish();
    EXPECT_EQ(ran.status, 0);
    ASSERT_TRUE(welcomed.has_value());
    EXPECT_EQ(welcomed->weather, weather::hash_of("rain"));
    ASSERT_TRUE(welcomed->weather_segment.has_value());
    // A weather given by flag is the first segment and is there from the start: it begins at rain
    // and takes 0 ms to get there.
    EXPECT_EQ(welcomed->weather_segment->revision, 1u);
    EXPECT_EQ(welcomed->weather_segment->from, weather::hash_of("rain"));
    EXPECT_EQ(welcomed->weather_segment->duration_ms, 0u);
    // Ann has sent no position: nobody shows her the population.
    EXPECT_EQ(population, (norv_net::proto::ServerMsg::Population{std::nullopt, 0}));
    // 54a69840 is the hash of rain in hex. The checks above go through hash_of on both sides and
    // would not notice if the hash itself changed; this fixed text does.
    EXPECT_NE(stable(ran.out).find("HH:MM:SS world: 12:00 (2000 ms a minute), weather 54a69840, ambient on"),
              std::string::npos)
        << ran.out;
}

TEST(RunServer, ARestartWarnsTheGameClosesItAndComesBackOnTheSamePort) {
    TempDir dir;
    write_text(dir.path() / "server.toml", "who = \"home\"\n");
    // A port known by its number is used, not port 0, so that both starts can be checked against
    // the same one. It is held until just before the server takes it.
    PortRun ports(1);
    ASSERT_TRUE(ports.found());
    const std::uint16_t port = ports.port();
    ports.release(0);
    // No release base: the restart takes the current build again, in this process.
    ServerProgram server(bind_to(port), dir.path(), {"TAVO_SERVER_UPDATE=off"}, true);
    ASSERT_TRUE(server.wait_for("world: "));
    const pid_t pid = server.pid();
    ASSERT_EQ(served_port(server.output()), port);
    std::vector<std::string> notices;
    std::optional<norv_net::quic::CloseInfo> seen;
    play_joined(server, [&](TestGame& game, const norv_net::proto::ServerMsg&) -> asio::awaitable<void> {
        server.type("restart 5");
        // Reads until the server ends the stream, keeping the notices and passing over other
        // messages. There is no time limit here, as the countdown itself takes 5 s.
        for (;;) {
            auto next = co_await game.next();
            if (!next || !*next) break;
            if (const auto* notice = std::get_if<norv_net::proto::ServerMsg::Notice>(&(*next)->value))
                notices.push_back(notice->text);
        }
        seen = co_await game.connection().closed();
    });
    // Of the five seconds three are announced: 5 at once, then 3 and 1. The last has "second"
    // without the s.
    EXPECT_EQ(notices, (std::vector<std::string>{"The server restarts in 5 seconds. Your game reconnects by itself.",
                                                 "The server restarts in 3 seconds. Your game reconnects by itself.",
                                                 "The server restarts in 1 second. Your game reconnects by itself."}));
    // The game sees the same close as at a plain stop; only the notices before it told of the
    // restart.
    EXPECT_EQ(seen,
              (norv_net::quic::CloseInfo{norv_net::quic::CloseInfo::Kind::Application, 4, "the server stopped", true}));
    // The same process, started again: its start lines once more, on the same port.
    ASSERT_TRUE(server.wait_for("restarting on build 192 (updates are off (TAVO_SERVER_UPDATE=off))\n"));
    const std::size_t again = server.output().find("restarting on build 192");
    // Searched from the restart line on, because the "world: " of the first start is still in the
    // output and would end the wait at once.
    ASSERT_TRUE(server.wait_for("world: ", again));
    EXPECT_NE(server.output().find("tavo-server on 127.0.0.1:" + std::to_string(port) + " ", again),
              std::string::npos)
        << server.output();
    // An equal process id shows that the server came back in place and was not replaced by a
    // child.
    EXPECT_EQ(server.pid(), pid);
    EXPECT_TRUE(server.running());
    server.signal(SIGINT);
    Ran ran = server.finish();
    EXPECT_EQ(ran.status, 0);
    std::string out = stable(ran.out);
    EXPECT_NE(out.find("HH:MM:SS restarting in 5 seconds, on the latest release if it is newer than build 192 "
                       "(restart cancel: not at all)\n"),
              std::string::npos)
        << out;
    // The restart goes through the ordinary stop, so its line counts Ann among the players who
    // were in.
    EXPECT_NE(out.find("HH:MM:SS stopping; 1 players were in\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavo::main
