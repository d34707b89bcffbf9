/*
 * Asks nearby servers for their entries over IPv4 UDP and gathers the answers by polling one
 * non-blocking socket until the time is up. Each reply is filtered by its source address, parsed
 * by read_reply, and merged with those already heard by fingerprint and key. Loopback is asked
 * first, and its answers win over those from the network.
 */
#include "nearby/probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "nearby/reply.hpp"
#include "net/local_address.hpp"
#include "net/udp_address.hpp"

namespace norv_net::nearby {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kWait = 300ms;
// For a named request this gives a server on this machine time to answer before anything is
// broadcast.
constexpr auto kBroadcastAfter = 40ms;
constexpr auto kNap = 2ms;
constexpr std::size_t kReplyBuffer = 2048;

// Closes the socket on every way out of probe. A copy would close it a second time, so keep a
// single owner.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Takes the address in host byte order. Send failures are ignored so that one unreachable target
// does not stop the rest.
void send_to_ports(int fd, std::string_view probe, std::uint32_t address) {
    for (unsigned port = kFirstPort; port <= kLastPort; ++port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(address);
        (void)::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

UdpAddress address_of(const sockaddr_storage& from, socklen_t length) {
    UdpAddress out;
    // The size is set before the copy and capped at the capacity, so the copy stays within the
    // endpoint's storage.
    out.resize(std::min<std::size_t>(length, out.capacity()));
    std::memcpy(out.data(), &from, out.size());
    return out;
}

std::string text_of(const UdpAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

}  // namespace

std::vector<proto::Listed> probe(std::string_view request) {
    Fd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) return {};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port zero lets the system pick a free port, and the replies come back to it.
    if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return {};
    int on = 1;
    (void)::setsockopt(socket.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

    std::string datagram = std::string(kProbePrefix) + std::string(request);
    const bool everyone = request == "*";
    const Steady::time_point start = Steady::now();
    send_to_ports(socket.fd, datagram, INADDR_LOOPBACK);

    std::vector<proto::Listed> heard;
    std::array<std::byte, kReplyBuffer> buffer;
    for (bool broadcast = false; Steady::now() - start < kWait;) {
        if (!broadcast && (everyone || Steady::now() - start >= kBroadcastAfter)) {
            broadcast = true;
            send_to_ports(socket.fd, datagram, INADDR_BROADCAST);
            for (const net::LocalIpv4& network : net::local_ipv4())
                send_to_ports(socket.fd, datagram, network.broadcast.to_uint());
        }
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        // With MSG_TRUNC the result is the datagram's full length even when it exceeds the buffer,
        // which lets the check below drop cut-off replies.
        ssize_t n =
            ::recvfrom(socket.fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) std::this_thread::sleep_for(kNap);
            continue;
        }
        if (static_cast<std::size_t>(n) > buffer.size()) continue;
        const UdpAddress sender = address_of(from, length);
        if (!net::is_local_addr(sender.address())) continue;
        auto entry = read_reply(ByteView(buffer).first(static_cast<std::size_t>(n)));
        if (!entry) continue;
        // The sender leaves this member empty, so it is filled from where the reply came from.
        entry->join = text_of(sender);
        const bool loopback = net::is_loopback(sender.address());
        auto same = std::find_if(heard.begin(), heard.end(), [&](const proto::Listed& e) {
            return e.fingerprint == entry->fingerprint && e.key == entry->key;
        });
        if (same == heard.end())
            heard.push_back(std::move(*entry));
        else if (loopback)
            *same = std::move(*entry);
        else
            continue;
        // A request for "*" keeps listening, since other servers may still answer.
        if (loopback && !everyone) break;
    }
    return heard;
}

}  // namespace norv_net::nearby
