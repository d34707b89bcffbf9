/*
 * Sends real loopback datagrams at the shared socket and checks what its demultiplexer turns into
 * knock or STUN events, what it leaves to QUIC and which peers the router filter admits. A typical
 * step sends from a plain peer socket, runs one recv_demux through receive_one, and compares the
 * length QUIC sees with the event read from a Subscription. That subscription has to exist before
 * the datagram is received, because a channel does not replay earlier events. Environment
 * variables are set before sk::make, and the event channel is also tested without a socket.
 */
#include "net/socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <asio/ip/v6_only.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "stun_wire.hpp"

namespace sk = norv_net::socket;
namespace ut = norv_net::udp_transport;
using asio::ip::udp;
using namespace norv_net::test_support;
using stun_wire::Bytes;

namespace {

// Twelve different bytes, the length of a STUN transaction id, so that a shifted or reordered copy
// would not compare equal.
const sk::Transaction kTransaction = {std::byte{1}, std::byte{2},  std::byte{3},  std::byte{4},
                                      std::byte{5}, std::byte{6},  std::byte{7},  std::byte{8},
                                      std::byte{9}, std::byte{10}, std::byte{11}, std::byte{12}};
// No socket here has this address, so a Mapped event can have it only from the contents of the
// answer.
const udp::endpoint kSeen(asio::ip::make_address_v4("198.51.100.7"), 40000);

// The io_context must outlive the returned socket, which runs on it.
std::shared_ptr<sk::Shared> make_shared_socket(asio::io_context& io, bool router, Lines& lines) {
    auto made = sk::make(loopback_socket(io), router, lines.sink());
    EXPECT_TRUE(made.ok());
    return *made;
}

// The asio socket was moved into the Shared, so its port has to be asked for through the QUIC
// side.
udp::endpoint local_of(sk::Shared& shared) {
    auto local = ut::local_address(*shared.quic);
    EXPECT_TRUE(local.ok());
    return *local;
}

// A datagram the demultiplexer keeps for itself still counts as received, but with length 0. An
// event and a non-zero length therefore exclude each other in the tests below.
struct Received {
    std::size_t length;
    std::optional<sk::Heard> heard;
};

// Receives one datagram through the demultiplexer: its length as QUIC sees it
// and the event it produced, if any.
Received receive_one(asio::io_context& io, sk::Shared& shared, sk::Subscription& subscription) {
    // Four buffers for one datagram: a stray second one could be received in the same call and
    // would then fail the count below.
    std::vector<std::vector<std::byte>> storage(4, std::vector<std::byte>(2048));
    std::vector<std::span<std::byte>> buffers(storage.begin(), storage.end());
    std::vector<ut::RecvMeta> metas(buffers.size());
    auto got = run_until_done(io, sk::recv_demux(shared, buffers, metas));
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(*got, 1u);
    // A deadline of now takes just what is already queued. That is enough because the event has to
    // be there by the time recv_demux completes.
    auto next = run_until_done(io, subscription.next(std::chrono::steady_clock::now()));
    Received out{metas[0].length, std::nullopt};
    if (auto* heard = std::get_if<sk::Heard>(&next)) {
        out.heard = *heard;
    } else {
        // No event must mean a plain timeout; a lagged or closed subscription is a failure.
        EXPECT_TRUE(std::holds_alternative<sk::Subscription::TimedOut>(next));
    }
    return out;
}

Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(std::byte(v));
    return out;
}

// With extra 0 this is the exact knock; otherwise filler bytes follow it.
Bytes knock_plus(std::size_t extra) {
    auto knock = sk::knock_datagram();
    Bytes out(knock.begin(), knock.end());
    out.resize(out.size() + extra, std::byte{0xee});
    return out;
}

class EnvVar {
public:
    // A null value means unset for the lifetime of the object, whatever the test was started with.
    // The environment belongs to the whole process, and the name is kept as a pointer, so it must
    // outlive the object.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Unsets the variable rather than restoring an earlier value.
    ~EnvVar() { ::unsetenv(name_); }

private:
    const char* name_;
};

}  // namespace

