/*
 * Time is two stored values that move only in advance(). Timers put their calls in a map ordered
 * by due time, which they share with the clock through State; advance() takes out those that came
 * due and lets each post to its own executor, so a callback runs when that executor does, not
 * inside advance(). One mutex guards the times and the map, and a counter per timer drops posted
 * calls that a later set() or cancel() made stale.
 */
#include "test_clock.hpp"

#include <asio/post.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace norv_net::test_support {

using Key = std::pair<Clock::time_point, std::uint64_t>;  // by time, then by order of setting

struct TestClock::State {
    std::mutex lock;
    time_point now;
    wall_time wall;
    // Keeps keys unique, so two timers due at the same time both stay in the map and fire in the
    // order they were set.
    std::uint64_t next_id = 0;
    std::map<Key, std::function<void()>> armed;  // each posts its timer's call
};

namespace {

class TestTimer final : public Clock::Timer {
public:
    TestTimer(std::shared_ptr<TestClock::State> state, asio::any_io_executor executor)
        : state_(std::move(state)),
          executor_(std::move(executor)),
          generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
    ~TestTimer() override { cancel(); }

    void set(Clock::time_point at, std::function<void()> due) override {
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
        // A time equal to now is already due; it is posted at once and never enters the map.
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
        // After advance() took the entry, key_ still names it; ids are not used twice, so the
        // erase then finds nothing.
        if (key_) state_->armed.erase(*key_);
        key_.reset();
    }

private:
    std::shared_ptr<TestClock::State> state_;
    asio::any_io_executor executor_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::optional<Key> key_;
};

}  // namespace

TestClock::TestClock(time_point start, wall_time wall_start) : state_(std::make_shared<State>()) {
    state_->now = start;
    state_->wall = wall_start;
}

Clock::time_point TestClock::now() const {
    std::lock_guard guard(state_->lock);
    return state_->now;
}

Clock::wall_time TestClock::wall_now() const {
    std::lock_guard guard(state_->lock);
    return state_->wall;
}

std::unique_ptr<Clock::Timer> TestClock::timer(const asio::any_io_executor& executor) const {
    return std::make_unique<TestTimer>(state_, executor);
}

void TestClock::advance(duration by) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard guard(state_->lock);
        state_->now += by;
        state_->wall += std::chrono::duration_cast<wall_time::duration>(by);
        while (!state_->armed.empty() && state_->armed.begin()->first.first <= state_->now) {
            due.push_back(std::move(state_->armed.begin()->second));
            state_->armed.erase(state_->armed.begin());
        }
    }
    for (auto& call : due)
        call();
}

}  // namespace norv_net::test_support
