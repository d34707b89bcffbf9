/*
 * Moves datagrams through one UDP socket on Linux, batched by the kernel where that can be set up
 * and one at a time otherwise. make prepares the socket and builds the Transport that the later
 * calls share; its tuned layer and its plain flag decide which path try_send and try_recv take. A
 * tuned send that the kernel refuses as such sets plain for good, and the segment counts reported
 * to the caller fall to 1 with it. Sending is try_send, then wait_writable after a would-block;
 * receiving is recv, which repeats try_recv until something comes. Failures that concern one peer
 * or one datagram are turned into a done send or an empty datagram, so the endpoint keeps running.
 */
#include "net/udp_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.hpp"

#ifndef UDP_SEGMENT
// Older system headers lack this name; the number is part of the kernel's interface, so defining
// it here is enough to ask a kernel that has the option.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace norv_net::udp_transport {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// Awaited operations give their error as a value in a tuple instead of throwing, which lets the
// coroutines below treat an error as an ordinary outcome.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// The kernel takes at most 64 segments per GSO send on every version we run on.
constexpr std::size_t kGsoSegments = 64;
// Only what recv_segments reports; the real size of the pieces in a buffer comes with each receive
// as a control message.
constexpr std::size_t kGroSegments = 64;
// Bounds the arrays that a tuned receive keeps on the stack; a caller with more buffers gets at
// most this many filled per call.
constexpr std::size_t kRecvBatch = 64;

// Must run directly after the failed call, since any later system call may overwrite errno.
std::error_code last_os_error() { return {errno, std::system_category()}; }

