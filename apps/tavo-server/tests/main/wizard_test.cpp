#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <regex>

#include "config/record.hpp"
#include "config/side_files.hpp"
#include "main/wizard_texts.hpp"
#include "own_network.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// Runs the real program in `folder` with standard input and output on a
// pseudo-terminal (a host at a console) and standard error on a pipe. The
// terminal neither echoes nor rewrites line ends, so what the program writes
// is read back byte for byte; "\x04" at the start of a line ends the input.
// With `before_typing`, nothing is typed until the first question has been
// asked and `before_typing` has run. A server that started gets ctrl-c once it
// has written `until`. A program started bare runs on the settings' defaults,
// which ask the router to open the port: it runs in a network of its own.
Ran run_in_terminal(const std::vector<std::string>& args, const fs::path& folder, const std::string& typed,
                    const std::function<void()>& before_typing = {}, const std::string& until = "world: ") {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    termios mode{};
    ::tcgetattr(slave, &mode);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(slave, TCSANOW, &mode);
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!enter_own_network()) ::_exit(126);
        ::close(master);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(err_pipe[1], 2);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        ::setenv("TAVO_PLAIN_UDP", "1", 1);
        exec_program(args);
    }
    ::close(slave);
    ::close(err_pipe[1]);
    std::string asked;
    if (before_typing) {
        while (!asked.ends_with(kChoice)) {
            char buffer[4096];
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            asked.append(buffer, static_cast<std::size_t>(n));
        }
        before_typing();
    }
    if (!typed.empty() && ::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return {};
    // A server that started runs until the host presses ctrl-c.
    while (asked.find(until) == std::string::npos) {
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        asked.append(buffer, static_cast<std::size_t>(n));
    }
    if (asked.find(until) != std::string::npos) ::kill(pid, SIGINT);
    Ran ran = collect(pid, master, err_pipe[0]);
    ran.out = asked + ran.out;
    return ran;
}

// The program's network stays its own: without one, these tests don't run.
class Wizard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!own_network_possible()) GTEST_SKIP() << "no network namespace of its own can be made here";
    }
};

const std::string kWelcome = "Welcome: this sets up your tavo server.\n";
// The wizard wrote the default resources, and the start finds them set up by this build: nothing to say.
const std::string kUp =
    "HH:MM:SS settings from server.toml\n"
    "HH:MM:SS tavo-server on 0.0.0.0:PORT (UDP/QUIC); certificate sha256 KEY\n"
    "HH:MM:SS builds: min_build=192 old_builds=warn\n"
    "HH:MM:SS world: WORLD\n";
const std::string kStopped = "HH:MM:SS stopping; 0 players were in\n";
const std::string kStarted =
    kUp +
    "HH:MM:SS who can join: people on this PC and in your home. The server shows up by itself under F8 in their "
    "game. For others, type `who friends` or `who everyone`.\n" +
    kStopped;
// Friends: the router is being asked.
const std::string kStartedFriends =
    kUp + "HH:MM:SS who can join: friends (private: not on the public server list); opening the way for them...\n" +
    kStopped;
// Everyone may join, and this build names no public list to go on.
const std::string kStartedListed = kUp +
                                   "HH:MM:SS not listed: the list: no server list is set; `--list <site>` names one\n"
                                   "HH:MM:SS who can join: everyone; opening the way for them...\n" +
                                   kStopped;
const std::string kEnd = "\x04";

TEST_F(Wizard, AnswersAtAConsoleWriteTheSettingsAndStartTheServer) {
    struct Case {
        std::string typed;
        std::optional<Who> who;  // none: nothing saved
        std::string name;
        std::string out;
    } cases[] = {
        {"\n\n", Who::home, "my tavo server", kWelcome + kQuestion + kChoice + kName + kSaved + kStarted},
        {"2\n\n", Who::friends, "my tavo server", kWelcome + kQuestion + kChoice + kName + kSaved + kStartedFriends},
        {" Friends \nx\n", Who::friends, "x", kWelcome + kQuestion + kChoice + kName + kSaved + kStartedFriends},
        {"PRIVATE\n" + kEnd, std::nullopt, "", kWelcome + kQuestion + kChoice + kName},
        {"4\n12\nhomes\n1\nBob\n", Who::home, "Bob",
         kWelcome + kQuestion + kChoice + kChoice + kChoice + kChoice + kName + kSaved + kStarted},
        {"1\n" + kEnd, std::nullopt, "", kWelcome + kQuestion + kChoice + kName},
        {kEnd, std::nullopt, "", kWelcome + kQuestion + kChoice},
        {"3\n" + std::string(60, 'n') + "\n", Who::everyone, std::string(48, 'n'),
         kWelcome + kQuestion + kChoice + kName + kSaved + kStartedListed},
        {"3\n\x01\x02\x05\x1b\x07\n", Who::everyone, "my tavo server",
         kWelcome + kQuestion + kChoice + kName + kSaved + kStartedListed},
        {"1\nthe \"best\" = [x]\n", Who::home, "the \"best\" = [x]",
         kWelcome + kQuestion + kChoice + kName + kSaved + kStarted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        TempDir dir;
        Ran ran = run_in_terminal({}, dir.path(), c.typed);
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(served(stable(ran.out)), c.out);
        EXPECT_EQ(ran.err, c.who ? kPlainUdp : "");
        if (!c.who) {
            EXPECT_FALSE(fs::exists(dir.path() / "server.toml"));
            EXPECT_FALSE(fs::exists(dir.path() / "admins.txt"));
            continue;
        }
        auto config = Config::parse(read_text(dir.path() / "server.toml"));
        ASSERT_TRUE(config) << config.error().to_string();
        EXPECT_EQ(config->who, c.who);
        EXPECT_EQ(config->list.name, c.name);
        EXPECT_EQ(read_text(dir.path() / "admins.txt"), config::kAdminsHeader);
    }
}

TEST_F(Wizard, WrittenSettingsFile) {
    TempDir dir;
    Ran ran = run_in_terminal({}, dir.path(), "3\nOur place\n");
    ASSERT_EQ(ran.status, 0);
    std::string text = read_text(dir.path() / "server.toml");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 0);
    std::smatch who, name;
    EXPECT_TRUE(std::regex_search(text, who, std::regex("(^|\n)who = \"everyone\"\n")));
    EXPECT_TRUE(std::regex_search(text, name, std::regex("\n\\[list\\]\n(.*\n)*name = \"Our place\"\n")));
    // A second start finds the file and asks nothing.
    Ran again = run_in_terminal({}, dir.path(), "");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(served(stable(again.out)), kStartedListed);
    EXPECT_EQ(read_text(dir.path() / "server.toml"), text);
}

