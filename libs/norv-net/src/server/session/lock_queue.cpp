#include "server/session/lock_queue.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

#include "server/access.hpp"

namespace norv_net::server::session {

std::shared_ptr<LockQueue> LockQueue::of(const ServerHandle& handle, const asio::any_io_executor& executor) {
    auto found = HandleAccess::state(handle).waiter(
        [&](GuardedState::Waiter& w) {
            auto* queue = dynamic_cast<LockQueue*>(&w);
            return queue && queue->executor_ == executor;
        },
        [&] { return std::make_shared<LockQueue>(handle, executor); });
    return std::static_pointer_cast<LockQueue>(found);
}

LockQueue::LockQueue(ServerHandle handle, asio::any_io_executor executor)
    : handle_(std::move(handle)), executor_(std::move(executor)) {}

LockQueue::Entry& LockQueue::next_free() {
    if (count_ == kMost) {
        Entry& oldest = at(0);
        oldest.pending.deliver(oldest.from->who);  // undecided: only cleared
        --oldest.from->waiting;
        oldest.from.reset();
        head_ = (head_ + 1) % ring_.size();
        --count_;
        HandleAccess::state(handle_).count_dropped(1);
    }
    if (count_ == ring_.size()) {
        std::vector<Entry> grown(std::clamp<std::size_t>(ring_.size() * 2, 16, kMost));
        for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(at(i));
        ring_ = std::move(grown);
        head_ = 0;
    }
    return at(count_);
}

void LockQueue::take(const std::shared_ptr<Session>& session, ByteView datagram) {
    Entry& e = next_free();
    if (!e.pending.read(session->who, session->side, datagram, handle_.clock().now())) return;
    e.from = session;
    ++session->waiting;
    ++count_;
    if (!waiting_for_lock_) drain();
}

void LockQueue::drain() {
    waiting_for_lock_ = false;
    if (count_ == 0) return;
    const Instant now = handle_.clock().now();
    if (!run_if_free(HandleAccess::state(handle_), *this, handle_.log(),
                     [&](ServerState& s) { decide_all(s, now); })) {
        waiting_for_lock_ = true;
        return;
    }
    deliver_all();
}

void LockQueue::decide_waiting() {
    if (count_ == 0) return;
    const Instant now = handle_.clock().now();
    with_lock(handle_, [&](ServerState& s) { decide_all(s, now); });
    deliver_all();
}

void LockQueue::decide_all(ServerState& s, Instant now) {
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& e = at(i);
        e.pending.decide(s, e.from->who, e.from->side, now);
    }
}

void LockQueue::deliver_all() {
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& e = at(i);
        e.pending.deliver(e.from->who);
        --e.from->waiting;
        e.from.reset();
    }
    head_ = 0;
    count_ = 0;
}

void LockQueue::drop(const Session& session) {
    if (session.waiting == 0) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& e = at(i);
        if (e.from.get() != &session) {
            if (kept != i) std::swap(at(kept), e);
            ++kept;
            continue;
        }
        e.pending.deliver(e.from->who);  // undecided: only cleared
        --e.from->waiting;
        e.from.reset();
    }
    count_ = kept;
}

void LockQueue::lock_let_go() {
    asio::post(executor_, [queue = weak_from_this()] {
        if (auto q = queue.lock()) q->drain();
    });
}

}  // namespace norv_net::server::session
