/*
 * Lets QUIC, knocks and STUN share one UDP port. Outgoing datagrams pass through send or send_raw,
 * which record the destination when the router filter is on; incoming ones pass through
 * recv_demux, which hides those from unrecorded addresses and turns knocks and STUN answers into
 * broadcast Heard events. learn_public_address builds on both directions: it sends requests raw
 * and picks its answers out of the broadcast, so recv_demux has to be running on the same Shared
 * meanwhile. The set of recorded peers is reached from both directions and is guarded by the
 * router's lock.
 */
#include "net/socket.hpp"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>

namespace norv_net::socket {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using udp_transport::RecvMeta;

// Makes co_await hand back the error code as a value, so a failed lookup or a cancelled timer does
// not throw.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// The first byte is below 0x40, which is what lets heard_in tell a knock from a QUIC packet.
constexpr std::byte kKnock[11] = {std::byte{0x07}, std::byte{'t'}, std::byte{'a'}, std::byte{'v'},
                                  std::byte{'o'},  std::byte{'-'}, std::byte{'k'}, std::byte{'n'},
                                  std::byte{'o'},  std::byte{'c'}, std::byte{'k'}};
// The STUN magic cookie: it marks bytes 4 to 7 of a message and is also the key the mapped address
// is XORed with.
constexpr std::byte kCookie[4] = {std::byte{0x21}, std::byte{0x12}, std::byte{0xA4}, std::byte{0x42}};
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::chrono::milliseconds kRounds[] = {200ms, 400ms, 800ms};
constexpr auto kLookupLimit = 2s;

// Reads big-endian: 0x21, 0x12 gives 0x2112. More than four bytes would push the first ones out of
// the result.
std::uint32_t be(ByteView bytes) {
    std::uint32_t value = 0;
    for (std::byte b : bytes)
        value = value << 8 | std::to_integer<std::uint32_t>(b);
    return value;
}

// 24 bytes are the 20-byte STUN header and one attribute header, so the fixed offsets read here
// are within the datagram.
std::optional<Heard::Mapped> read_mapped(ByteView d) {
    if (d.size() < 24 || d[0] != std::byte{0x01} || d[1] != std::byte{0x01} ||
        !std::equal(std::begin(kCookie), std::end(kCookie), d.begin() + 4)) {
        return std::nullopt;
    }
    // The walk trusts the datagram's own length, not the header's length field.
    std::size_t rest = d.size() - 20;
    std::size_t at = 20;
    while (rest > 3) {
        std::uint32_t type = be(d.subspan(at, 2));
        std::size_t length = be(d.subspan(at + 2, 2));
        if (length + 4 > rest) break;
        // The eight value bytes are a reserved byte, the family (1 for IPv4), two of port and four
        // of address. An attribute of another size or family is stepped over.
        if (type == kXorMappedAddress && length == 8 && d[at + 5] == std::byte{1}) {
            // The port is XORed with the upper half of the cookie: 0x5422 on the wire is 0x7530,
            // port 30000.
            auto port = static_cast<std::uint16_t>(be(d.subspan(at + 6, 2)) ^ 0x2112);
            asio::ip::address_v4 address(be(d.subspan(at + 8, 4)) ^ be(kCookie));
            Heard::Mapped mapped{UdpAddress(address, port), {}};
            std::copy_n(d.begin() + 8, mapped.transaction.size(), mapped.transaction.begin());
            return mapped;
        }
        // Attribute values are padded to four bytes, so a length of 5 advances by 12 with the
        // attribute header. The padded size is checked again before the subtraction, because the
        // unsigned rest would wrap if the last attribute came without its padding.
        std::size_t padded = (length + 3) & ~std::size_t{3};
        if (padded + 4 > rest) break;
        rest -= padded + 4;
        at += padded + 4;
    }
    return std::nullopt;
}

// Stored in unmapped form, so that an IPv4 address and its IPv4-mapped IPv6 form are one peer.
void note_peer(Shared& shared, const UdpAddress& to) {
    if (!shared.router) return;
    std::lock_guard guard(shared.router->lock);
    shared.router->peers.insert(udp_transport::unmapped(to));
}

// Needs the router to be present, which the caller checks. The source is compared as it comes, so
// it must already be in the unmapped form that note_peer stores.
bool from_known_peer(Shared& shared, const UdpAddress& from) {
    std::lock_guard guard(shared.router->lock);
    return shared.router->peers.contains(from);
}

Transaction random_transaction() {
    Transaction id{};
    std::size_t filled = 0;
    while (filled < id.size()) {
        // A short read continues where it stopped, and an interrupted one is tried again.
        ssize_t got = ::getrandom(id.data() + filled, id.size() - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    return id;
}

std::array<std::byte, 20> binding_request(const Transaction& transaction) {
    // Message type 0x0001 is a Binding request; the length stays zero because no attributes follow
    // the header.
    std::array<std::byte, 20> request{std::byte{0x00}, std::byte{0x01}, std::byte{0x00}, std::byte{0x00}};
    std::copy(std::begin(kCookie), std::end(kCookie), request.begin() + 4);
    std::copy(transaction.begin(), transaction.end(), request.begin() + 8);
    return request;
}

// The first IPv4 address of "host:port", or nothing when the lookup fails or
// takes longer than the limit. A lookup can't be cancelled, so it runs on its
// own and a late answer goes nowhere.
asio::awaitable<std::optional<UdpAddress>> lookup_v4(std::string_view text) {
    // The last colon separates the port, so a bracketed IPv6 host keeps its own colons; the
    // brackets come off below, before the resolver sees the name.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) co_return std::nullopt;
    std::string host(text.substr(0, colon));
    std::string port(text.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    using Results = asio::ip::udp::resolver::results_type;
    using Answer = asio::experimental::concurrent_channel<void(asio::error_code, Results)>;
    auto executor = co_await asio::this_coro::executor;
    // Shared by both sides because the lookup may outlast this call. The one slot lets try_send
    // leave its answer without a receiver waiting. The lambda copies host and port for the same
    // reason.
    auto answer = std::make_shared<Answer>(executor, 1);
    asio::co_spawn(
        executor,
        [answer, host, port]() -> asio::awaitable<void> {
            asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
            auto [ec, results] = co_await resolver.async_resolve(host, port, nothrow);
            answer->try_send(ec, std::move(results));
        },
        asio::detached);

    asio::steady_timer limit(executor, kLookupLimit);
    // Whichever finishes first cancels the other; index 0 is the lookup's answer, index 1 the time
    // limit.
    auto first = co_await (answer->async_receive(nothrow) || limit.async_wait(nothrow));
    if (first.index() != 0) co_return std::nullopt;
    auto [ec, results] = std::get<0>(std::move(first));
    if (ec) co_return std::nullopt;
    for (const auto& entry : results) {
        UdpAddress address = udp_transport::unmapped(entry.endpoint());
        if (address.address().is_v4()) co_return address;
    }
    co_return std::nullopt;
}

}  // namespace

ByteView knock_datagram() { return kKnock; }

std::optional<Heard> heard_in(ByteView d, const UdpAddress& from) {
    // Every QUIC packet has the 0x40 bit of its first byte set (our endpoints
    // never invite peers to clear it), so this is all a QUIC packet costs.
    if (d.size() < std::size(kKnock) || d[0] >= std::byte{0x40}) return std::nullopt;
    // The size check above covers all 11 bytes. Only the beginning is compared, so a longer
    // datagram that starts with the knock is a knock too.
    if (std::equal(std::begin(kKnock), std::end(kKnock), d.begin())) return Heard{Heard::Knock{from}};
    if (auto mapped = read_mapped(d)) return Heard{*mapped};
    return std::nullopt;
}

std::vector<std::string> built_in_stun_servers() {
    std::vector<std::string> servers;
    std::string_view rest = TAVO_STUN_SERVERS;
    // A trailing comma adds no entry. Two commas in a row add an empty one, which lookup_v4 turns
    // down for lack of a colon.
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        servers.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return servers;
}

std::ostream& operator<<(std::ostream& out, const Shared& shared) {
    out << "Shared { quic: ";
    if (shared.quic) {
        out << *shared.quic;
    } else {
        out << "none";
    }
    out << ", raw: " << shared.raw.get() << ", heard: capacity " << shared.heard.capacity() << ", router: ";
    if (!shared.router) return out << "none }";
    std::lock_guard guard(shared.router->lock);
    return out << shared.router->peers.size() << " peers }";
}

NetResult<asio::ip::udp::socket> bind_udp(const asio::any_io_executor& executor, const UdpAddress& address) {
    // The close-on-exec flag is set as the socket is created, leaving no moment in which a program
    // started by another thread could inherit it.
    int fd = ::socket(address.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err{NetError::io(os_error(errno))};
    if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) {
        // Saved first, because close may overwrite errno.
        int failed = errno;
        ::close(fd);
        return Err{NetError::io(os_error(failed))};
    }
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    // The asio socket owns the descriptor only once assign succeeds, so a failure has to close it
    // by hand.
    socket.assign(address.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return Err{NetError::io(ec.message())};
    }
    return socket;
}

NetResult<std::shared_ptr<Shared>> make(asio::ip::udp::socket socket, bool router, LogSink transport_log) {
    const char* forced = std::getenv("TAVO_PLAIN_UDP");
    bool plain = forced != nullptr && std::string_view(forced) == "1";
    auto made = udp_transport::make(std::move(socket), plain, transport_log);
    if (!made) return Err{NetError::socket(udp_transport::error_text(made.error()))};
    // A burst of many games at once must not overflow what the kernel holds for the socket.
    std::size_t asked = kReceiveBuffer;
    const char* named = std::getenv("TAVO_UDP_RECEIVE_BUFFER");
    if (named) {
        char* end = nullptr;
        unsigned long long bytes = std::strtoull(named, &end, 10);
        // The whole text must be a number above zero: "65536" is taken, while "64k" or "0" leaves
        // the default in place.
        if (end != named && *end == '\0' && bytes > 0) asked = static_cast<std::size_t>(bytes);
    }
    std::size_t granted = udp_transport::size_receive_buffer(*made->transport, asked);
    // A shortfall is reported only for a size that was named; the default being capped passes
    // silently.
    if (named && granted < asked) {
        transport_log("Tavo: UDP receive buffer of " + std::to_string(granted) + " bytes, not the " +
                      std::to_string(asked) + " asked for: the kernel's limit (net.core.rmem_max) caps it");
    }
    auto shared = std::make_shared<Shared>();
    shared->quic = std::move(made->transport);
    shared->raw = std::move(made->duplicate);
    // Built in place, since the mutex inside makes a Router impossible to copy or move.
    if (router) shared->router.emplace();
    return shared;
}

std::error_code send(Shared& shared, const udp_transport::Transmit& transmit) {
    // Recorded before the datagram leaves, so that a quick answer already finds its sender known.
    // The record stays even when the send fails.
    note_peer(shared, transmit.destination);
    return udp_transport::try_send(*shared.quic, transmit);
}

asio::awaitable<udp_transport::RecvCount> recv_demux(Shared& shared, udp_transport::RecvBuffers buffers,
                                                     std::span<RecvMeta> metas) {
    udp_transport::RecvCount got = co_await udp_transport::recv(*shared.quic, buffers, metas);
    if (!got) co_return got;
    for (std::size_t i = 0; i < *got; ++i) {
        RecvMeta& meta = metas[i];
        // The filter comes before the demultiplexer, so a knock or STUN answer from an address
        // never sent to raises no event either.
        if (shared.router && !from_known_peer(shared, meta.source)) {
            meta.length = 0;
            continue;
        }
        if (meta.length == 0) continue;
        // A buffer of coalesced datagrams is judged by its first bytes as a whole.
        if (auto event = heard_in(ByteView(buffers[i].data(), meta.length), meta.source)) {
            shared.heard.send(std::move(*event));
            // Hidden by length and not removed, which keeps buffers and metas in step: three
            // datagrams with a knock in the middle still return 3, with metas[1].length at 0.
            meta.length = 0;
        }
    }
    co_return got;
}

void send_raw(Shared& shared, ByteView bytes, const UdpAddress& to) {
    // With the filter on, this also opens the way back: after a knock has gone out, datagrams from
    // that address pass recv_demux.
    note_peer(shared, to);
    (void)udp_transport::send_to(shared.raw.get(), shared.quic->v6_socket, bytes, to);
}

Subscription subscribe(Shared& shared) { return shared.heard.subscribe(); }

asio::awaitable<std::vector<UdpAddress>> learn_public_address(std::shared_ptr<Shared> shared,
                                                            std::vector<std::string> servers) {
    // Subscribed before the first request leaves, so no answer can arrive unheard.
    Subscription heard = subscribe(*shared);

    struct Candidate {
        UdpAddress address;
        Transaction transaction;
    };
    std::vector<Candidate> pending;
    for (const std::string& text : servers) {
        // Lookups run one after another, so several slow servers add up to 2 s each. A server
        // without an IPv4 address is left out, and with none left the rounds end at once.
        if (auto address = co_await lookup_v4(text)) pending.push_back({*address, random_transaction()});
    }

    std::vector<UdpAddress> learned;
    // Each round asks only the servers still pending, with the same transaction as before. If one
    // of two servers answers within 200 ms, the other is asked again, and a late answer to its
    // first request still matches. The waits come to 1.4 s at most.
    for (auto wait : kRounds) {
        if (pending.empty()) break;
        for (const Candidate& candidate : pending) {
            send_raw(*shared, binding_request(candidate.transaction), candidate.address);
        }
        auto deadline = std::chrono::steady_clock::now() + wait;
        bool round_open = true;
        while (round_open && !pending.empty()) {
            Subscription::Next next = co_await heard.next(deadline);
            if (auto* event = std::get_if<Heard>(&next)) {
                auto* mapped = std::get_if<Heard::Mapped>(&event->what);
                if (mapped == nullptr) continue;
                auto match = std::find_if(pending.begin(), pending.end(),
                                          [&](const Candidate& c) { return c.transaction == mapped->transaction; });
                // Either the answer belongs to someone else's request or it is a second one from a
                // server already taken off the list.
                if (match == pending.end()) continue;
                // Two servers that see the same address enter it twice.
                learned.push_back(mapped->address);
                pending.erase(match);
            } else if (!std::holds_alternative<Subscription::Lagged>(next)) {
                // A lag only means that some events were missed, so the round goes on, as an
                // answer may still come. Any other outcome without an event ends the round.
                round_open = false;
            }
        }
    }
    co_return learned;
}

}  // namespace norv_net::socket
