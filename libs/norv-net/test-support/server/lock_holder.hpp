#pragma once

// The state lock held on a thread of its own, as another worker or the
// console would hold it, until it is let go.

#include <future>
#include <thread>

#include "server/access.hpp"

namespace norv_net::test_support {

class LockHolder {
public:
    explicit LockHolder(const server::ServerHandle& handle)
        : thread_([this, &handle] {
              server::Locked held = server::lock(handle);
              taken_.set_value();
              released_.wait();
          }) {
        is_taken_.wait();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { let_go(); }

    // From any thread but the test's own while it waits for the lock: once.
    void let_go() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> taken_;
    std::future<void> is_taken_ = taken_.get_future();
    std::promise<void> release_;
    std::future<void> released_ = release_.get_future();
    std::thread thread_;
};

}  // namespace norv_net::test_support
