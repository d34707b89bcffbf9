/*
 * Starts child processes with posix_spawn and collects how they end. spawn is the common base:
 * Child::start uses it for a child that runs alongside with its output discarded, and run uses it
 * with two pipes, reading both until they close and then waiting. Wait statuses pass through
 * exit_of, and failures come back as errno values except in own_path. A pid is waited for once and
 * then forgotten, as the system may give the number to another process.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.hpp"

extern char** environ;

namespace tavo::process {

using norv_net::Err;
using norv_net::Result;

namespace {

constexpr std::size_t kCaptureLimit = 64 * 1024;

// Ties the destroy call to the scope, so every return from spawn frees the actions.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
    posix_spawnattr_t attr;
    Attributes() { posix_spawnattr_init(&attr); }
    ~Attributes() { posix_spawnattr_destroy(&attr); }
};

// Owns one descriptor, with -1 for none. Moving leaves -1 behind and reset stores -1 as it closes,
// so a descriptor is closed once even when reset is followed by the destructor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

// An exit with status 3 gives code 3 and no signal; a death by SIGKILL gives signal 9 and no code.
// Both stay empty for a status that is neither.
Exit exit_of(int status) {
    if (WIFEXITED(status)) return Exit{WEXITSTATUS(status), std::nullopt};
    return Exit{std::nullopt, WIFSIGNALED(status) ? std::optional<int>(WTERMSIG(status)) : std::nullopt};
}

// The "=" check keeps a name from matching a longer one: "PATH" matches "PATH=/bin" but not
// "PATHEXT=x".
bool named(std::string_view entry, std::string_view name) {
    return entry.starts_with(name) && entry.substr(name.size()).starts_with('=');
}

// Starts the child with standard input from /dev/null and its output on the
// given descriptors (-1: /dev/null). Every other descriptor of this program is
// close-on-exec, so the child inherits none of them.
Result<pid_t, int> spawn(const Spec& spec, int out, int err) {
    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
    for (auto [fd, target] : {std::pair{1, out}, std::pair{2, err}}) {
        if (target < 0) {
            posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", O_WRONLY, 0);
        } else {
            // The copy made by dup2 is not close-on-exec, so the child keeps 1 and 2 while the
            // pipe's original descriptors close.
            posix_spawn_file_actions_adddup2(&files.actions, target, fd);
        }
    }
    // This program ignores SIGPIPE and may block signals; the child starts with neither.
    Attributes attributes;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes.attr, &none);
    posix_spawnattr_setsigdefault(&attributes.attr, &defaults);
    posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_texts = environment(spec.set_env, spec.unset_env);
    // The pointers lead into the strings of env_texts, so that vector must stay unchanged and
    // alive until the spawn call is over. The same holds for arg_texts and argv below, and both
    // lists must end in a null pointer.
    std::vector<char*> envp;
    for (auto& text : env_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_texts{spec.program};
    arg_texts.insert(arg_texts.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& text : arg_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The search goes by this program's own PATH, not by one given in set_env.
    bool search = spec.program.find('/') == std::string::npos;
    int failed =
        search ? posix_spawnp(&pid, spec.program.c_str(), &files.actions, &attributes.attr, argv.data(), envp.data())
               : posix_spawn(&pid, spec.program.c_str(), &files.actions, &attributes.attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself and does not report through errno.
    if (failed != 0) return Err{failed};
    return pid;
}

// Blocks until the child ends and returns the raw wait status; a signal that interrupts the wait
// only restarts it.
Result<int, int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Err{errno};
    }
    return status;
}

}  // namespace

// Inherited entries named in either list are dropped before the new ones are appended, so no old
// value remains beside a new one. With HOME=/root inherited and HOME set to /tmp, only HOME=/tmp
// is left. A name in both lists ends up set.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set,
                                     const std::vector<std::string>& unset) {
    std::vector<std::string> texts;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool dropped = false;
        for (const auto& [name, value] : set)
            dropped = dropped || named(entry, name);
        for (const auto& name : unset)
            dropped = dropped || named(entry, name);
        if (!dropped) texts.emplace_back(entry);
    }
    for (const auto& [name, value] : set)
        texts.push_back(name + "=" + value);
    return texts;
}

Result<Child, int> Child::start(const Spec& spec) {
    auto pid = spawn(spec, -1, -1);
    if (!pid) return Err{pid.error()};
    return Child(*pid);
}

Child::~Child() { kill(); }

// WNOHANG makes waitpid return 0 while the child runs. Once the end has been reported, pid_ is -1
// and a further call gives ECHILD, so the caller has to keep the Exit.
Result<std::optional<Exit>, int> Child::try_wait() {
    if (pid_ < 0) return Err{ECHILD};
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got < 0) return Err{errno};
    if (got == 0) return std::optional<Exit>();
    pid_ = -1;
    return std::optional<Exit>(exit_of(status));
}

// Does nothing once the child has been waited for or moved from. SIGKILL can't be caught, and the
// wait after it leaves no zombie.
void Child::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait_for(pid_);
    pid_ = -1;
}

Result<Finished, int> run(const Spec& spec) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Err{errno};
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Err{errno};
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
    auto pid = spawn(spec, out_write.get(), err_write.get());
    if (!pid) return Err{pid.error()};
    // This program's write ends must be closed, or the pipes would never report their end and the
    // loop below would not finish.
    out_write.reset();
    err_write.reset();

    Finished finished;
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* into[2] = {&finished.out, &finished.err};
    int open = 2;
    // Both pipes are polled together, as reading one to its end first could leave the child
    // blocked on the other.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll skips a negative descriptor, so a finished pipe stays in the array without
                // waking the loop.
                fds[i].fd = -1;
                --open;
                continue;
            }
            // Read on past the limit, so a talkative child never blocks on a full pipe.
            std::size_t room = kCaptureLimit - std::min(kCaptureLimit, into[i]->size());
            // With 65,000 bytes kept and 4,096 read, room is 536, so 536 bytes are added and the
            // rest dropped.
            into[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
    }
    auto status = wait_for(*pid);
    if (!status) return Err{status.error()};
    finished.exit = exit_of(*status);
    return finished;
}

Result<std::filesystem::path> own_path() {
    std::error_code ec;
    // The kernel's link to the running executable, which doesn't depend on how the program was
    // called.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Err{norv_net::os_error(ec.value())};
    return path;
}

}  // namespace tavo::process
