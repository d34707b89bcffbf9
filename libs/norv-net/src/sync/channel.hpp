#pragma once

// A queue from any number of producers, on any thread, to one consumer task.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "sync/wake.hpp"

namespace norv_net::sync {

// Pushing never waits. Each item carries a cost (its bytes, or 1 for a count)
// and the channel refuses an item that would take what is queued past its
// budget, so the producer decides what a full queue means: drop the item, or
// end the peer that does not keep up. The consumer awaits the next item.
template <class T>
class Channel {
public:
    enum class Pushed { Queued, Full, Closed };

    explicit Channel(std::size_t budget = std::numeric_limits<std::size_t>::max()) : budget_(budget) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    Pushed push(T item, std::size_t cost = 1) {
        bool awaited = false;
        {
            std::lock_guard guard(lock_);
            if (closed_) return Pushed::Closed;
            if (cost > budget_ - queued_) return Pushed::Full;
            items_.emplace_back(std::move(item), cost);
            queued_ += cost;
            awaited = std::exchange(consumer_waits_, false);
        }
        if (awaited) has_item_.notify();
        return Pushed::Queued;
    }

    // What was pushed before close() still comes out; after it, nothing.
    asio::awaitable<std::optional<T>> next() {
        for (;;) {
            bool closed = false;
            if (auto item = take(closed, true)) co_return item;
            if (closed) co_return std::nullopt;
            co_await has_item_.wait();
        }
    }

    std::optional<T> try_next() {
        bool closed = false;
        return take(closed, false);
    }

    // For the one producer that would rather wait than be refused (a reader
    // whose full queue should hold its peer back): returns once the queue is
    // below its budget, or closed.
    asio::awaitable<void> room() {
        for (;;) {
            {
                std::lock_guard guard(lock_);
                if (closed_ || queued_ < budget_) co_return;
                producer_waits_ = true;
            }
            co_await has_room_.wait();
        }
    }

    // Refuses every later push; from either side.
    void close() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        has_item_.notify();
        has_room_.notify();
    }

    // The consumer lets go: what is queued is dropped and nothing more is taken.
    void discard() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
            items_.clear();
            queued_ = 0;
        }
        has_room_.notify();
    }

    std::size_t queued_cost() const {
        std::lock_guard guard(lock_);
        return queued_;
    }
    std::size_t size() const {
        std::lock_guard guard(lock_);
        return items_.size();
    }
    bool closed() const {
        std::lock_guard guard(lock_);
        return closed_;
    }

private:
    // `will_wait`: the consumer awaits has_item_ when nothing is queued.
    std::optional<T> take(bool& closed, bool will_wait) {
        std::optional<T> item;
        bool awaited = false;
        {
            std::lock_guard guard(lock_);
            closed = closed_;
            if (items_.empty()) {
                if (will_wait) consumer_waits_ = true;
                return item;
            }
            item.emplace(std::move(items_.front().first));
            queued_ -= items_.front().second;
            items_.pop_front();
            awaited = std::exchange(producer_waits_, false);
        }
        if (awaited) has_room_.notify();
        return item;
    }

    const std::size_t budget_;
    mutable std::mutex lock_;
    std::deque<std::pair<T, std::size_t>> items_;
    std::size_t queued_ = 0;
    bool closed_ = false;
    // A wake-up takes the wake's own lock: given only to a side that said it
    // waits. A consumer that reads with try_next waits on a wake of its own.
    bool consumer_waits_ = false;
    bool producer_waits_ = false;
    Wake has_item_;
    Wake has_room_;
};

}  // namespace norv_net::sync
