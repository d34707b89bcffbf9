#pragma once

// The introducer service: hosts keep a connection open, registered under their certificate's fingerprint after
// a signed challenge; a game asks for a host by fingerprint or join code, gets its address, and the host is told
// at once to knock toward the game.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "meet/address.hpp"
#include "proto/say.hpp"
#include "quic/connection.hpp"
#include "sync/wake.hpp"

namespace norv_net::meet {

inline constexpr std::size_t kHostsPerNetwork = 8;
inline constexpr std::size_t kMostHosts = 4096;
inline constexpr std::size_t kVisitQueue = 64;
inline constexpr float kMostTokens = 40;
inline constexpr float kTokensPerSecond = 8;

// The line the introducer logs once at start while TAVO_STUN lets private addresses pass; nothing otherwise.
std::optional<std::string> test_mode_notice();

// The visits waiting for one host. The registry's entry holds the one sending side: removing or replacing the
// entry closes it, which ends that host's loop.
struct VisitQueue {
    std::mutex lock;
    std::deque<UdpAddress> waiting;
    bool closed = false;
    std::shared_ptr<sync::Wake> wake = std::make_shared<sync::Wake>();  // the host loop's

    // Never waits: false when full or closed.
    bool push(const UdpAddress& at);
    void close();
    // From now on the host loop's wake is told of every visit and of the end.
    void wake_with(std::shared_ptr<sync::Wake> other);
    // A visit, the end (nothing inside) once closed, or nothing while none waits.
    std::optional<std::optional<UdpAddress>> take();
};

class Introducer {
public:
    explicit Introducer(const Clock& clock = steady_clock());
    Introducer(const Introducer&) = delete;
    Introducer& operator=(const Introducer&) = delete;

    std::size_t hosts_signed_in() const;
    const Clock& clock() const { return *clock_; }

    // A registration taken in: its generation and the receiving side of its visits.
    struct Registration {
        std::uint64_t generation = 0;
        std::shared_ptr<VisitQueue> visits;
    };
    // Under one hold of the lock, the limits and the insertion: "too many hosts from one address", "too many
    // hosts". A fingerprint already there passes both and replaces its entry.
    Result<Registration> admit(const std::string& fingerprint, const UdpAddress& at, const Network& observed);
    // Only while the entry is still this registration's.
    void moved(const std::string& fingerprint, std::uint64_t generation, const UdpAddress& at);
    void leave(const std::string& fingerprint, std::uint64_t generation);

    // The answer to a game's "want": "found" with the host's fingerprint and address (a "visit" queued for it,
    // one token spent), or "unknown" (no such host, its budget spent, its queue full or closed).
    proto::Say find_host(std::string_view wanted, const UdpAddress& at);

private:
    struct HostEntry {
        float tokens = kMostTokens;
        Clock::time_point refilled;
        UdpAddress at;
        std::shared_ptr<VisitQueue> visits;
        std::uint64_t generation = 0;
        Network observed{};
    };

    const Clock* clock_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, HostEntry> hosts_;
    std::uint64_t registrations_ = 0;
};

// Serves one introducer connection, a host's or a game's, to its end; the connection is then closed with code 0
// and no reason. The failure texts are for the caller alone: none reaches the peer.
asio::awaitable<Result<void>> serve_introducer(Introducer& introducer, quic::Connection connection);

}  // namespace norv_net::meet
