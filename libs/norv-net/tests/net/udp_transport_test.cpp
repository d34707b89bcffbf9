/*
 * Runs the UDP transport over real loopback sockets, on the tuned path and on the plain one. A
 * transport is made from a socket, a choice of path, a sink for the lines it tells and a setup
 * function for tuning; the tests then send, receive and compare datagram sizes, metadata and
 * lines. A setup function passed in by a test counts calls, refuses, or wraps the real layer, so
 * kernel failures can be had at will. The lines and counters captured by reference are declared
 * before the transport, so they outlive it.
 */
#include "net/udp_transport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "loopback.hpp"

namespace ut = norv_net::udp_transport;
using asio::ip::udp;
using namespace norv_net::test_support;
using namespace std::chrono_literals;

namespace {

// The system category matters because the expected lines hold its message text and number, as in
// "Operation not permitted (os error 1)" for EPERM on Linux.
std::error_code os(int err) { return {err, std::system_category()}; }

// The tests look at the sizes of what arrives and not at the content, so one repeated byte will
// do.
std::vector<std::byte> bytes(std::size_t n) { return std::vector<std::byte>(n, std::byte{0x5a}); }

// The real tuned layer, with a send that fails the way a chosen kernel refusal does.
class RefusingTuned final : public ut::TunedLayer {
public:
    // The transport owns this layer once it is made, so the count goes through a reference that
    // the test can still read. The counter must outlive the transport.
    RefusingTuned(std::unique_ptr<ut::TunedLayer> real, std::error_code refusal, int& sends)
        : real_(std::move(real)), refusal_(refusal), sends_(sends) {}
    // Nothing reaches the socket here. Whatever a receiver then sees must have come by the plain
    // path.
    std::error_code send(int, const ut::Transmit&) override {
        ++sends_;
        return refusal_;
    }
    // Receiving and the segment limit stay those of the real layer, so a refused send is the one
    // thing that differs from normal running.
    ut::RecvCount recv(int fd, ut::RecvBuffers buffers, std::span<ut::RecvMeta> metas) override {
        return real_->recv(fd, buffers, metas);
    }
    std::size_t max_segments() const override { return real_->max_segments(); }

private:
    std::unique_ptr<ut::TunedLayer> real_;
    std::error_code refusal_;
    int& sends_;
};

// The default setup is the real one. The sink belongs to the caller's Lines, which must stay alive
// as long as the transport may tell something.
ut::Made make_transport(asio::io_context& io, bool plain, Lines& lines, const ut::TunedSetup& setup = ut::setup_tuned) {
    auto made = ut::make(loopback_socket(io), plain, lines.sink(), setup);
    EXPECT_TRUE(made.ok());
    return std::move(*made);
}

}  // namespace

