#pragma once

// The per-player outbound channel: every message to a joined player waits here
// until that player's pump writes it. Producers never wait; most queue while
// they hold the state lock.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log_sink.hpp"
#include "proto/records.hpp"
#include "proto/server_msg.hpp"
#include "server/state/connection.hpp"

namespace norv_net::server::session {

// A message as it waits: encoded once, and its bytes shared by every player it
// goes to. A bundle waits as the shared record itself and is encoded by the
// pump, outside the lock.
class Outgoing {
public:
    // Encodes within the message frame limit; a message over it still queues,
    // as a refusal the pump reports and skips.
    explicit Outgoing(const proto::ServerMsg& msg);
    explicit Outgoing(std::shared_ptr<const proto::Bundle> bundle);

    // The bytes counted against the player's budget; none for a bundle.
    std::size_t cost() const;
    // Whether this is a bundle message for the resource named exactly this.
    bool is_bundle_named(std::string_view name) const;
    // The frame body, or the refusal of the encoder.
    NetResult<std::shared_ptr<const std::string>> body() const;

private:
    std::shared_ptr<const std::string> body_;
    std::shared_ptr<const NetError> refused_;
    std::shared_ptr<const proto::Bundle> bundle_;
};

// What may wait for one player, bundles not counted. A game past it has
// stopped reading; it is disconnected rather than let the server's memory grow.
inline constexpr std::size_t kOutboundBudget = 8 << 20;

struct OutboundShared;

// Pumps to wake once the state lock is released. A message for a whole zone is
// queued under the lock, but each wake-up is a post to another thread, too
// costly to make a thousand times while others wait for the lock: declared
// before the lock is taken, this wakes them as it goes, after the unlock.
class PendingWakes {
public:
    PendingWakes() = default;
    PendingWakes(const PendingWakes&) = delete;
    PendingWakes& operator=(const PendingWakes&) = delete;
    ~PendingWakes();

    void add(std::shared_ptr<OutboundShared> shared);

private:
    std::vector<std::shared_ptr<OutboundShared>> pumps_;
};

// The producers' end; copies share it. The pump ends once every sender is gone
// and the queue is empty.
class OutboundSender {
public:
    OutboundSender() = default;
    explicit OutboundSender(std::shared_ptr<OutboundShared> shared);
    OutboundSender(const OutboundSender& other);
    OutboundSender(OutboundSender&&) noexcept = default;
    OutboundSender& operator=(const OutboundSender& other);
    OutboundSender& operator=(OutboundSender&& other) noexcept;
    ~OutboundSender();

    // False when the pump has ended or the player fell too far behind; the
    // message is then dropped. Never waits.
    bool send(const proto::ServerMsg& msg) const;
    bool send(const Outgoing& item) const;
    // As send, with the pump's wake-up left to `wakes`.
    bool send(const Outgoing& item, PendingWakes& wakes) const;
    bool is_closed() const;

private:
    // Queues without waking the pump; false when the message was dropped.
    bool queue(const Outgoing& item) const;
    void release();
    std::shared_ptr<OutboundShared> shared_;
};

// The pump's end. Dropping it drops what waits and fails later sends.
class OutboundReceiver {
public:
    explicit OutboundReceiver(std::shared_ptr<OutboundShared> shared) : shared_(std::move(shared)) {}
    OutboundReceiver(OutboundReceiver&&) noexcept = default;
    OutboundReceiver& operator=(OutboundReceiver&& other) noexcept;
    ~OutboundReceiver();

    // The next message; nothing once the queue is empty and every sender is
    // gone, or the queue was dropped.
    asio::awaitable<std::optional<Outgoing>> next();
    // As next, but nothing also when none arrived by the deadline; `timed_out` tells which.
    asio::awaitable<std::optional<Outgoing>> next_until(const Clock& clock, Clock::time_point deadline,
                                                        bool& timed_out);
    // The next message when one waits.
    std::optional<Outgoing> try_next();
    std::size_t queued_bytes() const;
    // Whether the queue was dropped: stopped, or the player fell behind.
    bool dropped() const;

    // Lets another task drop what waits, which ends next().
    class Stop {
    public:
        explicit Stop(std::shared_ptr<OutboundShared> shared) : shared_(std::move(shared)) {}
        void stop() const;

    private:
        std::shared_ptr<OutboundShared> shared_;
    };
    Stop stopper() const { return Stop(shared_); }

private:
    std::shared_ptr<OutboundShared> shared_;
};

struct Outbound {
    OutboundSender sender;
    OutboundReceiver receiver;
};

inline constexpr std::string_view kFellBehind = "kicked: the game fell too far behind";

// A new channel for the player on `connection`. When a send would take what
// waits past the budget, the queue is dropped, later sends fail, and the
// connection is closed with code 3 and kFellBehind; the log line that says so
// is written from the connection's executor, never inside the sender's locked
// section.
Outbound make_outbound(ConnectionHandle connection, LogSink log, std::size_t budget = kOutboundBudget);

}  // namespace norv_net::server::session
