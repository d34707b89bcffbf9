#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>

#include "links/open.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace tavo::links {
namespace {

namespace fs = std::filesystem;

// Sixteen hex digits four times over, which makes the 64 that a fingerprint must have; the cases
// shorten, lengthen or spoil it to reach the refusals.
const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kJoined = " sent to the game (it must be running, in free roam)";

std::string not_opened(const std::string& why) { return "this link was not opened: " + why; }

// The control file with each line's id made stable.
std::string stable(const std::string& text) { return std::regex_replace(text, std::regex("link[0-9]{13} "), "ID "); }

// Accepted links lose the blanks around them and the slashes before `?`, and `%3A`, `%5B` and
// `%5D` are decoded in either case, while `%0A` stays as written and so makes the address fail.
// The first `fp` decides: a bad one after a good one is ignored, but a good one after a bad one
// doesn't help. Ports run from 1 to 65535, without a sign. A link without `?` and a query without
// `fp` get slightly different texts.
TEST(OpenLink, ChecksInOrderAndAppendsOnlyAGoodLine) {
    // The same fingerprint in capitals, which is accepted but must reach the control file in small
    // letters.
    std::string upper = kFp;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The longest host that is accepted; the case with one more `a` in front, 256 characters, is
    // refused.
    const std::string a255(255, 'a');
    struct Case {
        std::string link;
        std::string result;  // the success text, or the failure as printed
        bool ok;
        std::string line;  // appended to the control file
    } cases[] = {
        {"  tavo://join/203.0.113.7%3A30120/?fp=" + kFp + " \n", "joining 203.0.113.7:30120:" + kJoined, true,
         "ID mod tavo join 203.0.113.7:30120 " + kFp + "\n"},
        {"tavo://join/example.org:30120//?fp=" + kFp, "joining example.org:30120:" + kJoined, true,
         "ID mod tavo join example.org:30120 " + kFp + "\n"},
        {"tavo://join/[2001:db8::1]:30120?fp=" + kFp, "joining [2001:db8::1]:30120:" + kJoined, true,
         "ID mod tavo join [2001:db8::1]:30120 " + kFp + "\n"},
        {"tavo://join/%5B2001%3adb8::1%5d:30120?x=1&fp=" + kFp, "joining [2001:db8::1]:30120:" + kJoined, true,
         "ID mod tavo join [2001:db8::1]:30120 " + kFp + "\n"},
        {"tavo://join/h:65535?fp=" + upper + "&fp=bad", "joining h:65535:" + kJoined, true,
         "ID mod tavo join h:65535 " + kFp + "\n"},
        {"tavo://join/" + a255 + ":3000?fp=" + kFp, "joining " + a255 + ":3000:" + kJoined, true,
         "ID mod tavo join " + a255 + ":3000 " + kFp + "\n"},
        {"TAVO://join/h:1?fp=" + kFp, not_opened("not a tavo://join/ link"), false, ""},
        {"tavo://Join/h:1?fp=" + kFp, not_opened("not a tavo://join/ link"), false, ""},
        {"tavo://join/h:1", not_opened("no fingerprint (?fp=)"), false, ""},
        {"tavo://join/[2001:db8::1]?fp=" + kFp, not_opened("`[2001:db8::1]` is not host:port"), false, ""},
        {"tavo://join/%5B2001:db8::1%5D?fp=" + kFp, not_opened("`[2001:db8::1]` is not host:port"), false, ""},
        {"tavo://join/h:0?fp=" + kFp, not_opened("`h:0` is not host:port"), false, ""},
        {"tavo://join/h:65536?fp=" + kFp, not_opened("`h:65536` is not host:port"), false, ""},
        {"tavo://join/h:-1?fp=" + kFp, not_opened("`h:-1` is not host:port"), false, ""},
        {"tavo://join/h:+1?fp=" + kFp, not_opened("`h:+1` is not host:port"), false, ""},
        {"tavo://join/h?fp=" + kFp, not_opened("`h` is not host:port"), false, ""},
        {"tavo://join/a b:1?fp=" + kFp, not_opened("`a b:1` is not host:port"), false, ""},
        {"tavo://join/a_b:1?fp=" + kFp, not_opened("`a_b:1` is not host:port"), false, ""},
        {"tavo://join/h%0A:1?fp=" + kFp, not_opened("`h%0A:1` is not host:port"), false, ""},
        {"tavo://join/?fp=" + kFp, not_opened("`` is not host:port"), false, ""},
        {"tavo://join/a" + a255 + ":3000?fp=" + kFp, not_opened("`a" + a255 + ":3000` is not host:port"), false, ""},
        {"tavo://join/h:1?fp=" + kFp.substr(1), not_opened("the fingerprint is not 64 hex digits"), false, ""},
        {"tavo://join/h:1?fp=" + kFp + "0", not_opened("the fingerprint is not 64 hex digits"), false, ""},
        {"tavo://join/h:1?fp=g" + kFp.substr(1), not_opened("the fingerprint is not 64 hex digits"), false, ""},
        {"tavo://join/h:1?fp=", not_opened("the fingerprint is not 64 hex digits"), false, ""},
        {"tavo://join/h:1?fp=" + kFp + "#frag", not_opened("the fingerprint is not 64 hex digits"), false, ""},
        {"tavo://join/h:1?fp=bad&fp=" + kFp, not_opened("the fingerprint is not 64 hex digits"), false, ""},
        {"tavo://join/h:1?x=" + kFp + "&FP=" + kFp, not_opened("no fingerprint (fp=)"), false, ""},
        {"tavo://join/h:1?", not_opened("no fingerprint (fp=)"), false, ""},
    };
    TempDir dir;
    fs::path control = dir.path() / "control.txt";
    // Text that is there beforehand shows that send_join appends and doesn't replace.
    write_text(control, "earlier line\n");
    std::string expected = "earlier line\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto sent = send_join(c.link, control);
        // Stops the whole test at the first mismatch, since `expected` builds up from case to case
        // and would be out of step with the file from then on.
        ASSERT_EQ(sent.ok(), c.ok);
        EXPECT_EQ(sent ? *sent : sent.error(), c.result);
        // A refused link adds an empty text here, so the next check proves that the file was left
        // untouched.
        expected += c.line;
        EXPECT_EQ(stable(read_text(control)), expected);
    }
}

