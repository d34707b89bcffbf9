/*
 * Carries messages from a player's producers to the pump that takes them out. make_outbound joins
 * a sender and a receiver over one OutboundShared, which holds the budgeted channel, the pump's
 * wake and the count of senders. A send pushes an item and then notifies the wake, or leaves that
 * to a PendingWakes; next() takes items out or waits for the wake. The stream ends in two ways:
 * the last sender to go closes the channel and what waits still drains, while an overflow, a Stop
 * or the receiver's end discards it.
 */
#include "server/state/outbound.hpp"

#include <asio/post.hpp>
#include <atomic>

#include "proto/limits.hpp"
#include "sync/wake.hpp"
#include "sync/channel.hpp"
#include "sync/wake.hpp"

namespace norv_net::server::session {

Outgoing::Outgoing(const proto::ServerMsg& msg) {
    auto body = proto::encode_server_msg(msg, proto::FrameLimit::message);
    if (body)
        body_ = std::make_shared<const std::string>(std::move(*body));
    else
        refused_ = std::make_shared<const NetError>(std::move(body).error());
}

Outgoing::Outgoing(std::shared_ptr<const proto::Bundle> bundle) : bundle_(std::move(bundle)) {}

// A refused message counts 0 as well, since it has no body_.
std::size_t Outgoing::cost() const { return body_ ? body_->size() : 0; }

bool Outgoing::is_bundle_named(std::string_view name) const { return bundle_ && bundle_->name == name; }

NetResult<std::shared_ptr<const std::string>> Outgoing::body() const {
    if (body_) return body_;
    if (refused_) return Err{*refused_};
    // With neither a body nor a refusal, the item is a bundle. The result is not stored, so a
    // second call encodes it again.
    auto body = proto::encode_bundle_msg(*bundle_, proto::FrameLimit::message);
    if (!body) return Err{std::move(body).error()};
    return std::make_shared<const std::string>(std::move(*body));
}

struct OutboundShared {
    OutboundShared(std::size_t budget, ConnectionHandle connection, LogSink log)
        : channel(budget), connection(std::move(connection)), log(std::move(log)) {}

    sync::Channel<Outgoing> channel;
    sync::Wake wake;  // the pump's, notified after every change
    // OutboundSenders that hold this: 1 after make_outbound, 2 once that sender is copied, and at
    // 0 the channel closes.
    std::atomic<std::size_t> senders{0};
    std::atomic<bool> fell_behind{false};
    std::atomic<bool> dropped{false};
    ConnectionHandle connection;
    LogSink log;

    void drop_queue() {
        // Set before the discard, so that a pump which finds the queue ended by it already reads
        // dropped() as true.
        dropped = true;
        channel.discard();
        wake.notify();
    }