bool would_block(std::error_code ec) {
    return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

// A failed getsockname counts as IPv4, so the caller gets no separate error.
bool socket_is_v6(int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6;
}

// The destination as the socket's family takes it: an IPv6 socket reaches an
// IPv4 peer through the mapped form.
socklen_t to_sockaddr(const UdpAddress& to, bool v6_socket, sockaddr_storage& out) {
    UdpAddress target = to;
    if (v6_socket && to.address().is_v4()) {
        target = UdpAddress(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
    }
    // The returned length is that of the chosen family's structure, not of sockaddr_storage; the
    // kernel reads the address by it.
    std::memcpy(&out, target.data(), target.size());
    return static_cast<socklen_t>(target.size());
}

UdpAddress from_sockaddr(const sockaddr_storage& from) {
    // With a family other than the two below, the result stays the default endpoint. The copied
    // bytes carry the family and the port too, so nothing else has to be set.
    UdpAddress out;
    if (from.ss_family == AF_INET) {
        std::memcpy(out.data(), &from, sizeof(sockaddr_in));
    } else if (from.ss_family == AF_INET6) {
        std::memcpy(out.data(), &from, sizeof(sockaddr_in6));
    }
    return unmapped(out);
}

asio::ip::address unmapped_address(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// Linux has no error for a datagram larger than the buffer (Windows: 10040,
// WSAEMSGSIZE); it cuts the datagram and sets MSG_TRUNC. An ICMP port
// unreachable for an earlier send (Windows: 10054, WSAECONNRESET) is
// ECONNREFUSED. Both become an empty datagram, so one unreachable peer or one
// oversized datagram can't stop the endpoint.
void mark_empty(RecvMeta& meta) {
    // The length of 0 tells the caller to skip the entry. The stride is 1 rather than 0 so that
    // code dividing or stepping by it still works.
    meta = RecvMeta{UdpAddress(asio::ip::address_v6::any(), 0), 0, 1, std::nullopt, std::nullopt};
}

// Serves both errno codes and the codes from Asio's receives, hence the comparison with the
// portable condition.
bool is_port_unreachable(std::error_code ec) { return ec == std::errc::connection_refused; }

// Holds nothing that changes after construction: the descriptor comes with each call, and the
// buffers of a call live on its stack.
class LinuxTuned final : public TunedLayer {
public:
    LinuxTuned(bool v6, std::size_t segments) : v6_(v6), segments_(segments) {}

    // Hands the whole transmit to the kernel in one sendmsg. Segment size, ECN mark and source
    // address travel as control messages and so apply to this send alone, leaving the socket's
    // options as they are.
    std::error_code send(int fd, const Transmit& transmit) override {
        sockaddr_storage to{};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = to_sockaddr(transmit.destination, v6_, to);
        // iovec has no const form; sendmsg only reads the bytes.
        iovec iov{const_cast<std::byte*>(transmit.contents.data()), transmit.contents.size()};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;

        // Room for all three messages at once, the address counted at its larger IPv6 size. The
        // zero fill matters: CMSG_NXTHDR may look at the length field of the next header, which
        // must not hold stray bytes.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int)) +
                                              CMSG_SPACE(sizeof(in6_pktinfo))>
            control{};
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        std::size_t used = 0;
        // Writes one control message at cm and moves on. The order of the calls is free, but their
        // total must stay within the array above, because cm is null once no further header fits.
        auto add = [&](int level, int type, const void* value, std::size_t size) {
            cm->cmsg_level = level;
            cm->cmsg_type = type;
            cm->cmsg_len = CMSG_LEN(size);
            std::memcpy(CMSG_DATA(cm), value, size);
            used += CMSG_SPACE(size);
            cm = CMSG_NXTHDR(&msg, cm);
        };
        // Contents that fit in one segment need no GSO. For example, 3000 bytes with a segment
        // size of 1200 leave as 1200, 1200 and 600, while 1200 bytes with the same size go without
        // the option.
        if (transmit.segment_size && *transmit.segment_size < transmit.contents.size()) {
            std::uint16_t size = static_cast<std::uint16_t>(std::min<std::size_t>(*transmit.segment_size, 0xffff));
            add(SOL_UDP, UDP_SEGMENT, &size, sizeof size);
        }
        // The peer's family decides the option, not the socket's: traffic to a mapped address on
        // an IPv6 socket leaves as IPv4 and takes the IPv4 mark.
        bool v4_peer = transmit.destination.address().is_v4();
        if (transmit.ecn != Ecn::NotEct) {
            int tos = static_cast<int>(transmit.ecn);
            add(v4_peer ? IPPROTO_IP : IPPROTO_IPV6, v4_peer ? IP_TOS : IPV6_TCLASS, &tos, sizeof tos);
        }
        if (transmit.source) {
            asio::ip::address source = unmapped_address(*transmit.source);
            if (source.is_v4()) {
                // The interface index stays 0, so only the source address is fixed and routing
                // still picks the interface.
                in_pktinfo info{};
                auto bytes = source.to_v4().to_bytes();
                std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
                add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
            } else {
                in6_pktinfo info{};
                auto bytes = source.to_v6().to_bytes();
                std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
                add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
            }
        }
        // First the full size, so that the CMSG macros could walk the array; now only what was
        // filled, or the kernel would parse the empty rest. On a 64-bit system a segment size and
        // an ECN mark make 24 + 24 = 48 bytes.
        msg.msg_controllen = used;
        if (used == 0) msg.msg_control = nullptr;
        if (::sendmsg(fd, &msg, 0) < 0) return last_os_error();
        return {};
    }

    // Fills up to one batch with a single recvmmsg. Entry i of metas describes buffer i, and the
    // returned count includes truncated datagrams, whose entries are marked empty so that the
    // positions still match.
    RecvCount recv(int fd, RecvBuffers buffers, std::span<RecvMeta> metas) override {
        // Three integers (IPv4 TOS, IPv6 traffic class, GRO size) and both address forms, so no
        // control message is cut off whichever family the datagram has.
        constexpr std::size_t kControl =
            CMSG_SPACE(sizeof(int)) * 3 + CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
        std::size_t count = std::min({buffers.size(), metas.size(), kRecvBatch});
        // Only the entries used are filled: clearing all of them on every call costs more than a small receive.
        std::array<mmsghdr, kRecvBatch> msgs;
        std::array<iovec, kRecvBatch> iovs;
        std::array<sockaddr_storage, kRecvBatch> names;
        alignas(cmsghdr) std::array<std::array<char, kControl>, kRecvBatch> controls;
        for (std::size_t i = 0; i < count; ++i) {
            msgs[i] = {};
            iovs[i] = {buffers[i].data(), buffers[i].size()};
            msgs[i].msg_hdr.msg_name = &names[i];
            msgs[i].msg_hdr.msg_namelen = sizeof names[i];
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = controls[i].data();
            // The kernel overwrites this and the name length with what it wrote, so both are set
            // afresh for every call.
            msgs[i].msg_hdr.msg_controllen = kControl;
        }
        int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0, nullptr);
        if (got < 0) return Err{last_os_error()};
        for (int i = 0; i < got; ++i) {
            msghdr& hdr = msgs[i].msg_hdr;
            RecvMeta& meta = metas[i];
            // The rest of a cut datagram is gone, and a partial packet is of no use to QUIC; the
            // whole is given up.
            if (hdr.msg_flags & MSG_TRUNC) {
                mark_empty(meta);
                continue;
            }
            // Stride equal to length means one datagram; a GRO control message read below replaces
            // it with the smaller piece size.
            meta = RecvMeta{from_sockaddr(names[i]), msgs[i].msg_len, msgs[i].msg_len, std::nullopt, std::nullopt};
            for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm != nullptr; cm = CMSG_NXTHDR(&hdr, cm)) {
                read_control(*cm, meta);
            }
            // Reached only by a datagram of zero bytes, since its stride was copied from its
            // length.
            if (meta.stride == 0) meta.stride = 1;
        }
        return static_cast<std::size_t>(got);
    }

    std::size_t max_segments() const override { return segments_; }

private:
    // Copies each value out with memcpy because the data area has no promised type or alignment.
    // Kinds it doesn't know are passed over.
    static void read_control(const cmsghdr& cm, RecvMeta& meta) {
        if (cm.cmsg_level == IPPROTO_IP && cm.cmsg_type == IP_TOS) {
            // Linux delivers the IPv4 TOS as a single byte, but the IPv6 traffic class below as an
            // int; reading the wrong width would take in bytes that aren't part of the value.
            unsigned char tos = 0;
            std::memcpy(&tos, CMSG_DATA(&cm), sizeof tos);
            // The low two bits are the ECN field, the upper six the DSCP. A TOS of 0xBA gives 0xBA
            // & 3 = 2, which is Ect0.
            meta.ecn = static_cast<Ecn>(tos & 3);
        } else if (cm.cmsg_level == IPPROTO_IPV6 && cm.cmsg_type == IPV6_TCLASS) {
            int tclass = 0;
            std::memcpy(&tclass, CMSG_DATA(&cm), sizeof tclass);
            meta.ecn = static_cast<Ecn>(tclass & 3);
        } else if (cm.cmsg_level == IPPROTO_IP && cm.cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(&cm), sizeof info);
            asio::ip::address_v4::bytes_type bytes{};
            // ipi_addr is the destination from the packet's header; when sending, the address goes
            // in ipi_spec_dst instead.
            std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
            meta.destination = asio::ip::address_v4(bytes);
        } else if (cm.cmsg_level == IPPROTO_IPV6 && cm.cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(&cm), sizeof info);
            asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
            meta.destination = unmapped_address(asio::ip::address_v6(bytes));
        } else if (cm.cmsg_level == SOL_UDP && cm.cmsg_type == UDP_GRO) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(&cm), sizeof segment);
            // A buffer of 3000 bytes with a segment of 1200 holds datagrams of 1200, 1200 and 600.
            // A value of zero or less is ignored and the stride stays the full length.
            if (segment > 0) meta.stride = static_cast<std::size_t>(segment);
        }
    }

    bool v6_;
    // 1 when the kernel lacks GSO, otherwise the most datagrams the caller may put in one
    // transmit.
    std::size_t segments_;
};