TEST_F(Wizard, ASettingsFileMadeWhileAskingIsKeptAndOnlyEdited) {
    TempDir dir;
    const std::string made = "# the host's own\r\nwho = \"home\"\r\nmax_players = 7\r\n";
    Ran ran = run_in_terminal({}, dir.path(), "3\nLate\n",
                              [&] { std::ofstream(dir.path() / "server.toml", std::ios::binary) << made; });
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(served(stable(ran.out)), kWelcome + kQuestion + kChoice + kName + kSaved + kStartedListed);
    EXPECT_EQ(read_text(dir.path() / "server.toml"),
              "# the host's own\nwho = \"everyone\"\nmax_players = 7\n[list]\nname = \"Late\"\n");
    EXPECT_EQ(read_text(dir.path() / "admins.txt"), config::kAdminsHeader);
}

TEST_F(Wizard, AsksNothingWithAnArgumentASettingsFileOrNoConsole) {
    const std::string no_settings =
        "HH:MM:SS no server.toml here: the defaults and flags (`tavo-server init` writes one)\n";
    const std::string rest =
        "HH:MM:SS no resources folder `resources`: no chat or anything else (`tavo-server init` writes the default "
        "ones)\n"
        "HH:MM:SS tavo-server on 0.0.0.0:PORT (UDP/QUIC); certificate sha256 KEY\n"
        "HH:MM:SS builds: min_build=192 old_builds=warn\n"
        "HH:MM:SS world: WORLD\n";
    const std::string stopping = "HH:MM:SS stopping; 0 players were in\n";
    // Lines typed where nothing asks reach the console, whose resources know no
    // command "2" (and say nothing to an empty line); ctrl-c comes after the reply.
    const std::string answer = "unknown command /2\n";
    {
        TempDir dir;
        Ran ran = run_in_terminal({"--who", "home"}, dir.path(), "2\n\n", {}, answer);
        EXPECT_EQ(ran.status, 0);
        const std::string home =
            "HH:MM:SS who can join: people on this PC and in your home. The server shows up by itself under F8 in "
            "their game. For others, type `who friends` or `who everyone`.\n";
        EXPECT_EQ(served(stable(ran.out)), no_settings + rest + home + "HH:MM:SS " + answer + stopping);
        EXPECT_FALSE(fs::exists(dir.path() / "server.toml"));
    }
    {
        TempDir dir;
        Ran ran = run_program({}, dir.path());
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(served(stable(ran.out)), no_settings + rest + stopping);
        EXPECT_FALSE(fs::exists(dir.path() / "server.toml"));
    }
    {
        TempDir dir;
        std::ofstream(dir.path() / "server.toml") << "";
        Ran ran = run_in_terminal({}, dir.path(), "2\n\n", {}, answer);
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(served(stable(ran.out)),
                  "HH:MM:SS settings from server.toml\n" + rest + "HH:MM:SS " + answer + stopping);
        EXPECT_EQ(read_text(dir.path() / "server.toml"), "");
    }
}

TEST_F(Wizard, AFailedStartAtAConsoleWaitsForEnter) {
    const std::string press = "\nPress Enter to close.\n";
    {
        // The default files can't be written: the wizard's failure, then the wait.
        TempDir dir;
        fs::create_directories(dir.path() / "server.toml.new" / "in-the-way");
        Ran ran = run_in_terminal({}, dir.path(), "\n\nbye\n");
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, kWelcome + kQuestion + kChoice + kName + kSaved);
        EXPECT_TRUE(std::regex_match(ran.err, std::regex("\\./server\\.toml[^\n]*: [^\n]+\n" + press)))
            << ran.err;
        EXPECT_FALSE(fs::exists(dir.path() / "admins.txt"));
    }
    {
        // A bad settings file: the error, then the wait, which the end of input also ends.
        TempDir dir;
        std::ofstream(dir.path() / "server.toml") << "time = \"25:00\"\n";
        Ran ran = run_in_terminal({}, dir.path(), kEnd);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(served(stable(ran.out)), "HH:MM:SS settings from server.toml\n");
        EXPECT_EQ(ran.err, "--time: `25:00` is no time of day\n" + press);
    }
    {
        // With any argument the error stands alone and nothing is read.
        TempDir dir;
        Ran ran = run_in_terminal({"--time", "25:00"}, dir.path(), "");
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, "--time: `25:00` is no time of day\n");
    }
}

}  // namespace
}  // namespace tavo