    void behind() {
        // Several producers may overflow the queue at once; the exchange lets the first one
        // through, so the close and the log line happen once.
        if (fell_behind.exchange(true)) return;
        drop_queue();
        connection->close(3, kFellBehind);
        // The sender may hold the state lock: the line is written from the connection's executor.
        asio::post(connection->executor(), [connection = connection, log = log] {
            // The lambda has its own copies of the connection and the log, so it may run after
            // this struct is gone.
            log(connection->remote().address().to_string() + ":" + std::to_string(connection->remote().port()) +
                ": " + std::string(kFellBehind));
        });
    }
};

OutboundSender::OutboundSender(std::shared_ptr<OutboundShared> shared) : shared_(std::move(shared)) {
    if (shared_) ++shared_->senders;
}

OutboundSender::OutboundSender(const OutboundSender& other) : OutboundSender(other.shared_) {}

OutboundSender& OutboundSender::operator=(const OutboundSender& other) {
    // The temporary is counted before the old channel is released. When both sides share one
    // channel, its count therefore can't touch 0 and close it midway.
    if (this != &other) *this = OutboundSender(other);
    return *this;
}

OutboundSender& OutboundSender::operator=(OutboundSender&& other) noexcept {
    if (this != &other) {
        release();
        // The count stays as it is, for the pointer changes hands: `other` is left null and its
        // release() does nothing.
        shared_ = std::move(other.shared_);
    }
    return *this;
}

OutboundSender::~OutboundSender() { release(); }

void OutboundSender::release() {
    if (!shared_) return;
    // The decrement and the test are one atomic step, so of two senders released together just one
    // sees 0 and closes.
    if (--shared_->senders == 0) {
        // What was queued still comes out; the pump ends after it.
        shared_->channel.close();
        shared_->wake.notify();
    }
    shared_.reset();
}

bool OutboundSender::send(const proto::ServerMsg& msg) const {
    // Asked first to spare the encoding of a message nobody will take. The channel may still close
    // before the push, which queue() then reports.
    if (is_closed()) return false;
    return send(Outgoing(msg));
}

bool OutboundSender::queue(const Outgoing& item) const {
    if (!shared_) return false;
    switch (shared_->channel.push(item, item.cost())) {
        case sync::Channel<Outgoing>::Pushed::Queued:
            return true;
        case sync::Channel<Outgoing>::Pushed::Full:
            shared_->behind();
            return false;
        case sync::Channel<Outgoing>::Pushed::Closed:
            return false;
    }
    return false;
}

bool OutboundSender::send(const Outgoing& item) const {
    if (!queue(item)) return false;
    shared_->wake.notify();
    return true;
}

bool OutboundSender::send(const Outgoing& item, PendingWakes& wakes) const {
    if (!queue(item)) return false;
    // The shared pointer keeps the wake alive until the destructor notifies it, even if both ends
    // are gone by then.
    wakes.add(shared_);
    return true;
}

void PendingWakes::add(std::shared_ptr<OutboundShared> shared) { pumps_.push_back(std::move(shared)); }

PendingWakes::~PendingWakes() {
    for (const auto& shared : pumps_)
        shared->wake.notify();
}

bool OutboundSender::is_closed() const { return !shared_ || shared_->channel.closed(); }

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
    if (this != &other) {
        if (shared_) shared_->drop_queue();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

OutboundReceiver::~OutboundReceiver() {
    if (shared_) shared_->drop_queue();
}

asio::awaitable<std::optional<Outgoing>> OutboundReceiver::next() {
    for (;;) {
        // Closed is read before the queue: an item pushed before the close is then still found.
        bool closed = shared_->channel.closed();
        if (auto item = shared_->channel.try_next()) co_return item;
        if (closed) co_return std::nullopt;
        // A wake-up promises no item, so the loop looks at the channel again after each one.
        co_await shared_->wake.wait();
    }
}

asio::awaitable<std::optional<Outgoing>> OutboundReceiver::next_until(const Clock& clock,
                                                                      Clock::time_point deadline, bool& timed_out) {
    timed_out = false;
    for (;;) {
        bool closed = shared_->channel.closed();
        if (auto item = shared_->channel.try_next()) co_return item;
        if (closed) co_return std::nullopt;
        if (!co_await sync::wait_until(shared_->wake, clock, deadline)) {
            // One last look: an item that came in as the deadline passed is returned rather than
            // reported as a timeout.
            if (auto item = shared_->channel.try_next()) co_return item;
            timed_out = true;
            co_return std::nullopt;
        }
    }
}

std::optional<Outgoing> OutboundReceiver::try_next() { return shared_->channel.try_next(); }

bool OutboundReceiver::dropped() const { return shared_->dropped; }

std::size_t OutboundReceiver::queued_bytes() const { return shared_->channel.queued_cost(); }

void OutboundReceiver::Stop::stop() const { shared_->drop_queue(); }

Outbound make_outbound(ConnectionHandle connection, LogSink log, std::size_t budget) {
    auto shared = std::make_shared<OutboundShared>(budget, std::move(connection), std::move(log));
    // Takes a copy of the pointer and counts itself, which leaves `shared` free to be moved into
    // the receiver below.
    OutboundSender sender(shared);
    return Outbound{std::move(sender), OutboundReceiver(std::move(shared))};
}

}  // namespace norv_net::server::session