std::error_code set_int(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return last_os_error();
    return {};
}

// Takes one datagram into the first buffer and leaves the others untouched. It reads no control
// messages, so the ECN mark and the local address stay unset.
RecvCount plain_recv(Transport& transport, RecvBuffers buffers, std::span<RecvMeta> metas) {
    // No room to receive is a success with a count of 0, not a would-block, so recv returns
    // instead of waiting.
    if (buffers.empty() || metas.empty()) return std::size_t{0};
    sockaddr_storage from{};
    iovec iov{buffers[0].data(), buffers[0].size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got = ::recvmsg(transport.io.native_handle(), &msg, 0);
    if (got < 0) return Err{last_os_error()};
    if (msg.msg_flags & MSG_TRUNC) {
        mark_empty(metas[0]);
    } else {
        std::size_t length = static_cast<std::size_t>(got);
        metas[0] = RecvMeta{from_sockaddr(from), length, length == 0 ? 1 : length, std::nullopt, std::nullopt};
    }
    return std::size_t{1};
}

// Does in a loop what GSO does in the kernel: 3000 bytes with a segment size of 1200 go out from
// offsets 0, 1200 and 2400. The ECN mark and the source address of the transmit are not applied
// here.
std::error_code plain_send(Transport& transport, const Transmit& transmit) {
    const std::size_t total = transmit.contents.size();
    // Without a segment size the contents are one datagram. The minimum of 1 keeps the loop moving
    // forward if the size given is 0.
    const std::size_t segment = std::max<std::size_t>(1, transmit.segment_size.value_or(total));
    for (std::size_t offset = 0; offset < total; offset += segment) {
        std::size_t size = std::min(segment, total - offset);
        std::error_code ec = send_to(transport.io.native_handle(), transport.v6_socket,
                                     transmit.contents.subspan(offset, size), transmit.destination);
        if (!ec) continue;
        // The QUIC stack would send the whole transmit again after a
        // would-block, repeating the datagrams that already left.
        if (offset > 0 && would_block(ec)) return {};
        return note_send_error(transport, ec);
    }
    return {};
}

}  // namespace

