#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tavo::db {

// A queue from any thread to one plain thread that blocks on it. Unbounded:
// whoever pushes bounds what it pushes.
template <class T>
class Queue {
public:
    // False once the queue is closed: the consumer has ended, or every sender let go.
    bool push(T item) {
        {
            std::lock_guard guard(lock_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // The next item; nothing once the queue is closed and empty, or when
    // `timeout` passed first (`timed_out` tells which).
    std::optional<T> pop(std::optional<std::chrono::milliseconds> timeout = std::nullopt, bool* timed_out = nullptr) {
        std::unique_lock guard(lock_);
        auto ready = [&] { return closed_ || !items_.empty(); };
        if (!timeout) {
            ready_.wait(guard, ready);
        } else if (!ready_.wait_for(guard, *timeout, ready)) {
            if (timed_out) *timed_out = true;
            return std::nullopt;
        }
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // What was pushed before still comes out.
    void close() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // The consumer has ended: what is queued is dropped.
    void discard() {
        std::deque<T> dropped;
        {
            std::lock_guard guard(lock_);
            closed_ = true;
            dropped.swap(items_);
        }
        ready_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard guard(lock_);
        return items_.size();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace tavo::db
