#include "sync/wake.hpp"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/execution.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>

namespace norv_net::sync {

// A parked wait: the coroutine's handler, until a notice or a cancellation
// posts it to its executor. Whoever takes it off its Wake's list completes or
// deletes it; deleting it unrun frees the coroutine's frames.
struct Wake::Waiter {
    Waiter(Wake& wake, Parked& parked) : wake(wake), parked(parked) {}
    virtual ~Waiter() = default;
    virtual void complete() = 0;  // deletes the waiter

    Wake& wake;
    Parked& parked;
    const void* cancel_key = nullptr;
    Waiter* prev = nullptr;  // in the context's list, guarded by its lock
    Waiter* next = nullptr;
    bool listed = false;
};

// Every wait parked on one execution context, so that a context destroyed
// with coroutines still waiting frees their frames instead of leaking them.
class Wake::Parked : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit Parked(asio::execution_context& context) : service(context) {}

    void add(Waiter& waiter) {
        std::lock_guard guard(lock_);
        waiter.next = first_;
        if (first_) first_->prev = &waiter;
        first_ = &waiter;
        waiter.listed = true;
    }
    void remove(Waiter& waiter) {
        std::lock_guard guard(lock_);
        unlink(waiter);
    }

private:
    void unlink(Waiter& waiter) {
        if (!waiter.listed) return;
        (waiter.prev ? waiter.prev->next : first_) = waiter.next;
        if (waiter.next) waiter.next->prev = waiter.prev;
        waiter.prev = waiter.next = nullptr;
        waiter.listed = false;
    }
    // Never holds its own lock while it takes a Wake's: a notify holds the
    // Wake's while it completes a waiter.
    void shutdown() override {
        for (;;) {
            Waiter* waiter;
            {
                std::lock_guard guard(lock_);
                waiter = first_;
                if (!waiter) return;
                unlink(*waiter);
            }
            if (waiter->wake.withdraw(*waiter)) delete waiter;
        }
    }

    std::mutex lock_;
    Waiter* first_ = nullptr;
};

template <class Handler>
struct Wake::Parking final : Waiter {
    using Executor = asio::associated_executor_t<Handler>;

    Parking(Handler handler, const Executor& executor, Wake& wake, Parked& parked)
        : Waiter(wake, parked),
          handler(std::move(handler)),
          work(asio::prefer(asio::require(executor, asio::execution::blocking.never),
                            asio::execution::outstanding_work.tracked)) {}

    void complete() override {
        parked.remove(*this);
        auto resume = std::move(handler);
        auto executor = std::move(work);
        delete this;
        executor.execute(std::move(resume));
    }

    Handler handler;
    // Keeps the context's run() going while the notice may still come from
    // another thread.
    std::decay_t<decltype(asio::prefer(asio::require(std::declval<Executor>(), asio::execution::blocking.never),
                                       asio::execution::outstanding_work.tracked))>
        work;
};

// Ends a wait when the coroutine's group gives up on it.
struct Wake::Cancel {
    explicit Cancel(Wake& wake) : wake(wake) {}
    Wake& wake;
    void operator()(asio::cancellation_type type) {
        constexpr auto ends =
            asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
        if ((type & ends) != asio::cancellation_type::none) wake.cancel(this);
    }
};

struct Wake::Park {
    template <class Handler>
    void operator()(Handler&& handler, Wake* wake) const {
        auto executor = asio::get_associated_executor(handler);
        auto& parked = asio::use_service<Parked>(asio::query(executor, asio::execution::context));
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto* waiter = new Parking<std::decay_t<Handler>>(std::move(handler), executor, *wake, parked);
        if (slot.is_connected()) waiter->cancel_key = &slot.template emplace<Cancel>(*wake);
        parked.add(*waiter);
        wake->park(*waiter);
    }
};

void Wake::notify() {
    std::lock_guard guard(lock_);
    if (waiters_.empty()) {
        kept_.store(true, std::memory_order_relaxed);
        return;
    }
    for (Waiter* waiter : waiters_)
        waiter->complete();
    waiters_.clear();
}

// A look without the lock first: a notice it misses is still seen by park().
bool Wake::take_kept() {
    if (!kept_.load(std::memory_order_relaxed)) return false;
    std::lock_guard guard(lock_);
    return kept_.exchange(false, std::memory_order_relaxed);
}

// A notice may have come between the caller's look at kept_ and the park.
void Wake::park(Waiter& waiter) {
    std::lock_guard guard(lock_);
    if (kept_.exchange(false, std::memory_order_relaxed))
        waiter.complete();
    else
        waiters_.push_back(&waiter);
}

bool Wake::withdraw(Waiter& waiter) {
    std::lock_guard guard(lock_);
    return std::erase(waiters_, &waiter) > 0;
}

void Wake::cancel(const void* key) {
    std::lock_guard guard(lock_);
    auto found = std::ranges::find(waiters_, key, &Waiter::cancel_key);
    if (found == waiters_.end()) return;
    Waiter* waiter = *found;
    waiters_.erase(found);
    waiter->complete();
}

asio::awaitable<void> Wake::wait() {
    if (take_kept()) co_return;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(Park{}, asio::use_awaitable, this);
}

namespace {

// The wake a deadline's timer notifies, for as long as its wait lasts. A timer
// call that came due runs even after its timer is gone, by which time the wake
// may be gone too, or waited on again for something else.
class DeadlineTarget {
public:
    explicit DeadlineTarget(Wake& wake) : target_(std::make_shared<Target>(&wake)) {}
    ~DeadlineTarget() {
        std::lock_guard guard(target_->lock);
        target_->wake = nullptr;
    }
    DeadlineTarget(const DeadlineTarget&) = delete;
    DeadlineTarget& operator=(const DeadlineTarget&) = delete;

    std::function<void()> notice() const {
        return [target = target_] {
            std::lock_guard guard(target->lock);
            if (target->wake) target->wake->notify();
        };
    }

private:
    struct Target {
        explicit Target(Wake* wake) : wake(wake) {}
        std::mutex lock;
        Wake* wake;
    };
    std::shared_ptr<Target> target_;
};

}  // namespace

asio::awaitable<bool> wait_until(Wake& wake, const Clock& clock, Clock::time_point deadline) {
    if (clock.now() >= deadline) co_return false;
    DeadlineTarget target(wake);
    auto timer = clock.timer(co_await asio::this_coro::executor);
    timer->set(deadline, target.notice());
    co_await wake.wait();
    co_return clock.now() < deadline;
}

asio::awaitable<void> sleep_for(const Clock& clock, Clock::duration time) {
    Wake never;
    co_await wait_until(never, clock, clock.now() + time);
}

}  // namespace norv_net::sync
