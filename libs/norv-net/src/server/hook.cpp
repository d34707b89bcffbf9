/*
 * Carries one yes or no from the resources thread to a waiting session. Sender and receiver share
 * a slot: finish stores the outcome under its lock and then wakes the receiver, which reads the
 * slot again before it decides.
 */
#include "server/hook.hpp"

#include <mutex>

#include "sync/wake.hpp"
#include "sync/wake.hpp"

namespace norv_net::server {

struct VerdictSlot {
    std::mutex lock;
    std::optional<bool> answer;
    bool done = false;  // answered, or the sender is gone
    sync::Wake wake;

    void finish(std::optional<bool> keep) {
        {
            std::lock_guard guard(lock);
            // The first outcome stands. After send(true), the destructor's empty answer changes
            // nothing.
            if (done) return;
            answer = keep;
            done = true;
        }
        wake.notify();
    }
};

VerdictSender::~VerdictSender() {
    // A sender that was moved from has no slot and must not end the wait.
    if (slot_) slot_->finish(std::nullopt);
}

void VerdictSender::send(bool keep) {
    if (slot_) slot_->finish(keep);
}

asio::awaitable<Verdict> VerdictReceiver::wait(const Clock& clock, Clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard guard(slot_->lock);
            if (slot_->done) {
                if (!slot_->answer) co_return Verdict::Unanswered;
                co_return *slot_->answer ? Verdict::Keep : Verdict::Cancel;
            }
        }
        if (!co_await sync::wait_until(slot_->wake, clock, deadline)) {
            std::lock_guard guard(slot_->lock);
            // Looks once more under the lock: an answer that came in just at the deadline is still
            // used, by going round the loop again.
            if (!slot_->done) co_return Verdict::TimedOut;
        }
    }
}

VerdictPair make_verdict() {
    auto slot = std::make_shared<VerdictSlot>();
    return VerdictPair{VerdictSender(slot), VerdictReceiver(slot)};
}

}  // namespace norv_net::server
