#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

// Consecutive UDP ports on 127.0.0.1, all free when found and held by the test
// until released, so that tests running at the same time never share one.
class PortRun {
public:
    explicit PortRun(int count) {
        std::mt19937 random(std::random_device{}());
        for (int tries = 0; tries < 200 && fds_.empty(); ++tries) {
            auto first = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 60000)(random));
            std::vector<int> held;
            for (int i = 0; i < count; ++i) {
                int fd = bound(static_cast<std::uint16_t>(first + i));
                if (fd < 0) break;
                held.push_back(fd);
            }
            if (static_cast<int>(held.size()) == count) {
                first_ = first;
                fds_ = std::move(held);
            } else {
                for (int fd : held)
                    ::close(fd);
            }
        }
    }
    ~PortRun() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    PortRun(const PortRun&) = delete;
    PortRun& operator=(const PortRun&) = delete;

    std::uint16_t port(int i = 0) const { return static_cast<std::uint16_t>(first_ + i); }
    bool found() const { return !fds_.empty(); }
    // Lets the port go, for the server to take.
    void release(int i) {
        ::close(fds_[i]);
        fds_[i] = -1;
    }

private:
    static int bound(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
        ::close(fd);
        return -1;
    }

    std::uint16_t first_ = 0;
    std::vector<int> fds_;
};
