/*
 * Backs the Clock interface with the machine's own clocks. One shared SteadyClock without state
 * hands out asio timers bound to the caller's executor, and wall time passes through unix_seconds
 * to become whole seconds.
 */
#include "base/clock.hpp"

#include <asio/steady_timer.hpp>

namespace norv_net {

namespace {

class SteadyTimer final : public Clock::Timer {
public:
    explicit SteadyTimer(const asio::any_io_executor& executor) : timer_(executor) {}

    void set(Clock::time_point at, std::function<void()> due) override {
        // Moving the expiry cancels a wait still pending, whose handler then completes with an
        // error and skips its `due`.
        timer_.expires_at(at);
        timer_.async_wait([due = std::move(due)](const std::error_code& ec) {
            if (!ec) due();
        });
    }
    void cancel() override { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    wall_time wall_now() const override { return std::chrono::system_clock::now(); }
    std::unique_ptr<Timer> timer(const asio::any_io_executor& executor) const override {
        return std::make_unique<SteadyTimer>(executor);
    }
};

}  // namespace

std::uint64_t unix_seconds(Clock::wall_time t) {
    // Rounds down: 1.9 s gives 1, and -0.5 s gives -1, which becomes 0 below instead of wrapping
    // to a huge unsigned value.
    auto since = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::uint64_t Clock::unix_seconds() const { return norv_net::unix_seconds(wall_now()); }

const Clock& steady_clock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace norv_net
