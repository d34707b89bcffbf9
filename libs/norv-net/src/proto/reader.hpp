#pragma once

// The reader task: reads one frame after another from a stream it owns and
// queues each message, then the end of the stream or the first error, for
// the one consumer.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "proto/frame.hpp"
#include "base/clock.hpp"
#include "proto/limits.hpp"
#include "sync/wake.hpp"

namespace norv_net::proto {

// The heap a read message holds beyond its own size, for the queue's budget
// (defined with each message set's reader; text stands in for one in tests).
std::size_t held_bytes(const ClientMsg& msg);
std::size_t held_bytes(const ServerMsg& msg);
std::size_t held_bytes(const Say& msg);
std::size_t held_bytes(const std::string& text);

template <class Msg>
struct ReaderShared {
    using Entry = std::pair<FrameItem<Msg>, std::size_t>;

    explicit ReaderShared(std::size_t budget) : budget(budget) {}

    // What an item takes in memory while it waits: a small message costs far more than its body.
    static std::size_t cost(const FrameItem<Msg>& item) {
        std::size_t held = 0;
        if (!item)
            held = item.error().text.capacity();
        else if (*item)
            held = held_bytes(**item);
        return sizeof(Entry) + held;
    }

    std::mutex mutex;
    std::deque<Entry> items;  // with their costs
    std::size_t queued_bytes = 0;
    const std::size_t budget;
    bool last_queued = false;  // the end or an error is in, nothing follows
    bool released = false;     // the consumer let go
    sync::Wake has_item;
    sync::Wake has_room;
};

// The consumer's end. Releasing it discards what is queued; the task then
// stops at its next item.
template <class Msg>
class MessageQueue {
public:
    explicit MessageQueue(std::shared_ptr<ReaderShared<Msg>> shared) : shared_(std::move(shared)) {}
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;
    ~MessageQueue() {
        std::lock_guard lock(shared_->mutex);
        shared_->released = true;
        shared_->items.clear();
        shared_->has_room.notify();
    }

    // The next item, waiting for it. The stream gives zero or more messages,
    // then one end (nothing) or error; after that every call gives the end.
    asio::awaitable<FrameItem<Msg>> next() {
        for (;;) {
            if (auto item = take()) co_return std::move(*item);
            co_await shared_->has_item.wait();
        }
    }

    // The next item when one waits, the end once it was reached, or nothing.
    std::optional<FrameItem<Msg>> try_next() { return take(); }
    // Returns when an item may have come in, for a consumer that waits on this
    // queue and another input at once (and loops on try_next).
    asio::awaitable<void> arrival() { co_await shared_->has_item.wait(); }
    // The wake of those waits, for a second input of the consumer's to notify
    // too, so that it waits on one wake for both.
    std::shared_ptr<sync::Wake> arrival_wake() const { return {shared_, &shared_->has_item}; }

    // As next, but nothing once the clock reaches the deadline with nothing queued.
    asio::awaitable<std::optional<FrameItem<Msg>>> next_until(const Clock& clock, Clock::time_point deadline) {
        for (;;) {
            if (auto item = take()) co_return item;
            if (!co_await sync::wait_until(shared_->has_item, clock, deadline)) co_return take();
        }
    }

    // What the waiting items take in memory.
    std::size_t queued_bytes() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->queued_bytes;
    }

private:
    // The next item, the end once it was reached, or nothing while none waits.
    std::optional<FrameItem<Msg>> take() {
        ReaderShared<Msg>& s = *shared_;
        std::lock_guard lock(s.mutex);
        if (!s.items.empty()) {
            auto [item, size] = std::move(s.items.front());
            s.items.pop_front();
            s.queued_bytes -= size;
            s.has_room.notify();
            return std::move(item);
        }
        if (s.last_queued) return FrameItem<Msg>(std::optional<Msg>());
        return std::nullopt;
    }

    std::shared_ptr<ReaderShared<Msg>> shared_;
};

template <class Msg>
asio::awaitable<void> reader_task(std::shared_ptr<ReaderShared<Msg>> shared, std::unique_ptr<RecvStream> stream,
                                 BodyReader<Msg> read_body) {
    ReaderShared<Msg>& s = *shared;
    for (;;) {
        // A full queue stops the reading, and with it the peer: the stream's
        // flow control holds back what the consumer has not taken.
        for (;;) {
            {
                std::lock_guard lock(s.mutex);
                if (s.released) co_return;
                if (s.queued_bytes < s.budget) break;
            }
            co_await s.has_room.wait();
        }
        auto body = co_await read_frame(*stream, FrameLimit::message);
        FrameItem<Msg> item = std::optional<Msg>();
        if (!body)
            item = Err{std::move(body).error()};
        else if (*body)
            item = decode_body(read_body, **body);
        bool last = !item || !*item;
        std::size_t size = ReaderShared<Msg>::cost(item);
        std::lock_guard lock(s.mutex);
        if (s.released) co_return;
        s.items.emplace_back(std::move(item), size);
        s.queued_bytes += size;
        s.last_queued = last;
        s.has_item.notify();
        if (last) co_return;
    }
}

// Starts the reader task on the executor; it owns the stream from now on and
// reads frames within FrameLimit::message while the waiting items take less
// than `budget` bytes of memory.
template <class Msg>
std::unique_ptr<MessageQueue<Msg>> spawn_reader(const asio::any_io_executor& ex, std::unique_ptr<RecvStream> stream,
                                                BodyReader<Msg> read_body, std::size_t budget = reader_queue_bytes) {
    auto shared = std::make_shared<ReaderShared<Msg>>(budget);
    asio::co_spawn(ex, reader_task<Msg>(shared, std::move(stream), std::move(read_body)), asio::detached);
    return std::make_unique<MessageQueue<Msg>>(std::move(shared));
}

}  // namespace norv_net::proto