std::error_code send_to(int fd, bool v6_socket, ByteView bytes, const UdpAddress& to) {
    sockaddr_storage target{};
    socklen_t length = to_sockaddr(to, v6_socket, target);
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), length) < 0) {
        return last_os_error();
    }
    return {};
}

std::string error_text(std::error_code ec) {
    return ec.category() == std::system_category() ? os_error(ec.value()) : ec.message();
}

UdpAddress unmapped(const UdpAddress& endpoint) { return UdpAddress(unmapped_address(endpoint.address()), endpoint.port()); }

// Options the tuned path depends on are chained through ec, so the first refusal skips the rest
// and fails the setup; options it can do without are set with the result ignored.
Result<std::unique_ptr<TunedLayer>, std::error_code> setup_tuned(int fd) {
    bool v6 = socket_is_v6(fd);
    std::error_code ec;
    if (v6) {
        if (!ec) ec = set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
        if (!ec) ec = set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        if (!ec) ec = set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
        if (!ec) ec = set_int(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1);
        // IPv4 peers of a dual-stack socket: refused on an IPv6-only socket, which never has them.
        set_int(fd, IPPROTO_IP, IP_RECVTOS, 1);
        set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
        set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    } else {
        if (!ec) ec = set_int(fd, IPPROTO_IP, IP_RECVTOS, 1);
        if (!ec) ec = set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
        // Don't-fragment without refusing sends above the path MTU: QUIC probes the MTU itself.
        if (!ec) ec = set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    }
    if (ec) return Err{ec};
    // Kernels without GRO deliver one datagram per buffer, which is still correct.
    set_int(fd, SOL_UDP, UDP_GRO, 1);
    int gso = 0;
    socklen_t len = sizeof gso;
    // Being able to read the option shows that the kernel knows GSO. It is not switched on for the
    // socket, because send gives the segment size with each transmit.
    std::size_t segments = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &gso, &len) == 0 ? kGsoSegments : 1;
    return std::unique_ptr<TunedLayer>(std::make_unique<LinuxTuned>(v6, segments));
}

std::ostream& operator<<(std::ostream& out, const Transport& transport) {
    return out << "Transport { io: " << (transport.v6_socket ? "UDP/IPv6" : "UDP/IPv4")
               << ", tuned: " << (transport.tuned ? "set up" : "none")
               << ", plain: " << (transport.plain.load() ? "true" : "false")
               << ", last_error: " << (transport.last_error ? "set" : "none") << " }";
}

