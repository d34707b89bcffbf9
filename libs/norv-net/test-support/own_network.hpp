#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

// Moves the calling process into a network namespace of its own in which only
// loopback is up, so that nothing it sends (a router search's multicast, say)
// leaves it. As root a new namespace; otherwise one inside a new user
// namespace. False when neither can be made.
inline bool enter_own_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        auto write = [](const char* path, const std::string& text) {
            int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            return done;
        };
        if (!write("/proc/self/setgroups", "deny") || !write("/proc/self/uid_map", uid + " " + uid + " 1") ||
            !write("/proc/self/gid_map", gid + " " + gid + " 1")) {
            return false;
        }
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    ::close(fd);
    return up;
}

// Whether this process may make one, tried in a child so that the test's own network stays as it is.
inline bool own_network_possible() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(enter_own_network() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` in a child process inside a network of its own and gives what it wrote; none when no such network
// can be made. The child's threads and programs all stay in that network.
inline std::optional<std::string> in_own_network(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (!enter_own_network()) ::_exit(126);
        std::string said = body();
        ssize_t wrote = ::write(out[1], said.data(), said.size());
        ::_exit(wrote == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 126) return std::nullopt;
    return said;
}
