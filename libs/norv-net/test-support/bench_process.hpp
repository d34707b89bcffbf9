#pragma once

// The child processes of a load benchmark, which carry the load apart from the server it measures, and the CPU
// time that tells the two apart.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace norv_net::test_support {

// CPU seconds of RUSAGE_SELF, RUSAGE_THREAD or RUSAGE_CHILDREN.
inline double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
    FILE* in = nullptr;
};

// A child process running `args`, its standard input and output piped to this one, on the cores `cpus` names
// when given. Its endpoints run one thread each and keep the default receive buffer: a size named for the server
// is the server's alone.
inline Child start_child(std::vector<std::string> args, const cpu_set_t* cpus = nullptr) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return {};
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        std::vector<char*> argv;
        for (auto& s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        if (cpus) (void)::sched_setaffinity(0, sizeof *cpus, cpus);
        ::setenv("TAVO_QUIC_WORKERS", "1", 1);
        ::unsetenv("TAVO_UDP_RECEIVE_BUFFER");
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    c.out = ::fdopen(from_child[0], "r");
    c.in = ::fdopen(to_child[1], "w");
    return c;
}

}  // namespace norv_net::test_support
