#pragma once

// One sender, many receivers, none of which can hold the sender back.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "sync/wake.hpp"

namespace norv_net::sync {

// Keeps the last `capacity` values. A receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` behind: it then loses the
// oldest and is told how many. Dropping the Broadcast closes it, which every
// receiver is told once it has read what came before. Safe from any thread.
template <class T>
class Broadcast {
    struct State {
        explicit State(std::size_t capacity) : capacity(capacity) {}
        const std::size_t capacity;
        std::mutex lock;
        std::deque<T> ring;
        std::uint64_t first = 0;  // the number of ring.front()
        std::uint64_t end = 0;    // the number the next value gets
        bool closed = false;
        std::vector<Wake*> receivers;

        void wake_all() {
            for (Wake* wake : receivers)
                wake->notify();
        }
    };

public:
    class Subscription {
    public:
        struct Lagged {
            std::uint64_t lost = 0;
        };
        struct Closed {};
        struct TimedOut {};
        using Next = std::variant<T, Lagged, Closed, TimedOut>;

        explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)), wake_(std::make_unique<Wake>()) {
            std::lock_guard guard(state_->lock);
            next_ = state_->end;
            state_->receivers.push_back(wake_.get());
        }
        Subscription(Subscription&& other) noexcept = default;
        Subscription& operator=(Subscription&&) = delete;
        ~Subscription() {
            if (!state_) return;
            std::lock_guard guard(state_->lock);
            std::erase(state_->receivers, wake_.get());
        }

        // The next value, or TimedOut once the deadline (on the steady clock) has passed with none waiting.
        asio::awaitable<Next> next(std::chrono::steady_clock::time_point deadline) {
            for (;;) {
                {
                    std::lock_guard guard(state_->lock);
                    if (next_ < state_->first) {
                        Lagged lagged{state_->first - next_};
                        next_ = state_->first;
                        co_return lagged;
                    }
                    if (next_ < state_->end) co_return state_->ring[next_++ - state_->first];
                    if (state_->closed) co_return Closed{};
                }
                if (std::chrono::steady_clock::now() >= deadline) co_return TimedOut{};
                co_await wait_until(*wake_, steady_clock(), deadline);
            }
        }

    private:
        std::shared_ptr<State> state_;
        std::unique_ptr<Wake> wake_;  // at a fixed address while the state lists it
        std::uint64_t next_ = 0;
    };

    explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
    Broadcast(Broadcast&&) noexcept = default;
    Broadcast& operator=(Broadcast&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Broadcast() { close(); }

    void send(T value) {
        std::lock_guard guard(state_->lock);
        state_->ring.push_back(std::move(value));
        ++state_->end;
        if (state_->ring.size() > state_->capacity) {
            state_->ring.pop_front();
            ++state_->first;
        }
        state_->wake_all();
    }

    Subscription subscribe() const { return Subscription(state_); }
    std::size_t capacity() const { return state_->capacity; }

private:
    void close() {
        if (!state_) return;
        std::lock_guard guard(state_->lock);
        state_->closed = true;
        state_->wake_all();
    }

    std::shared_ptr<State> state_;
};

}  // namespace norv_net::sync
