/*
 * Serves connections from hosts and games and keeps the registry that joins them. The first
 * message decides the branch: a host signs a nonce, is admitted and stays in host_loop, while a
 * game gets one answer from find_host. That answer also pushes a visit onto the chosen host's
 * queue, which wakes the host's loop to write it out. Each registration has a generation number,
 * so a replaced connection can't change or remove its successor's entry. Locks cover short steps
 * that never suspend.
 */
#include "meet/introducer.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <random>

#include "base/hex.hpp"
#include "meet/deadline.hpp"
#include "meet/read_say.hpp"
#include "meet/signature.hpp"
#include "proto/client_stream.hpp"
#include "proto/frame.hpp"
#include "quic/message_stream.hpp"
#include "reach/join_code.hpp"
#include "security/tls.hpp"
#include "sync/wake.hpp"

namespace norv_net::meet {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kNotHostOrGame = "neither a host nor a game";
constexpr std::string_view kNotHex = "a certificate not hex";
constexpr std::string_view kNoRandomness = "no randomness";
constexpr std::string_view kNotSigned = "not signed";
constexpr std::string_view kNoGood = "a host's certificate or address is no good";
constexpr std::string_view kTooManyFromOne = "too many hosts from one address";
constexpr std::string_view kTooMany = "too many hosts";

const LogSink kQuiet = [](std::string) {};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool coin() {
    static thread_local std::minstd_rand bits{std::random_device{}()};
    return (bits() & 1) != 0;
}

// 32 bytes from the kernel, given as 64 hex digits, or nothing if it refuses.
std::optional<std::string> nonce() {
    std::array<std::byte, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from
        // what is already filled.
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    return hex(bytes);
}

// The host's reader and its queue of visits, taken in random order when both have something.
asio::awaitable<void> host_loop(Introducer& introducer, proto::SendStream& send,
                                proto::MessageQueue<proto::Say>& reader, VisitQueue& visits,
                                const std::string& fingerprint, std::uint64_t generation, const UdpAddress& remote) {
    // Visits now signal the reader's own wake, so the single wait at the end of the loop covers
    // both sources.
    visits.wake_with(reader.arrival_wake());
    for (;;) {
        const bool visits_first = coin();
        bool took = false;
        // Two turns look at each source once, in the order the coin chose: with visits_first, turn
        // 0 takes a visit and turn 1 a message, otherwise the reverse. The round ends at the first
        // thing taken, and the next round tosses again.
        for (int turn = 0; turn < 2 && !took; ++turn) {
            if ((turn == 0) == visits_first) {
                auto visit = visits.take();
                if (!visit) continue;
                // The queue was closed because the entry was replaced or removed, so this
                // connection has no more to do.
                if (!*visit) co_return;
                // Built outside the co_await: g++ 12 frees a temporary made inside one twice.
                const proto::Say message{proto::Say::Visit{**visit}};
                if (!co_await proto::write_message(send, message, kQuiet)) co_return;
            } else {
                auto item = reader.try_next();
                if (!item) continue;
                // A reader error or the end of the stream means the host is gone.
                if (!*item || !**item) co_return;
                // Messages of other kinds are passed over, as is a "moved" that fails the check
                // below; the connection stays open.
                if (const auto* moved = std::get_if<proto::Say::Moved>(&(***item).value)) {
                    // The same rule as at registration: a host names only an address of its own IP.
                    if (check_address(moved->at) && same_ip(moved->at, remote))
                        introducer.moved(fingerprint, generation, moved->at);
                }
            }
            took = true;
        }
        // Reached only when both sources were found empty in this round.
        if (!took) co_await reader.arrival();
    }
}

asio::awaitable<Result<void>> serve_host(Introducer& introducer, quic::Connection& connection, quic::Halves& halves,
                                         const proto::Say::Host& host) {
    const Clock& clock = introducer.clock();
    auto certificate = unhex(host.cert);
    if (!certificate) co_return Err{std::string(kNotHex)};
    // Made anew for each connection, so a signature given on an earlier one doesn't verify here.
    auto challenge = nonce();
    if (!challenge) co_return Err{std::string(kNoRandomness)};
    const proto::Say sign{proto::Say::Sign{*challenge}};
    if (auto wrote = co_await proto::write_message(*halves.send, sign, kQuiet); !wrote) {
        co_return Err{std::move(wrote).error().text};
    }
    auto answer = co_await read_say(*halves.recv, clock.now() + kSayWait, clock);
    if (!answer) co_return Err{std::move(answer).error().text};
    const auto* signed_ = *answer ? std::get_if<proto::Say::Signed>(&(**answer).value) : nullptr;
    if (!signed_) co_return Err{std::string(kNotSigned)};
    // The observed address is used three times: to check the announced IP, to count hosts per
    // network and to check later moves.
    const UdpAddress remote = connection.remote();
    if (!verify_host(*certificate, *challenge, signed_->signature) || !check_address(signed_->at) ||
        !same_ip(signed_->at, remote)) {
        co_return Err{std::string(kNoGood)};
    }
    // Computed from the certificate whose key has just signed the nonce, so a host can replace an
    // entry only under its own fingerprint.
    const std::string fingerprint = tls::fingerprint(*certificate);
    // The host can be found from here on, before it has read "hosting"; visits that come in
    // meanwhile wait in its queue.
    auto registered = introducer.admit(fingerprint, signed_->at, network_of(remote));
    if (!registered) co_return Err{std::move(registered).error()};

    auto reader = proto::spawn_say_reader(connection.executor(), std::move(halves.recv));
    const proto::Say hosting{proto::Say::Hosting{}};
    auto wrote = co_await proto::write_message(*halves.send, hosting, kQuiet);
    if (wrote)
        co_await host_loop(introducer, *halves.send, *reader, *registered->visits, fingerprint,
                           registered->generation, remote);
    // Once admitted, a failed write must come through here too, or the entry would stay without a
    // connection. That is why its error is returned only afterwards. If the entry has been
    // replaced meanwhile, the generation no longer matches and this does nothing.
    introducer.leave(fingerprint, registered->generation);
    if (!wrote) co_return Err{std::move(wrote).error().text};
    co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_game(Introducer& introducer, quic::Connection& connection, quic::Halves& halves,
                                         const proto::Say::Want& want) {
    // A game asks only for itself: knocks go toward the IP the request came from, whatever its port.
    bool own = check_address(want.at) && same_ip(want.at, connection.remote());
    // A request naming another IP gets the same "unknown" as a missing host, and costs the host
    // neither a token nor a place in its queue.
    proto::Say answer = own ? introducer.find_host(want.server, want.at) : proto::Say{proto::Say::Unknown{}};
    if (auto wrote = co_await proto::write_message(*halves.send, answer, kQuiet); !wrote)
        co_return Err{std::move(wrote).error().text};
    // Waits for the answer to be delivered and for the game to close. The caller closes the
    // connection right after this, which could discard an answer still on its way. It returns a
    // bool because before() wraps the result in an optional, which can't hold void.
    auto finish = [&]() -> asio::awaitable<bool> {
        (void)co_await halves.send->finish_and_wait();
        (void)co_await connection.closed();
        co_return true;
    };
    const Clock& clock = introducer.clock();
    (void)co_await before(finish(), clock, clock.now() + kSayWait);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> serve(Introducer& introducer, quic::Connection& connection) {
    const Clock& clock = introducer.clock();
    // The wait for a stream and the wait for its first message have 5 s each, so a silent peer is
    // let go after about 10 s at most.
    auto opened = co_await before(connection.accept_stream(), clock, clock.now() + kSayWait);
    if (!opened) co_return Err{std::string(kNoAnswer)};
    auto stream = std::move(*opened);
    if (!stream) co_return Err{std::move(stream).error().text};
    quic::Halves halves = quic::split(std::move(*stream));
    if (!halves.recv || !halves.send) co_return Err{std::string(kNotHostOrGame)};
    auto first = co_await read_say(*halves.recv, clock.now() + kSayWait, clock);
    if (!first) co_return Err{std::move(first).error().text};
    // A stream that ended without a message, or one that began with another kind, falls through to
    // the last error.
    if (*first) {
        if (const auto* host = std::get_if<proto::Say::Host>(&(**first).value))
            co_return co_await serve_host(introducer, connection, halves, *host);
        if (const auto* want = std::get_if<proto::Say::Want>(&(**first).value))
            co_return co_await serve_game(introducer, connection, halves, *want);
    }
    co_return Err{std::string(kNotHostOrGame)};
}

}  // namespace

bool VisitQueue::push(const UdpAddress& at) {
    std::lock_guard hold(lock);
    // A 65th waiting visit is refused, which find_host turns into "unknown".
    if (closed || waiting.size() >= kVisitQueue) return false;
    waiting.push_back(at);
    // Notified under the lock because wake_with may swap the pointer from the host's side.
    wake->notify();
    return true;
}

void VisitQueue::close() {
    std::lock_guard hold(lock);
    closed = true;
    wake->notify();
}

void VisitQueue::wake_with(std::shared_ptr<sync::Wake> other) {
    std::lock_guard hold(lock);
    wake = std::move(other);
    // Notifying at once covers visits pushed, or a close made, before the swap, which only the old
    // wake was told of.
    wake->notify();
}

std::optional<std::optional<UdpAddress>> VisitQueue::take() {
    std::lock_guard hold(lock);
    // Closed is looked at before the queue, so visits still waiting at the close are never handed
    // out.
    if (closed) return std::optional<UdpAddress>();
    if (waiting.empty()) return std::nullopt;
    UdpAddress at = waiting.front();
    waiting.pop_front();
    return std::optional<UdpAddress>(at);
}

std::optional<std::string> test_mode_notice() {
    // Being set is enough, whatever the value.
    if (std::getenv("TAVO_STUN") == nullptr) return std::nullopt;
    return "introducer test mode: TAVO_STUN is set, so private addresses pass";
}

Introducer::Introducer(const Clock& clock) : clock_(&clock) {}

std::size_t Introducer::hosts_signed_in() const {
    std::lock_guard hold(lock_);
    return hosts_.size();
}

Result<Introducer::Registration> Introducer::admit(const std::string& fingerprint, const UdpAddress& at,
                                                   const Network& observed) {
    auto visits = std::make_shared<VisitQueue>();
    // Carries the old queue out of the locked block, so that it is closed after the registry's
    // lock is released.
    std::shared_ptr<VisitQueue> replaced;
    Registration out;
    {
        std::lock_guard hold(lock_);
        auto there = hosts_.find(fingerprint);
        if (there == hosts_.end()) {
            // Only a new fingerprint is counted: with 8 hosts already seen on its network, a ninth
            // is refused. A replacement leaves the total unchanged and skips both limits.
            auto same = std::count_if(hosts_.begin(), hosts_.end(),
                                      [&](const auto& entry) { return entry.second.observed == observed; });
            if (static_cast<std::size_t>(same) >= kHostsPerNetwork) return Err{std::string(kTooManyFromOne)};
            if (hosts_.size() >= kMostHosts) return Err{std::string(kTooMany)};
        } else {
            replaced = std::move(there->second.visits);
        }
        // Incremented first, so generations start at 1 and the default 0 matches no entry.
        out.generation = ++registrations_;
        // Copied before the next line moves the pointer into the entry; both sides must hold the
        // same queue.
        out.visits = visits;
        hosts_[fingerprint] = HostEntry{kMostTokens, clock_->now(), at, std::move(visits), out.generation, observed};
    }
    if (replaced) replaced->close();
    return out;
}

void Introducer::moved(const std::string& fingerprint, std::uint64_t generation, const UdpAddress& at) {
    std::lock_guard hold(lock_);
    auto there = hosts_.find(fingerprint);
    // A late "moved" from a replaced connection has an old generation and is ignored.
    if (there != hosts_.end() && there->second.generation == generation) there->second.at = at;
}

void Introducer::leave(const std::string& fingerprint, std::uint64_t generation) {
    std::shared_ptr<VisitQueue> gone;
    {
        std::lock_guard hold(lock_);
        auto there = hosts_.find(fingerprint);
        // For example, generation 4 is replaced by 5: when the old connection ends it calls leave
        // with 4, and entry 5 stays.
        if (there == hosts_.end() || there->second.generation != generation) return;
        gone = std::move(there->second.visits);
        hosts_.erase(there);
    }
    gone->close();
}

proto::Say Introducer::find_host(std::string_view wanted, const UdpAddress& at) {
    std::lock_guard hold(lock_);
    // A full fingerprint is looked up directly. Anything else is tried as a join code against the
    // hosts in map order, and the first match is taken.
    auto there = hosts_.find(lower_ascii(wanted));
    if (there == hosts_.end()) {
        there = std::find_if(hosts_.begin(), hosts_.end(),
                             [&](const auto& entry) { return code_matches(wanted, entry.first); });
    }
    if (there == hosts_.end()) return proto::Say{proto::Say::Unknown{}};
    HostEntry& host = there->second;
    Clock::time_point now = clock_->now();
    float seconds = std::chrono::duration<float>(now - host.refilled).count();
    // The budget refills by 8 tokens a second up to 40: 0.5 tokens left 2 s ago are now 16.5. The
    // time is moved on even if the request is then refused, as the gain is already in tokens.
    host.tokens = std::min(kMostTokens, host.tokens + kTokensPerSecond * seconds);
    host.refilled = now;
    if (host.tokens < 1) return proto::Say{proto::Say::Unknown{}};
    // The push comes before the token is spent, so a full or closed queue costs nothing, and
    // "found" is said only once the visit is queued. The queue's lock is taken inside the
    // registry's here, so code holding a queue's lock must not take the registry's.
    if (!host.visits->push(at)) return proto::Say{proto::Say::Unknown{}};
    host.tokens -= 1;
    return proto::Say{proto::Say::Found{there->first, host.at}};
}

asio::awaitable<Result<void>> serve_introducer(Introducer& introducer, quic::Connection connection) {
    auto served = co_await serve(introducer, connection);
    // Failed and successful endings both come through this close.
    connection.close(0, "");
    co_return served;
}

}  // namespace norv_net::meet
