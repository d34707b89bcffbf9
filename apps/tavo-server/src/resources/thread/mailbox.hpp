#pragma once

// A queue from any number of senders, on any thread, to one receiving thread
// that waits with a time limit. Sending never waits. An item with a cost counts
// against the budget and is refused past it; an item of cost 0 always passes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavo::resources {

template <class T>
class Mailbox {
    struct Core {
        explicit Core(std::size_t budget) : budget(budget) {}
        std::mutex lock;
        std::condition_variable has_item;
        std::deque<std::pair<T, std::size_t>> items;
        const std::size_t budget;
        std::size_t queued = 0;
        std::size_t senders = 0;
        bool receiving = true;
    };

public:
    enum class Sent { queued, full, closed };
    enum class Received { item, timed_out, disconnected };

    class Sender {
    public:
        Sender(const Sender& other) : core_(other.core_) { enter(); }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(core_, other.core_);
            return *this;
        }
        ~Sender() { leave(); }

        // Refused when the receiver is gone, or when `cost` would take the
        // queued costs past the budget.
        Sent send(T item, std::size_t cost = 0) const {
            {
                std::lock_guard guard(core_->lock);
                if (!core_->receiving) return Sent::closed;
                if (cost > core_->budget - core_->queued) return Sent::full;
                core_->items.emplace_back(std::move(item), cost);
                core_->queued += cost;
            }
            core_->has_item.notify_one();
            return Sent::queued;
        }

    private:
        friend class Mailbox;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { enter(); }
        void enter() {
            std::lock_guard guard(core_->lock);
            ++core_->senders;
        }
        void leave() {
            if (!core_) return;
            bool last;
            {
                std::lock_guard guard(core_->lock);
                last = --core_->senders == 0;
            }
            if (last) core_->has_item.notify_one();
        }
        std::shared_ptr<Core> core_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() {
            if (core_) close();
        }

        // What is still queued is dropped, and later sends are refused.
        void close() {
            std::deque<std::pair<T, std::size_t>> dropped;
            std::lock_guard guard(core_->lock);
            core_->receiving = false;
            dropped.swap(core_->items);
            core_->queued = 0;
        }

        // The next item, waiting at most `limit`; what was queued still comes
        // out after the last sender is gone.
        Received recv_for(std::chrono::steady_clock::duration limit, std::optional<T>& out) {
            std::unique_lock guard(core_->lock);
            bool ready = core_->has_item.wait_for(
                guard, limit, [&] { return !core_->items.empty() || core_->senders == 0; });
            if (!core_->items.empty()) {
                out.emplace(std::move(core_->items.front().first));
                core_->queued -= core_->items.front().second;
                core_->items.pop_front();
                return Received::item;
            }
            return ready ? Received::disconnected : Received::timed_out;
        }

        std::size_t queued_cost() const {
            std::lock_guard guard(core_->lock);
            return core_->queued;
        }

    private:
        friend class Mailbox;
        explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::shared_ptr<Core> core_;
    };

    static std::pair<Sender, Receiver> make(std::size_t budget) {
        auto core = std::make_shared<Core>(budget);
        return {Sender(core), Receiver(core)};
    }
};

}  // namespace tavo::resources
