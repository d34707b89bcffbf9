#pragma once

// The joins in progress, counted by where they come from. A peer that opens connections and never finishes
// joining only ever pushes out its own oldest ones; nobody is refused at the door.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "sync/wake.hpp"

namespace norv_net::server {

// The origin a remote address counts under: all local addresses are one origin, a public IPv4 address is
// one, an IPv6 address counts by its /64 prefix.
struct PeerClass {
    enum class Kind { Local, V4, V6 };

    Kind kind = Kind::Local;
    std::uint64_t key = 0;  // the IPv4 address or the IPv6 prefix; 0 for local

    static PeerClass of(const asio::ip::address& address);
    bool operator==(const PeerClass&) const = default;
};

// A signal given once, such as a join's displacement or the accept loop's shutdown. Given before anybody
// waits, it is kept for the waiter.
class OneShot {
public:
    void fire();
    bool fired() const { return fired_.load(); }
    // Returns once fired.
    asio::awaitable<void> wait();

private:
    std::atomic<bool> fired_{false};
    sync::Wake wake_;
};

class JoinGate;

// One connection's place among the pending joins: its displacement signal and its join deadline. Dropping or
// releasing it takes the connection out of the gate.
class JoinPermit {
public:
    JoinPermit(std::shared_ptr<JoinGate> gate, std::shared_ptr<OneShot> signal,
               std::chrono::steady_clock::time_point deadline);
    JoinPermit(JoinPermit&&) noexcept = default;
    JoinPermit& operator=(JoinPermit&& other) noexcept;
    ~JoinPermit();

    void release();
    bool displaced() const { return signal_ && signal_->fired(); }
    OneShot& signal() const { return *signal_; }
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

private:
    std::shared_ptr<JoinGate> gate_;
    std::shared_ptr<OneShot> signal_;
    std::chrono::steady_clock::time_point deadline_;
};

class JoinGate : public std::enable_shared_from_this<JoinGate> {
public:
    static constexpr std::size_t kPerClass = 16;
    static constexpr std::size_t kTotal = 256;
    static constexpr std::chrono::seconds kJoinTime{60};

    // A permit for a connection accepted at `now`; pushes out the oldest join of the same origin, and the
    // oldest of all, when the gate is full.
    JoinPermit admit(const asio::ip::address& remote, std::chrono::steady_clock::time_point now);
    std::size_t pending() const;

private:
    friend class JoinPermit;
    struct Entry {
        PeerClass origin;
        std::shared_ptr<OneShot> signal;
    };
    void remove(const OneShot* signal);

    mutable std::mutex lock_;
    std::deque<Entry> entries_;  // oldest first
};

}  // namespace norv_net::server
