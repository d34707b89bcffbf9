#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// A UDP socket on a free loopback port, held until released.
class LoopbackPort {
public:
    LoopbackPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Goes in as the size of the address and is passed again by pointer, as getsockname writes
        // the real size back.
        socklen_t size = sizeof at;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), size);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
        port_ = std::to_string(ntohs(at.sin_port));
    }
    ~LoopbackPort() { release(); }
    // A copy would close the same descriptor twice.
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    void release() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second call do nothing, such as the destructor's after an early release.
        fd_ = -1;
    }
    const std::string& port() const { return port_; }

private:
    int fd_;
    std::string port_;
};
