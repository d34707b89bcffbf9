/*
 * Serves LAN probes from one UDP socket with replies that were prepared beforehand. The responder
 * coroutine waits until the socket is readable, takes one datagram without blocking, has its
 * prefix, encoding and sender checked, and sends the matching replies while the budget lasts.
 * Buffer, budget and interface table live in the coroutine's frame, so they carry over from probe
 * to probe and no other task touches them. The socket should come from bind_lan: senders beyond
 * loopback are accepted only with the arriving interface, which the kernel reports once IP_PKTINFO
 * is on.
 */
#include "nearby/responder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "nearby/reply.hpp"
#include "net/local_address.hpp"
#include "net/socket.hpp"

namespace norv_net::nearby {

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr std::size_t kProbeBuffer = 512;
constexpr auto kPause = 5ms;
constexpr auto kTableAge = 1s;

struct Probe {
    std::size_t size = 0;
    udp::endpoint from;
    std::optional<unsigned> interface;  // where it came in, when the socket tells
};

// One datagram at a time. Nothing when none is waiting (`failed` false) or on
// a receive failure, a datagram over the buffer included.
std::optional<Probe> receive(udp::socket& socket, std::span<std::byte, kProbeBuffer> buffer, bool& failed) {
    sockaddr_storage from{};
    // Room for one in_pktinfo message, aligned because the CMSG macros read cmsghdr structures in
    // place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec part{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    // EAGAIN is no failure: the wakeup simply had no datagram left to read, and the caller waits
    // again at once. A datagram of 513 bytes or more sets MSG_TRUNC; it is consumed and counted as
    // a failure, so its first 512 bytes are never taken for a probe.
    failed = (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (n >= 0 && (msg.msg_flags & MSG_TRUNC));
    if (n < 0 || failed) return std::nullopt;
    Probe probe;
    probe.size = static_cast<std::size_t>(n);
    probe.from.resize(msg.msg_namelen);
    std::memcpy(probe.from.data(), &from, std::min<std::size_t>(msg.msg_namelen, sizeof from));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied out rather than cast, since CMSG_DATA does not promise the alignment of
            // in_pktinfo.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            probe.interface = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    return probe;
}

// The interfaces' networks, read again once they are a second old.
class Networks {
public:
    explicit Networks(const Clock& clock) : clock_(clock) {}

    bool on_link(unsigned interface, const asio::ip::address_v4& sender) {
        Clock::time_point now = clock_.now();
        // Rows read at 10.0 s still serve a probe at 10.9 s and are replaced at 11.0 s. An empty
        // table is kept for a second like any other, and during that time no sender is on link.
        if (!read_at_ || now - *read_at_ >= kTableAge) {
            rows_ = net::address_table();
            read_at_ = now;
        }
        return net::on_link(rows_, interface, sender);
    }

private:
    const Clock& clock_;
    std::optional<Clock::time_point> read_at_;
    std::vector<net::Ipv4Row> rows_;
};

// The request of a probe worth answering, else nothing.
std::optional<std::string_view> request_of(std::string_view datagram, const Probe& probe, Networks& networks) {
    if (!datagram.starts_with(kProbePrefix) || !text::is_utf8(datagram)) return std::nullopt;
    const asio::ip::address sender = probe.from.address();
    if (!net::is_local_addr(sender)) return std::nullopt;
    if (!net::is_loopback(sender)) {
        // The order matters: to_v4 throws on an IPv6 address, and the interface index may be
        // absent. An IPv4-mapped sender that is not loopback is refused here, as is_v4 is false
        // for it.
        if (!sender.is_v4() || !probe.interface || !networks.on_link(*probe.interface, sender.to_v4()))
            return std::nullopt;
    }
    // A view into the caller's buffer, good only until the next receive overwrites it.
    return text::trim_white_space(datagram.substr(kProbePrefix.size()));
}

}  // namespace

// Counts in windows of one second. A window starts with the first call after the previous one has
// run out, not on whole seconds of the clock.
bool ReplyBudget::take(const asio::ip::address& sender) {
    Clock::time_point now = clock_.now();
    if (!since_ || now - *since_ >= 1s) {
        since_ = now;
        all_ = 0;
        senders_.clear();
    }
    // Tested before the map is touched, so a spent window adds no entry for a new sender and the
    // map stays within kInAll.
    if (all_ >= kInAll) return false;
    std::size_t& sent = senders_[sender];
    if (sent >= kPerSender) return false;
    ++sent;
    ++all_;
    return true;
}

std::optional<udp::socket> bind_lan(const asio::any_io_executor& executor, const asio::ip::address& game) {
    const bool loopback = net::is_loopback(game);
    const asio::ip::address at = loopback ? game : asio::ip::address(asio::ip::address_v4::any());
    for (unsigned port = kFirstPort; port <= kLastPort; ++port) {
        auto bound = socket::bind_udp(executor, udp::endpoint(at, static_cast<std::uint16_t>(port)));
        if (!bound) continue;
        int on = 1;
        // Gives up instead of trying the next port. Without the interface index request_of would
        // turn away every sender but loopback; a loopback socket does not need it.
        if (!loopback && ::setsockopt(bound->native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
            return std::nullopt;
        return std::move(*bound);
    }
    return std::nullopt;
}

// The clock is held by reference across every suspension and has to outlive the coroutine, while
// the socket and the names are owned by its frame.
asio::awaitable<void> responder(udp::socket socket, std::shared_ptr<const server::NearbyNames> names,
                                const Clock& clock) {
    std::array<std::byte, kProbeBuffer> buffer;
    ReplyBudget budget(clock);
    Networks networks(clock);
    asio::steady_timer pause(socket.get_executor());
    while (socket.is_open()) {
        std::error_code failed;
        co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, failed));
        // Cancelling the wait or closing the socket ends the loop; any other wait error is treated
        // like a failed receive.
        if (failed == asio::error::operation_aborted || !socket.is_open()) co_return;
        bool broken = bool(failed);
        auto probe = broken ? std::nullopt : receive(socket, buffer, broken);
        if (!probe) {
            if (!broken) continue;
            // An error that persists would make the wait return at once every time, so the pause
            // keeps the loop from spinning.
            pause.expires_after(kPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, failed));
            continue;
        }
        auto request = request_of(text_of(ByteView(buffer).first(probe->size)), *probe, networks);
        if (!request) continue;
        for (const std::shared_ptr<const Bytes>& reply : names->matches(*request)) {
            // Taken before the send, so a reply that fails to leave still counts. With five
            // matches for a new sender within one window, four go out and the fifth ends the loop.
            if (!budget.take(probe->from.address())) break;
            co_await socket.async_send_to(asio::buffer(*reply), probe->from,
                                          asio::redirect_error(asio::use_awaitable, failed));
        }
    }
}

}  // namespace norv_net::nearby