// Takes the socket over: on an error return it is closed with the parameter. A failed tuning is no
// error and leads to the plain path.
Result<Made, std::error_code> make(asio::ip::udp::socket socket, bool plain, LogSink log, const TunedSetup& setup) {
    // Asio opens its sockets without close-on-exec: a program the server starts must not inherit the port.
    if (int flags = ::fcntl(socket.native_handle(), F_GETFD);
        flags < 0 || ::fcntl(socket.native_handle(), F_SETFD, flags | FD_CLOEXEC) < 0) {
        return Err{last_os_error()};
    }
    // The tuned path is the usual one and goes unsaid; a plain one is told, since it costs the server more.
    std::unique_ptr<TunedLayer> tuned;
    if (plain) {
        log("Tavo: plain UDP (TAVO_PLAIN_UDP=1)");
    } else if (auto set_up = setup(socket.native_handle())) {
        tuned = std::move(*set_up);
    } else {
        log("Tavo: plain UDP (tuning failed: " + error_text(set_up.error()) + ")");
    }

    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return Err{ec};
    // A second descriptor for the same socket, owned by the caller through Made. The two share one
    // binding and one receive queue, and the port stays taken until both are closed.
    RawHandle duplicate(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
    if (duplicate.get() < 0) return Err{last_os_error()};
    int flags = ::fcntl(duplicate.get(), F_GETFL);
    if (flags < 0 || ::fcntl(duplicate.get(), F_SETFL, flags | O_NONBLOCK) < 0) return Err{last_os_error()};

    // The socket came registered with its executor's reactor.
    bool is_plain = tuned == nullptr;
    // Asked before the socket is moved into the transport below.
    bool v6 = socket_is_v6(socket.native_handle());
    // The atomic and the mutex can't be moved, so the object is built in place, its values in the
    // order the members are declared.
    auto transport = std::unique_ptr<Transport>(
        new Transport{std::move(socket), std::move(tuned), {is_plain}, {}, std::nullopt, std::move(log), v6});
    return Made{std::move(transport), std::move(duplicate)};
}

// Tries the tuned send unless plain is set. plain starts out true when there is no tuned layer,
// which is what makes the unchecked use of tuned here valid.
std::error_code try_send(Transport& transport, const Transmit& transmit) {
    if (!transport.plain.load(std::memory_order_acquire)) {
        std::error_code ec = transport.tuned->send(transport.io.native_handle(), transmit);
        // EINVAL is the kernel refusing the batched send itself (Windows reports
        // it as 10022, WSAEINVAL). EIO is Linux refusing GSO on a device that
        // can't checksum segments: it would refuse every later send as well.
        if (ec != std::errc::invalid_argument && ec != std::errc::io_error) return note_send_error(transport, ec);
        // exchange returns the old value, so of several senders failing at once just one writes
        // the line. The refused transmit isn't lost: it goes out through plain_send below.
        if (!transport.plain.exchange(true)) {
            transport.log("Tavo: plain UDP send (tuned send failed: " + error_text(ec) + ")");
        }
    }
    return plain_send(transport, transmit);
}

// The clock time is a parameter so that a caller can supply its own; last_error holds the time of
// the last line written, not of the last failure.
std::error_code note_send_error(Transport& transport, std::error_code outcome, Clock::time_point now) {
    if (!outcome || would_block(outcome)) return outcome;
    // A sender that finds the lock taken doesn't wait: its failure goes unlogged, which keeps the
    // send path from blocking on the log.
    std::unique_lock lock(transport.last_error_lock, std::try_to_lock);
    if (lock.owns_lock()) {
        // The cast drops fractions, so more than 59 means at least 60 full seconds: after 59.9 s
        // the line is still held back, after 60 s it is written.
        if (!transport.last_error ||
            std::chrono::duration_cast<std::chrono::seconds>(now - *transport.last_error) > 59s) {
            transport.last_error = now;
            transport.log("Tavo: UDP send dropped: " + error_text(outcome));
        }
    }
    return {};
}

RecvCount try_recv(Transport& transport, RecvBuffers buffers, std::span<RecvMeta> metas) {
    RecvCount got = transport.plain.load(std::memory_order_acquire) || !transport.tuned
                        ? plain_recv(transport, buffers, metas)
                        : transport.tuned->recv(transport.io.native_handle(), buffers, metas);
    // The error belongs to an earlier send, not to this receive. Reporting it as one empty entry
    // lets the caller carry on with its loop.
    if (!got && is_port_unreachable(got.error()) && !metas.empty()) {
        mark_empty(metas[0]);
        return std::size_t{1};
    }
    return got;
}

asio::awaitable<RecvCount> recv(Transport& transport, RecvBuffers buffers, std::span<RecvMeta> metas) {
    for (;;) {
        RecvCount got = try_recv(transport, buffers, metas);
        // Any success ends the wait, even one whose entries are all empty; only a would-block goes
        // on to sleep.
        if (got || !would_block(got.error())) co_return got;
        // A zero-byte peek waits for readiness the way Asio's own receives do:
        // it tries at once before sleeping, so a datagram that arrived after the
        // would-block above is not left waiting for the next one.
        std::array<std::byte, 1> none{};
        auto [ec, n] =
            co_await transport.io.async_receive(asio::buffer(none.data(), 0), asio::socket_base::message_peek, nothrow);
        (void)n;
        // The peek has already taken the pending error off the socket, so the next try_recv would
        // not see it; it is turned into an empty entry here.
        if (ec && is_port_unreachable(ec) && !metas.empty()) {
            mark_empty(metas[0]);
            co_return std::size_t{1};
        }
        if (ec) co_return Err{std::error_code(ec)};
    }
}

// Completes when the socket takes data again or with the error of the wait. Writable is no promise
// that the next send succeeds, so the caller must be ready to wait again.
asio::awaitable<std::error_code> wait_writable(Transport& transport) {
    asio::steady_timer guard(co_await asio::this_coro::executor);
    for (;;) {
        // A poll with no timeout reads the current state, which an edge-triggered wait alone can't
        // tell.
        pollfd ready{transport.io.native_handle(), POLLOUT, 0};
        if (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLOUT)) co_return std::error_code{};
        // Readiness that came between the poll and the wait would be missed
        // until the next edge; the short guard looks again.
        guard.expires_after(5ms);
        // The first to finish cancels the other. Index 0 is the socket, whether ready or failed;
        // index 1 is the guard, which leads to another poll.
        auto done =
            co_await (transport.io.async_wait(asio::socket_base::wait_write, nothrow) || guard.async_wait(nothrow));
        if (done.index() == 0) {
            auto [ec] = std::get<0>(done);
            if (ec) co_return std::error_code(ec);
            co_return std::error_code{};
        }
    }
}

