#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

// What the server program did with one command line.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Log lines with their clock and any key (64 hex digits) made stable.
inline std::string stable(std::string text) {
    text = std::regex_replace(text, std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} "), "$1HH:MM:SS ");
    return std::regex_replace(text, std::regex("[0-9a-f]{64}"), "KEY");
}

// In a child process: becomes the real server program with `args`.
[[noreturn]] inline void exec_program(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(TAVO_SERVER_BINARY)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TAVO_SERVER_BINARY, argv.data());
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

// Runs the real server program in `folder`, standard input from /dev/null,
// with the variables of `env` ("NAME=value") set on top of the test's own,
// for at most 20 seconds.
inline Ran run_program(const std::vector<std::string>& args, const std::filesystem::path& folder,
                       const std::vector<std::string>& env = {}) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        // A program that hangs is ended, and shows as a status of -1.
        ::alarm(20);
        for (const auto& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        exec_program(args);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    return collect(pid, out_pipe[0], err_pipe[0]);
}