TEST(SharedSocket, PlainIsForcedOnlyByExactlyOne) {
    struct Case {
        const char* value;
        bool forced;
    };
    // The value is compared as a whole: neither blanks, a leading zero nor another word for yes
    // forces the plain path.
    const Case cases[] = {{nullptr, false}, {"1", true},   {"true", false}, {"01", false},
                          {" 1", false},    {"1 ", false}, {"", false},     {"0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
        EnvVar env("TAVO_PLAIN_UDP", c.value);
        asio::io_context io;
        Lines lines;
        auto shared = make_shared_socket(io, false, lines);
        // Only a plain path is told.
        ASSERT_LE(lines.all().size(), 1u);
        // A case that forces nothing may still end on the plain path and be told so, hence the
        // comparison of the text and not just of the count.
        EXPECT_EQ(!lines.all().empty() && lines.all()[0] == "Tavo: plain UDP (TAVO_PLAIN_UDP=1)", c.forced);
        // A null tuned pointer marks the plain path, and a line must be told exactly then.
        EXPECT_EQ(shared->quic->tuned == nullptr, !lines.all().empty());
    }
}

TEST(SharedSocket, ReceiveBufferAsTheVariableNamesItAndACapIsTold) {
    // The kernel's cap differs between machines, so the expectations are computed from it.
    std::ifstream limit_file("/proc/sys/net/core/rmem_max");
    std::size_t limit = 0;
    limit_file >> limit;
    ASSERT_GT(limit, 0u);
    struct Case {
        const char* value;
        std::size_t at_least;  // what the socket holds then
        bool told;
    };
    // Twice the limit is over the cap on any machine. With a limit of 212992 the test asks for
    // 425984. The string must outlive the cases, which keep a pointer into it.
    const std::string beyond = std::to_string(limit * 2);
    // Unset and unreadable values both fall back to kReceiveBuffer. If the kernel caps that
    // default nothing is told; the message is for a size someone asked for.
    const Case cases[] = {{nullptr, std::min(sk::kReceiveBuffer, limit), false},
                          {"65536", 65536, false},
                          {beyond.c_str(), limit, true},
                          {"a lot", std::min(sk::kReceiveBuffer, limit), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        EnvVar env("TAVO_UDP_RECEIVE_BUFFER", c.value);
        asio::io_context io;
        Lines lines;
        auto shared = make_shared_socket(io, false, lines);
        int held = 0;
        socklen_t len = sizeof held;
        ASSERT_EQ(::getsockopt(shared->quic->io.native_handle(), SOL_SOCKET, SO_RCVBUF, &held, &len), 0);
        // Linux doubles the size it is given and reports the doubled value, so half of it is
        // compared.
        EXPECT_GE(std::size_t(held) / 2, c.at_least);
        const std::string told = "Tavo: UDP receive buffer of " + std::to_string(limit) + " bytes, not the " + beyond +
                                 " asked for: the kernel's limit (net.core.rmem_max) caps it";
        // A line about the plain path may be present too and is left out here.
        std::vector<std::string> about_buffer;
        for (const std::string& line : lines.all())
            if (line.starts_with("Tavo: UDP receive buffer")) about_buffer.push_back(line);
        EXPECT_EQ(about_buffer, c.told ? std::vector<std::string>{told} : std::vector<std::string>{});
    }
}

TEST(SharedSocket, KnocksAndStunAnswersBecomeEventsAndEverythingElseGoesToQuic) {
    using namespace stun_wire;
    // Five bytes are not a multiple of four, so the address behind this attribute is found only if
    // the padding is stepped over.
    const Bytes software = attribute(0x8022, bytes_of({'t', 'a', 'v', 'o', '!'}));
    const Bytes mapped = xor_mapped(kSeen);
    // Byte 7 is the last of the magic cookie 0x2112A442, which becomes 0x2112A443.
    Bytes wrong_cookie = success(kTransaction, {mapped});
    wrong_cookie[7] = std::byte{0x43};
    // Four bytes are cut from the end while the lengths inside stay, so the attribute claims more
    // than has arrived.
    Bytes overrun = success(kTransaction, {mapped});
    overrun.resize(overrun.size() - 4);
    // Type 0x0001 is a binding request; the success answer is 0x0101.
    Bytes request = success(kTransaction, {mapped});
    request[1] = std::byte{0x01};
    request[0] = std::byte{0x00};
    // A header without attributes has 20 bytes. The three zero bytes added here are too few for
    // the four-byte head of an attribute.
    Bytes short_header = success(kTransaction, {});
    short_header.resize(23);

    struct Case {
        const char* name;
        Bytes datagram;
        bool to_quic;
        std::optional<sk::Heard> heard;  // the source of a knock is filled in below
    };
    const std::optional<sk::Heard> knock = sk::Heard{sk::Heard::Knock{}};
    const std::optional<sk::Heard> seen = sk::Heard{sk::Heard::Mapped{kSeen, kTransaction}};
    // A knock is recognised by its full text at the start, so a tail does no harm while ten bytes
    // are too few. A STUN message that yields no address is not swallowed: it goes to QUIC at its
    // full length.
    const Case cases[] = {
        {"knock", knock_plus(0), false, knock},
        {"knock with a tail", knock_plus(1), false, knock},
        {"ten bytes that start like a knock", bytes_of({7, 't', 'a', 'v', 'o', '-', 'k', 'n', 'o', 'c'}), true, {}},
        {"0x47 then the knock text",
         [] {
             // 0x47 is the knock's first byte 0x07 with bit 0x40 added, the fixed bit of a QUIC
             // packet, so the text after it must not count.
             Bytes b = knock_plus(0);
             b[0] = std::byte{0x47};
             return b;
         }(),
         true,
         {}},
        {"first byte 0x3f, not a knock",
         [] {
             // 0x3f is the highest first byte without bit 0x40. It cannot start an ordinary QUIC
             // packet, but is passed on all the same.
             Bytes b = knock_plus(0);
             b[0] = std::byte{0x3f};
             return b;
         }(),
         true,
         {}},
        {"QUIC long header", bytes_of({0xc0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0}), true, {}},
        {"STUN answer", success(kTransaction, {mapped}), false, seen},
        {"STUN answer, attribute of length 5 first", success(kTransaction, {software, mapped}), false, seen},
        {"STUN answer with an IPv6 family", success(kTransaction, {xor_mapped(kSeen, 2)}), true, {}},
        {"STUN attribute running past the end", overrun, true, {}},
        {"attribute length past the end before the address",
         success(kTransaction, {attribute(0x8022, bytes_of({1, 2, 3, 4}), 400), mapped}),
         true,
         {}},
        {"STUN with a wrong cookie", wrong_cookie, true, {}},
        {"STUN request, not an answer", request, true, {}},
        {"STUN header of 23 bytes", short_header, true, {}},
        {"empty datagram", {}, true, {}},
    };

    asio::io_context io;
    Lines lines;
    auto shared = make_shared_socket(io, false, lines);
    // Taken before the first datagram, or its event would be lost.
    sk::Subscription subscription = sk::subscribe(*shared);
    udp::socket peer = loopback_socket(io);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.send_to(asio::buffer(c.datagram), local_of(*shared));
        Received got = receive_one(io, *shared, subscription);
        // For the empty datagram both outcomes have length 0, so there the missing event is the
        // real check.
        EXPECT_EQ(got.length, c.to_quic ? c.datagram.size() : 0u);
        std::optional<sk::Heard> expected = c.heard;
        // A knock reports its sender, whose port is known only now. A Mapped event carries kSeen
        // whoever sent it.
        if (expected && std::holds_alternative<sk::Heard::Knock>(expected->what)) {
            expected = sk::Heard{sk::Heard::Knock{peer.local_endpoint()}};
        }
        EXPECT_EQ(got.heard, expected);
    }
}

TEST(SharedSocket, RouterFilterPassesOnlyPeersThisSocketSentTo) {
    asio::io_context io;
    Lines lines;
    auto shared = make_shared_socket(io, true, lines);
    sk::Subscription subscription = sk::subscribe(*shared);
    udp::socket raw_peer = loopback_socket(io);
    udp::socket quic_peer = loopback_socket(io);
    const Bytes knock = knock_plus(0);
    const Bytes quic = bytes_of({0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    const Bytes stun = stun_wire::success(kTransaction, {stun_wire::xor_mapped(kSeen)});

    // Nothing has been sent yet, so all three kinds are dropped for both peers: no bytes for QUIC
    // and no event.
    for (udp::socket* peer : {&raw_peer, &quic_peer}) {
        for (const Bytes* datagram : {&knock, &quic, &stun}) {
            peer->send_to(asio::buffer(*datagram), local_of(*shared));
            Received got = receive_one(io, *shared, subscription);
            EXPECT_EQ(got.length, 0u);
            EXPECT_EQ(got.heard, std::nullopt);
        }
    }

    // The two ways of sending are tried on one peer each, because both must add their target to
    // the set of admitted peers.
    sk::send_raw(*shared, knock, raw_peer.local_endpoint());
    const Bytes hello = bytes_of({0x41, 0, 0});
    EXPECT_FALSE(sk::send(*shared, ut::Transmit{quic_peer.local_endpoint(), hello}));
    // Reading the datagrams shows that they really left and reached the right peer.
    EXPECT_EQ(datagram_sizes(raw_peer, 1), std::vector<std::size_t>{knock.size()});
    EXPECT_EQ(datagram_sizes(quic_peer, 1), std::vector<std::size_t>{hello.size()});

    // Admission is per peer and not per kind: a peer reached by a raw knock may send QUIC, and one
    // reached by QUIC may knock.
    for (udp::socket* peer : {&raw_peer, &quic_peer}) {
        peer->send_to(asio::buffer(knock), local_of(*shared));
        EXPECT_EQ(receive_one(io, *shared, subscription).heard, (sk::Heard{sk::Heard::Knock{peer->local_endpoint()}}));
        peer->send_to(asio::buffer(quic), local_of(*shared));
        EXPECT_EQ(receive_one(io, *shared, subscription).length, quic.size());
        peer->send_to(asio::buffer(stun), local_of(*shared));
        EXPECT_EQ(receive_one(io, *shared, subscription).heard, (sk::Heard{sk::Heard::Mapped{kSeen, kTransaction}}));
    }
}

TEST(SharedSocket, SubscribersThatFallBehindLoseTheOldestAndAreTold) {
    asio::io_context io;
    auto knock_from = [](int port) {
        return sk::Heard{sk::Heard::Knock{udp::endpoint(asio::ip::address_v4::loopback(), port)}};
    };
    // Held by pointer so that it can be destroyed below while subscriptions still exist.
    auto channel = std::make_unique<sk::HeardChannel>(sk::kHeardCapacity);
    channel->send(knock_from(1));  // before anyone subscribed: lost
    sk::Subscription behind = channel->subscribe();
    sk::Subscription current = channel->subscribe();
    // 70 knocks, from ports 2 to 71, go out with nobody reading.
    for (int port = 2; port <= 71; ++port)
        channel->send(knock_from(port));
    auto next = [&](sk::Subscription& s) { return run_until_done(io, s.next(std::chrono::steady_clock::now())); };

    // The newest 64 are kept, ports 8 to 71, so ports 2 to 7 are the six lost. The loss is
    // reported once, before the oldest event that is left.
    EXPECT_EQ(std::get<sk::Subscription::Lagged>(next(behind)).lost, 6u);
    for (int port = 8; port <= 71; ++port)
        EXPECT_EQ(std::get<sk::Heard>(next(behind)), knock_from(port));
    EXPECT_TRUE(std::holds_alternative<sk::Subscription::TimedOut>(next(behind)));

    // Starts after port 71 and so sees port 72 alone. Destroying the channel does not discard what
    // is queued: the event comes first, then Closed.
    sk::Subscription late = channel->subscribe();
    channel->send(knock_from(72));
    channel.reset();
    EXPECT_EQ(std::get<sk::Heard>(next(late)), knock_from(72));
    EXPECT_TRUE(std::holds_alternative<sk::Subscription::Closed>(next(late)));
    // This one never read anything, and its loss is still reported after the channel is gone.
    EXPECT_TRUE(std::holds_alternative<sk::Subscription::Lagged>(next(current)));
}

TEST(SharedSocket, DualStackSocketShowsIPv4PeersInTheirPlainForm) {
    // The first value forces the plain path, the second leaves the choice to the socket, so both
    // ways of receiving are covered where the machine offers them.
    for (const char* plain : {"1", "0"}) {
        SCOPED_TRACE(std::string("TAVO_PLAIN_UDP=") + plain);
        EnvVar env("TAVO_PLAIN_UDP", plain);
        asio::io_context io;
        Lines lines;
        udp::socket dual(io, udp::v6());
        // Has to be set before bind, and off, or IPv4 peers could not reach the socket.
        dual.set_option(asio::ip::v6_only(false));
        dual.bind(udp::endpoint(asio::ip::address_v6::any(), 0));
        auto made = sk::make(std::move(dual), true, lines.sink());
        ASSERT_TRUE(made.ok());
        std::shared_ptr<sk::Shared> shared = *made;
        sk::Subscription subscription = sk::subscribe(*shared);
        // The socket is bound to the unspecified address, which is no target to send to, so just
        // its port is used.
        const udp::endpoint here(asio::ip::address_v4::loopback(), local_of(*shared).port());
        udp::socket peer = loopback_socket(io);
        const udp::endpoint there = peer.local_endpoint();

        // Both sends reach the IPv4 peer and put it into the router set in the form its datagrams arrive in.
        const Bytes knock = knock_plus(0);
        sk::send_raw(*shared, knock, there);
        const Bytes contents(300, std::byte{0x41});
        // A segment size of 200 splits the 300 bytes into datagrams of 200 and 100.
        EXPECT_FALSE(sk::send(*shared, ut::Transmit{there, contents, 200, ut::Ecn::Ect0}));
        EXPECT_EQ(datagram_sizes(peer, 3), (std::vector<std::size_t>{knock.size(), 200, 100}));

        peer.send_to(asio::buffer(knock), here);
        EXPECT_EQ(receive_one(io, *shared, subscription).heard, (sk::Heard{sk::Heard::Knock{there}}));

        peer.send_to(asio::buffer(contents), here);
        // receive_one returns the length alone; here the source and destination are needed too.
        std::vector<std::byte> storage(2048);
        std::array<std::span<std::byte>, 1> buffers{std::span<std::byte>(storage)};
        std::array<ut::RecvMeta, 1> metas{};
        auto got = run_until_done(io, sk::recv_demux(*shared, buffers, metas));
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(metas[0].source, there);
        EXPECT_EQ(metas[0].length, contents.size());
        // The destination address is asserted for the tuned path alone.
        if (shared->quic->tuned) {
            EXPECT_EQ(metas[0].destination, asio::ip::address(asio::ip::address_v4::loopback()));
        }
    }
}