std::size_t size_receive_buffer(Transport& transport, std::size_t bytes) {
    // The request is capped at half the int range because Linux doubles the value it is given. A
    // refusal is ignored, since the size read back below tells what holds.
    int fd = transport.io.native_handle();
    (void)set_int(fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX / 2)));
    int granted = 0;
    socklen_t len = sizeof granted;
    // If 1 MiB is asked for and the limit is 212992, Linux reports 425984 and the result is
    // 212992. A result of 0 means the size could not be read.
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return 0;
    // Linux reports twice what it keeps for datagrams: the other half is its own bookkeeping.
    return static_cast<std::size_t>(granted) / 2;
}

// May fall from the GSO count to 1 while running, once try_send has set plain, so a caller should
// ask again rather than keep the first answer.
std::size_t send_segments(const Transport& transport) {
    if (transport.plain.load(std::memory_order_acquire) || !transport.tuned) return 1;
    return transport.tuned->max_segments();
}

std::size_t recv_segments(const Transport& transport) {
    if (transport.plain.load(std::memory_order_acquire) || !transport.tuned) return 1;
    return kGroSegments;
}

// Goes by tuned and not by plain: the don't-fragment option set by setup_tuned stays on the socket
// even after sends have fallen back to the plain path.
bool may_fragment(const Transport& transport) { return transport.tuned == nullptr; }

Result<UdpAddress, std::error_code> local_address(Transport& transport) {
    asio::error_code ec;
    UdpAddress local = transport.io.local_endpoint(ec);
    if (ec) return Err{std::error_code(ec)};
    return unmapped(local);
}

// Binds an IPv4 socket to a port the kernel picks; the caller learns it from the socket, as Bound
// repeats only the address. Any failure gives nullopt without a reason.
std::optional<Bound> bind_nonblocking(const asio::any_io_executor& executor, asio::ip::address_v4 address) {
    // No SO_REUSEADDR: on a port-0 bind Linux would then hand one port to several sockets.
    asio::ip::udp::socket socket(executor);
    asio::error_code ec;
    // Opened directly rather than through Asio so that close-on-exec holds from the start, with no
    // moment in which a program started by another thread could inherit it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Ownership passes to the Asio socket only if this succeeds. On failure the descriptor is
    // closed by hand; after success the later error return leaves closing to the socket.
    socket.assign(asio::ip::udp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    socket.bind(UdpAddress(address, 0), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return std::nullopt;
    return Bound{std::move(socket), address};
}

}  // namespace norv_net::udp_transport
