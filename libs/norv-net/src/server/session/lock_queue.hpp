#pragma once

// The datagrams of one worker's sessions that found the state lock held. They
// wait in the order they came while the worker goes on with its packets, and
// once the lock is let go they are decided in holds of it of a millisecond at
// most, each seeing the state the one before it left, and delivered after it.
// The queue and its sessions are used only from their executor.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "server/handle.hpp"
#include "server/session/datagrams.hpp"
#include "server/session/joined.hpp"
#include "server/state/lock.hpp"

namespace norv_net::server::session {

class LockQueue : public GuardedState::Waiter, public std::enable_shared_from_this<LockQueue> {
public:
    // Past this many waiting, the oldest is dropped (counted with the lock's figures).
    static constexpr std::size_t kMost = 4096;
    // The longest one hold of the lock decides for: in a crowd one decision
    // takes tens of microseconds, and a join or the console sleeps for the lock meanwhile.
    static constexpr std::chrono::microseconds kHoldAtMost{1000};

    // One session's datagram side.
    struct Session {
        JoinedPlayer who;
        DatagramSide side;
        std::size_t waiting = 0;  // its datagrams in the queue
    };

    // The queue of the sessions that run on `executor`, for this server; the
    // only way to make one, as the lock tells only the queues it knows.
    static std::shared_ptr<LockQueue> of(const ServerHandle& handle, const asio::any_io_executor& executor);
    LockQueue(ServerHandle handle, asio::any_io_executor executor);

    // Decided at once when the lock is free and nothing waits; else it waits.
    void take(const std::shared_ptr<Session>& session, ByteView datagram);
    // Decides what waits, waiting for the lock: before a stream message of a
    // session whose datagrams wait, which are older.
    void decide_waiting();
    // The session ended: its datagrams are dropped.
    void drop(const Session& session);
    std::size_t size() const { return count_; }

private:
    struct Entry {
        std::shared_ptr<Session> from;
        Pending pending;
    };

    void lock_let_go() override;
    void drain();
    // Decides from the oldest on for at most kHoldAtMost; how many.
    std::size_t decide_some(ServerState& s, Instant now);
    void deliver_first(std::size_t n);
    Entry& at(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
    Entry& next_free();

    ServerHandle handle_;
    const asio::any_io_executor executor_;
    std::vector<Entry> ring_;  // grows up to kMost; entries are reused
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool waiting_for_lock_ = false;  // told when it is let go
};

}  // namespace norv_net::server::session
