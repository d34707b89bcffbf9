#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "security/identity.hpp"
#include "quic_loop.hpp"
#include "temp_dir.hpp"
#include "net/udp_transport.hpp"

namespace norv_net {
namespace {

namespace fs = std::filesystem;

std::set<int> open_descriptors() {
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

// What the server opens while it starts (its key, its certificate, its socket
// with the QUIC endpoint and the runtime under it, a connection) must not leak
// into a program it starts later.
TEST(Descriptors, EverythingOpenedAtStartUpIsCloseOnExec) {
    const std::set<int> before = open_descriptors();
    TempDir dir;
    ASSERT_TRUE(identity::load_or_create(dir.path() / "tavo-server.key").ok());
    auto identity = tls::server_config(dir.path() / "tavo-server.cert", false);
    ASSERT_TRUE(identity.ok());
    asio::io_context io;
    std::set<int> seen;
    ASSERT_TRUE(test_support::run_connected(io, [&](quic::Connection&, quic::Connection&) -> asio::awaitable<void> {
        auto bound = udp_transport::bind_nonblocking(io.get_executor(), asio::ip::address_v4::loopback());
        EXPECT_TRUE(bound.has_value());
        for (int fd : open_descriptors()) {
            int flags = ::fcntl(fd, F_GETFD);
            // Gone already: the listing's own descriptor.
            if (before.count(fd) || (flags < 0 && errno == EBADF)) continue;
            seen.insert(fd);
            std::error_code ec;
            EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC))
                << fd << " " << fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        }
        co_return;
    }));
    EXPECT_GE(seen.size(), 3u);  // the sockets and the runtime's own at least
}

}  // namespace
}  // namespace norv_net