// A missing file is created, but a missing folder is not: that is taken to mean the game side
// isn't set up.
TEST(OpenLink, TheControlFileMustHaveItsFolder) {
    TempDir dir;
    const std::string link = "tavo://join/h:1?fp=" + kFp;
    auto not_set_up = [](const std::string& path) {
        return "norv isn't set up here (" + path + " is missing): start the game with mods, then click Join again";
    };
    fs::path lost = dir.path() / "nowhere" / "control.txt";
    auto sent = send_join(link, lost);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), not_set_up(lost.string()));
    EXPECT_FALSE(fs::exists(lost.parent_path()));
    // A bare file name has an empty parent path; it is refused with the same text as a missing
    // folder.
    sent = send_join(link, "control.txt");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), not_set_up("control.txt"));

    fs::create_directory(dir.path() / "folder");
    // The folder around this path exists, so the set-up check passes and the error comes from the
    // system when the path, itself a folder, is opened for writing.
    sent = send_join(link, dir.path() / "folder");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), (dir.path() / "folder").string() + ": Is a directory (os error 21)");

    fs::path made = dir.path() / "control.txt";
    ASSERT_TRUE(send_join(link, made));
    EXPECT_EQ(stable(read_text(made)), "ID mod tavo join h:1 " + kFp + "\n");
}

// Sets an environment variable for one scope, or removes it.
class Env {
public:
    // Keeps the pointer to `name`, not a copy, so the name must outlive the object; the tests pass
    // literals.
    Env(const char* name, const char* value) : name_(name) {
        // Copied before the change below, because setenv and unsetenv may invalidate what getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that was unset before is removed again, not left as an empty text.
    ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// NORV_CONTROL wins even when LOCALAPPDATA is set too; with neither, the path is relative to the
// current folder.
TEST(OpenLink, WhereTheControlFileIs) {
    {
        Env control("NORV_CONTROL", "/x/y.txt");
        Env local("LOCALAPPDATA", "/app");
        EXPECT_EQ(control_file(), "/x/y.txt");
    }
    {
        Env control("NORV_CONTROL", nullptr);
        Env local("LOCALAPPDATA", "/app");
        EXPECT_EQ(control_file(), "/app/norv/control.txt");
    }
    Env control("NORV_CONTROL", nullptr);
    Env local("LOCALAPPDATA", nullptr);
    EXPECT_EQ(control_file(), "norv/control.txt");
}

// The real program prints its outcome and then waits; the test reads the
// outcome and ends the wait itself.
struct Started {
    std::string out, err;
    // True when the process had not ended by the time its outcome was read.
    bool still_waiting = false;
};
Started start_open(const std::string& link, const fs::path& control) {
    int out_pipe[2], err_pipe[2];
    // With O_CLOEXEC the pipe ends themselves close when the program starts; the copies that dup2
    // makes as 1 and 2 don't carry the flag, so the program keeps just those.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::setenv("NORV_CONTROL", control.c_str(), 1);
        ::execl(TAVO_SERVER_BINARY, TAVO_SERVER_BINARY, "open", link.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Started started;
    // `fds` and `into` run in parallel: what is read from entry i goes to the text at entry i.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* into[2] = {&started.out, &started.err};
    // One line feed on either stream is the whole outcome, so reading stops there and doesn't wait
    // for the streams to close. The ten seconds limit each poll, not the loop as a whole.
    while (started.out.find('\n') == std::string::npos && started.err.find('\n') == std::string::npos &&
           ::poll(fds, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
            char buffer[4096];
            // Reads just the streams that poll reported, because a read on a silent pipe would
            // block.
            ssize_t n = fds[i].revents ? ::read(fds[i].fd, buffer, sizeof buffer) : 0;
            if (n > 0) into[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    // With WNOHANG, waitpid gives 0 for a child that is still running. This has to come before the
    // kill, which would end the wait in any case.
    started.still_waiting = ::waitpid(pid, &status, WNOHANG) == 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return started;
}

TEST(OpenLink, TheProgramPrintsTheOutcomeAndWaits) {
    TempDir dir;
    fs::path control = dir.path() / "control.txt";
    Started good = start_open(" tavo://join/h%3A1/?fp=" + kFp, control);
    EXPECT_EQ(good.out, "joining h:1:" + kJoined + "\n");
    EXPECT_EQ(good.err, "");
    EXPECT_TRUE(good.still_waiting);
    EXPECT_EQ(stable(read_text(control)), "ID mod tavo join h:1 " + kFp + "\n");

    Started bad = start_open("tavo://join/h:1?fp=" + kFp, dir.path() / "none" / "control.txt");
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "norv isn't set up here (" + (dir.path() / "none" / "control.txt").string() +
                           " is missing): start the game with mods, then click Join again\n");
    // A failure must keep the program waiting just as a success does.
    EXPECT_TRUE(bad.still_waiting);
}

}  // namespace
}  // namespace tavo::links