// Three ways to begin: plain by request, tuned, and plain because tuning failed. The last must
// still give a working transport, not an error.
TEST(UdpTransport, MakeChoosesThePathAndTellsAPlainOneOnce) {
    struct Case {
        const char* name;
        bool forced_plain;
        bool setup_fails;
        std::string line;  // empty: none
        bool tuned;
    };
    const Case cases[] = {
        {"forced plain", true, false, "Tavo: plain UDP (TAVO_PLAIN_UDP=1)", false},
        {"tuned", false, false, "", true},
        {"tuning refused", false, true, "Tavo: plain UDP (tuning failed: Operation not permitted (os error 1))", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Lines lines;
        int setups = 0;
        // Counts its calls, which shows that a forced plain transport does not even try to tune
        // the socket.
        auto setup = [&](int fd) -> norv_net::Result<std::unique_ptr<ut::TunedLayer>, std::error_code> {
            ++setups;
            if (c.setup_fails) return norv_net::Err{os(EPERM)};
            return ut::setup_tuned(fd);
        };
        ut::Made made = make_transport(io, c.forced_plain, lines, setup);
        // Compares the whole list, so a line told twice fails as surely as a missing one.
        EXPECT_EQ(lines.all(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(setups, c.forced_plain ? 0 : 1);
        EXPECT_EQ(made.transport->tuned != nullptr, c.tuned);
        EXPECT_EQ(made.transport->plain.load(), !c.tuned);
        // A tuned receive may hand over up to 64 segments in one buffer, a plain one a single
        // datagram.
        EXPECT_EQ(ut::recv_segments(*made.transport), c.tuned ? 64u : 1u);
        EXPECT_EQ(ut::may_fragment(*made.transport), !c.tuned);
        // The tuned value is left unchecked because it depends on the kernel: it is 1 where
        // segmentation offload is missing.
        if (!c.tuned) {
            EXPECT_EQ(ut::send_segments(*made.transport), 1u);
        }
        EXPECT_GE(made.duplicate.get(), 0);
        auto local = ut::local_address(*made.transport);
        ASSERT_TRUE(local.ok());
        EXPECT_EQ(local->address(), asio::ip::address_v4::loopback());
        EXPECT_NE(local->port(), 0);
    }
}

// One transmit holds contents to be cut at the segment size, and the receiver must see the same
// datagrams whichever path sent them.
TEST(UdpTransport, TransmitsLeaveAsTheirSegments) {
    struct Case {
        const char* name;
        std::size_t length;
        std::optional<std::size_t> segment;
        std::vector<std::size_t> datagrams;
    };
    // The last datagram takes the rest: 3000 bytes cut at 1200 give 1200, 1200 and 600. Without a
    // segment size, or with one above the length, the contents leave as one datagram.
    const Case cases[] = {
        {"three segments, the last shorter", 3000, 1200, {1200, 1200, 600}},
        {"exact segments", 2400, 1200, {1200, 1200}},
        {"no segment size", 1500, std::nullopt, {1500}},
        {"segment larger than the contents", 300, 1200, {300}},
        {"empty", 0, std::nullopt, {}},
    };
    // Plain goes first on purpose: the skip below leaves the whole test, and by then the plain
    // cases have run.
    for (bool plain : {true, false}) {
        for (const Case& c : cases) {
            // The plain path sends nothing for an empty transmit; the kernel's batched send would send an empty
            // datagram.
            if (!plain && c.length == 0) continue;
            SCOPED_TRACE(std::string(c.name) + (plain ? ", plain" : ", tuned"));
            asio::io_context io;
            Lines lines;
            ut::Made made = make_transport(io, plain, lines);
            // Where the kernel takes one segment per send, a case of several datagrams can't go
            // out in a single tuned send.
            if (!plain && c.datagrams.size() > 1 && ut::send_segments(*made.transport) == 1) {
                GTEST_SKIP() << "this kernel has no UDP segmentation offload";
            }
            udp::socket receiver = loopback_socket(io);
            auto contents = bytes(c.length);
            ut::Transmit transmit{receiver.local_endpoint(), contents, c.segment};
            // An error code converts to false when it holds no error, so this expects success.
            EXPECT_FALSE(ut::try_send(*made.transport, transmit));
            EXPECT_EQ(datagram_sizes(receiver, c.datagrams.size()), c.datagrams);
            // A send that works must leave the transport on the path it began with.
            EXPECT_EQ(made.transport->plain.load(), plain);
        }
    }
}

// Tells apart refusals that mean the tuned send can't work here, after which the transport stays
// plain, from errors that cost one transmit only.
TEST(UdpTransport, RefusedTunedSendSwitchesToPlainForGood) {
    struct Case {
        const char* name;
        std::error_code refusal;
        bool switches;
        std::string line;
    };
    const Case cases[] = {
        {"invalid argument", os(EINVAL), true,
         "Tavo: plain UDP send (tuned send failed: Invalid argument (os error 22))"},
        {"device can't offload", os(EIO), true,
         "Tavo: plain UDP send (tuned send failed: Input/output error (os error 5))"},
        {"other error", os(EPERM), false, "Tavo: UDP send dropped: Operation not permitted (os error 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Lines lines;
        int tuned_sends = 0;
        // Tunes the socket for real and then wraps the layer, so the transport starts out tuned
        // like any other. A real setup error is passed on and would show as a plain transport.
        auto setup = [&](int fd) -> norv_net::Result<std::unique_ptr<ut::TunedLayer>, std::error_code> {
            auto real = ut::setup_tuned(fd);
            if (!real) return norv_net::Err{real.error()};
            return std::unique_ptr<ut::TunedLayer>(
                std::make_unique<RefusingTuned>(std::move(*real), c.refusal, tuned_sends));
        };
        ut::Made made = make_transport(io, false, lines, setup);
        // On a transport that began plain the refusing layer would never be asked, and the rest
        // would prove nothing.
        ASSERT_TRUE(made.transport->tuned);
        udp::socket receiver = loopback_socket(io);
        auto contents = bytes(500);
        ut::Transmit transmit{receiver.local_endpoint(), contents, 200};

        // Both calls report success in every case: a refusal is either made good by a plain send
        // or the transmit is dropped, and the caller learns of neither.
        EXPECT_FALSE(ut::try_send(*made.transport, transmit));
        EXPECT_FALSE(ut::try_send(*made.transport, transmit));

        // Two sends, one line. After a switch the tuned layer is not asked again; for the other
        // error the second line is held back because it comes within a minute.
        EXPECT_EQ(lines.all(), std::vector<std::string>{c.line});
        if (c.switches) {
            EXPECT_EQ(tuned_sends, 1);
            // Each transmit of 500 bytes cut at 200 gives 200, 200 and 100. Six datagrams mean
            // that the refused transmit was sent again by the plain path and not lost.
            EXPECT_EQ(datagram_sizes(receiver, 6), (std::vector<std::size_t>{200, 200, 100, 200, 200, 100}));
            EXPECT_TRUE(made.transport->plain.load());
            EXPECT_EQ(ut::send_segments(*made.transport), 1u);
            EXPECT_EQ(ut::recv_segments(*made.transport), 1u);
            // A socket that was plain from the start reports true here. This one was tuned before
            // the switch, and that setting outlasts it.
            EXPECT_FALSE(ut::may_fragment(*made.transport));
        } else {
            // The datagram is lost; QUIC's loss recovery sends again.
            EXPECT_EQ(tuned_sends, 2);
            EXPECT_TRUE(datagram_sizes(receiver, 0).empty());
            EXPECT_FALSE(made.transport->plain.load());
        }
    }
}

// Covers both duties of note_send_error: it hands "would block" back so that the caller can wait,
// and it swallows other errors, telling them at a limited rate.
TEST(UdpTransport, SendErrorsAreToldAtMostOnceAMinute) {
    struct Step {
        std::chrono::milliseconds at;
        std::error_code outcome;
        std::error_code returned;
        std::size_t lines_after;
    };
    const std::error_code would_block = os(EAGAIN);
    // The line told at 1s silences 31s and 60s, the latter being 59 seconds on. At 61s a full
    // minute has passed, so a line is told and the minute starts anew: 120s is silent, 121s is
    // not. "Would block" adds no line at any time.
    const Step steps[] = {
        {0ms, {}, {}, 0},
        {0ms, would_block, would_block, 0},
        {1s, os(ENETUNREACH), {}, 1},
        {31s, os(ENETUNREACH), {}, 1},
        {60s, os(EPERM), {}, 1},
        {61s, os(EPERM), {}, 2},
        {62s, would_block, would_block, 2},
        {120s, os(EPERM), {}, 2},
        {121s, os(EPERM), {}, 3},
    };
    asio::io_context io;
    Lines lines;
    ut::Made made = make_transport(io, true, lines);
    // The time is passed in, so the steps span two minutes without any waiting.
    const auto start = ut::Clock::now();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(ut::note_send_error(*made.transport, step.outcome, start + step.at), step.returned);
        EXPECT_EQ(lines.all().size(), 1 + step.lines_after);  // after "Tavo: plain UDP (TAVO_PLAIN_UDP=1)"
    }
    EXPECT_EQ(lines.all()[1], "Tavo: UDP send dropped: Network is unreachable (os error 101)");
    // The limit is shared by all errors: this one first came at 60s and was held back although the
    // line before it was about another error.
    EXPECT_EQ(lines.all()[2], "Tavo: UDP send dropped: Operation not permitted (os error 1)");
}

// Checks what a receive reports beside the data: source, segment size, ECN mark and destination
// address.
TEST(UdpTransport, ReceivesWithSourceAndSegments) {
    for (bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain" : "tuned");
        asio::io_context io;
        Lines lines;
        ut::Made receiver = make_transport(io, plain, lines);
        // The sender is not forced plain in either round, so what changes between the rounds is
        // the receiver's path.
        ut::Made sender = make_transport(io, false, lines);
        auto to = ut::local_address(*receiver.transport);
        auto from = ut::local_address(*sender.transport);
        ASSERT_TRUE(to.ok() && from.ok());

        auto contents = bytes(600);
        ut::Transmit transmit{*to, contents, 200, ut::Ecn::Ect0};
        EXPECT_FALSE(ut::try_send(*sender.transport, transmit));

        // The spans below point into these vectors, so the storage must not be resized while they
        // are in use.
        std::vector<std::vector<std::byte>> storage(8, std::vector<std::byte>(65536));
        std::vector<std::span<std::byte>> buffers(storage.begin(), storage.end());
        std::vector<ut::RecvMeta> metas(buffers.size());
        std::size_t datagrams = 0;
        // Three datagrams may come joined in one buffer or spread over several, even over several
        // receives, so the loop counts datagrams and not buffers.
        while (datagrams < 3) {
            auto got = run_until_done(io, ut::recv(*receiver.transport, buffers, metas));
            ASSERT_TRUE(got.ok());
            for (std::size_t i = 0; i < *got; ++i) {
                const ut::RecvMeta& meta = metas[i];
                EXPECT_EQ(meta.source, *from);
                EXPECT_EQ(meta.stride, 200u);
                // Rounds up, as the last segment may be shorter: 600 bytes at stride 200 give 799
                // / 200 = 3, and a lone 200 gives 399 / 200 = 1.
                datagrams += (meta.length + meta.stride - 1) / meta.stride;
                // The plain receive gives neither the ECN mark nor the destination address, and
                // must say so with empty values.
                if (plain) {
                    EXPECT_EQ(meta.ecn, std::nullopt);
                    EXPECT_EQ(meta.destination, std::nullopt);
                } else {
                    EXPECT_EQ(meta.ecn, ut::Ecn::Ect0);
                    EXPECT_EQ(meta.destination, asio::ip::address(asio::ip::address_v4::loopback()));
                }
            }
        }
        EXPECT_EQ(datagrams, 3u);
    }
}

// Two receive failures that concern one datagram or peer must not end the receive loop, so each is
// reported as a datagram of length 0.
TEST(UdpTransport, UnreachablePeerAndOversizedDatagramGiveEmptyDatagrams) {
    // A stride of 1 with length 0 counts as no datagrams when rounded up, (0 + 1 - 1) / 1 = 0, and
    // keeps that division from dividing by zero.
    const ut::RecvMeta empty{udp::endpoint(asio::ip::address_v6::any(), 0), 0, 1, std::nullopt, std::nullopt};
    for (bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain" : "tuned");
        asio::io_context io;
        Lines lines;
        std::array<std::byte, 16> small{};
        std::array<std::span<std::byte>, 1> buffers{std::span<std::byte>(small)};
        std::array<ut::RecvMeta, 1> metas{};

        // A closed port answers with ICMP port unreachable, which a connected socket hears.
        udp::endpoint closed = loopback_socket(io).local_endpoint();
        udp::socket connected = loopback_socket(io);
        connected.connect(closed);
        // Calls make directly because make_transport brings its own socket, which is not
        // connected.
        auto made = ut::make(std::move(connected), plain, lines.sink());
        ASSERT_TRUE(made.ok());
        auto contents = bytes(20);
        // The send itself succeeds; the refusal comes back afterwards and is met by the receive.
        EXPECT_FALSE(ut::try_send(*made->transport, ut::Transmit{closed, contents}));
        auto got = run_until_done(io, ut::recv(*made->transport, buffers, metas));
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, 1u);
        EXPECT_EQ(metas[0], empty);

        ut::Made receiver = make_transport(io, plain, lines);
        udp::socket peer = loopback_socket(io);
        auto to = ut::local_address(*receiver.transport);
        ASSERT_TRUE(to.ok());
        std::array<std::byte, 100> large{};
        // 100 bytes do not fit the buffer of 16. The receive must not pass the cut-off piece on as
        // if it were a whole datagram.
        peer.send_to(asio::buffer(large), *to);
        got = run_until_done(io, ut::recv(*receiver.transport, buffers, metas));
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, 1u);
        EXPECT_EQ(metas[0], empty);
    }
}

TEST(UdpTransport, BindNonblockingPicksAPort) {
    asio::io_context io;
    // No port is given, so the system picks one; a port other than 0 below shows that the socket
    // is bound.
    auto bound = ut::bind_nonblocking(io.get_executor(), asio::ip::address_v4::loopback());
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->address, asio::ip::address_v4::loopback());
    EXPECT_NE(bound->socket.local_endpoint().port(), 0);
    EXPECT_TRUE(bound->socket.non_blocking());
    // 192.0.2.1 is no address of this machine.
    EXPECT_FALSE(ut::bind_nonblocking(io.get_executor(), asio::ip::make_address_v4("192.0.2.1")));
}

// A fresh socket has room in its send buffer, so the wait must end by itself, without an error and
// well within a second.
TEST(UdpTransport, WaitWritableEndsAtOnceWhileTheSocketTakesData) {
    for (bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain" : "tuned");
        asio::io_context io;
        Lines lines;
        ut::Made made = make_transport(io, plain, lines);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(run_until_done(io, ut::wait_writable(*made.transport)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}
