#pragma once

// A clock that stands still until the test moves it.

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "clock.hpp"

namespace norv_net::test_support {

class TestClock final : public Clock {
public:
    // Far from zero, where nothing of the QUIC layer expects time to begin.
    explicit TestClock(time_point start = time_point(std::chrono::hours(1000))) : state_(std::make_shared<State>()) {
        state_->now = start;
    }

    time_point now() const override {
        std::lock_guard guard(state_->lock);
        return state_->now;
    }

    std::unique_ptr<Timer> timer(const asio::any_io_executor& executor) const override {
        return std::make_unique<TestTimer>(state_, executor);
    }

    // Moves time on and posts each timer that came due to its executor, the earliest first.
    void advance(duration by) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard guard(state_->lock);
            state_->now += by;
            while (!state_->armed.empty() && state_->armed.begin()->first.first <= state_->now) {
                due.push_back(std::move(state_->armed.begin()->second));
                state_->armed.erase(state_->armed.begin());
            }
        }
        for (auto& call : due)
            call();
    }

private:
    using Key = std::pair<time_point, std::uint64_t>;  // by time, then by order of setting
    struct State {
        std::mutex lock;
        time_point now;
        std::uint64_t next_id = 0;
        std::map<Key, std::function<void()>> armed;  // each posts the timer's call
    };

    class TestTimer final : public Timer {
    public:
        TestTimer(std::shared_ptr<State> state, asio::any_io_executor executor)
            : state_(std::move(state)), executor_(std::move(executor)), generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
        ~TestTimer() override { cancel(); }

        void set(time_point at, std::function<void()> due) override {
            cancel();
            std::uint64_t generation = ++*generation_;
            // The call is dropped when the timer was set again or cancelled after it came due.
            auto post = [executor = executor_, weak = std::weak_ptr(generation_), generation, due = std::move(due)] {
                asio::post(executor, [weak, generation, due] {
                    auto current = weak.lock();
                    if (current && *current == generation) due();
                });
            };
            std::lock_guard guard(state_->lock);
            if (at <= state_->now) {
                post();
                return;
            }
            key_ = Key{at, state_->next_id++};
            state_->armed.emplace(*key_, std::move(post));
        }

        void cancel() override {
            ++*generation_;
            std::lock_guard guard(state_->lock);
            if (key_) state_->armed.erase(*key_);
            key_.reset();
        }

    private:
        std::shared_ptr<State> state_;
        asio::any_io_executor executor_;
        std::shared_ptr<std::atomic<std::uint64_t>> generation_;
        std::optional<Key> key_;
    };

    std::shared_ptr<State> state_;
};

}  // namespace norv_net::test_support
