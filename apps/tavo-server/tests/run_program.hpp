#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

// What the server program did with one command line.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Log lines with their clock and any key (64 hex digits) made stable, without the line of a server that finds
// every LAN port held by other servers on this machine (tests running at the same time) and the resources
// thread's lines of its start (an empty folder, each resource started), which stand wherever the thread got to them.
inline std::string stable(std::string text) {
    text = std::regex_replace(text, std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} "), "$1HH:MM:SS ");
    text = std::regex_replace(text, std::regex("HH:MM:SS resources: none in [^\n]*\n"), "");
    text = std::regex_replace(
        text, std::regex("HH:MM:SS [A-Za-z0-9_-]+ [^\n]*started: [0-9]+ server, [0-9]+ client scripts\n"), "");
    text = std::regex_replace(
        text, std::regex("HH:MM:SS games in your home won't see it by themselves \\(too many servers on this PC\\)\n"),
        "");
    return std::regex_replace(text, std::regex("[0-9a-f]{64}"), "KEY");
}

// A started server's lines made stable where no test can fix them: the port it
// listens on, a line about a port that another program held, and the world line
// (the rows' settings change it).
inline std::string served(std::string text) {
    text = std::regex_replace(text, std::regex("HH:MM:SS UDP port [0-9]+ is in use on this PC: using [0-9]+ instead\n"),
                              "");
    text = std::regex_replace(text, std::regex("(127\\.0\\.0\\.1|0\\.0\\.0\\.0):[0-9]+ "), "$1:PORT ");
    return std::regex_replace(text, std::regex("world: [^\n]*"), "world: WORLD");
}

// The port a started server says it listens on at 127.0.0.1; 0 before it said so.
inline std::uint16_t served_port(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("tavo-server on 127\\.0\\.0\\.1:([0-9]+) "))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// The fingerprint (64 hex digits) of the certificate a started server says it uses; empty before it said so.
inline std::string served_fingerprint(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("certificate sha256 ([0-9a-f]{64})")) ? m[1].str() : "";
}

// How many times `part` stands in `text`, overlapping ones counted.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// What a server started with TAVO_PLAIN_UDP=1 says on standard error.
inline const std::string kPlainUdp = "Tavo: plain UDP (TAVO_PLAIN_UDP=1)\n";

// In a child process: becomes the real server program (or another name of it) with `args`. Unless the test
// names another router, the router search goes to this machine's discard port, never outside.
[[noreturn]] inline void exec_program(const std::vector<std::string>& args, const char* program = TAVO_SERVER_BINARY) {
    ::setenv("TAVO_ROUTER", "127.0.0.1:9", 0);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
}

// Reads what the program writes on its two outputs until it has closed both,
// then waits for its end.
inline Ran collect(pid_t pid, int out_fd, int err_fd) {
    Ran ran;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[2] = {&ran.out, &ran.err};
    int open_ends = 2;
    while (open_ends > 0 && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                // A terminal's end reads as an error (EIO) once the program has closed it.
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_ends;
            }
        }
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ran.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return ran;
}

// The real server program in `folder`, standard input from /dev/null (or a pipe
// the test types into), with the variables of `env` ("NAME=value") set on top
// of the test's own and TAVO_PLAIN_UDP=1; a test may talk to it while it runs.
class ServerProgram {
public:
    ServerProgram(const std::vector<std::string>& args, const std::filesystem::path& folder,
                  const std::vector<std::string>& env = {}, bool typed_input = false,
                  const std::filesystem::path& program = TAVO_SERVER_BINARY) {
        int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
        if (typed_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            int in = typed_input ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            if (::chdir(folder.c_str()) != 0) ::_exit(127);
            // A program that hangs is ended, and shows as a status of -1.
            ::alarm(20);
            // The socket's line on standard error is then the same on every machine.
            ::setenv("TAVO_PLAIN_UDP", "1", 1);
            for (const auto& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            exec_program(args, program.c_str());
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        if (typed_input) {
            ::close(in_pipe[0]);
            in_fd_ = in_pipe[1];
        }
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
    }
    ~ServerProgram() {
        if (!finished_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Standard output as read so far.
    const std::string& output() const { return out_; }

    // Reads standard output until it holds `text` (at `from` or after); false when the program closed it
    // first or 20 s passed.
    bool wait_for(std::string_view text, std::size_t from = 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out_.find(text, from) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_fd_ < 0) return false;
            pollfd fd{out_fd_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            out_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Whether the program still runs.
    bool running() {
        int wstatus = 0;
        return !finished_ && ::waitpid(pid_, &wstatus, WNOHANG) == 0;
    }

    void signal(int number) { ::kill(pid_, number); }

    // Writes a console line to the program's standard input (with typed input only).
    void type(std::string_view line) {
        std::string text = std::string(line) + "\n";
        if (in_fd_ >= 0 && ::write(in_fd_, text.data(), text.size()) < 0) {
        }
    }

    // Everything the program wrote, once it has ended, and its status.
    Ran finish() {
        if (in_fd_ >= 0) ::close(in_fd_);
        in_fd_ = -1;
        Ran ran = collect(pid_, out_fd_, err_fd_);
        ran.out = out_ + ran.out;
        finished_ = true;
        return ran;
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    std::string out_;
    bool finished_ = false;
};

// Runs the real server program to its end; a server that came up is stopped
// with ctrl-c once it has printed its start lines.
inline Ran run_program(const std::vector<std::string>& args, const std::filesystem::path& folder,
                       const std::vector<std::string>& env = {}) {
    ServerProgram program(args, folder, env);
    if (program.wait_for("world: ")) program.signal(SIGINT);
    return program.finish();
}
