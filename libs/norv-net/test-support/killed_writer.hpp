#pragma once

// A process killed while it writes a file: child processes that call `write`
// with 0, 1, 2, ... until they are killed, each at a later moment than the
// one before; `after_kill` looks at what each left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace norv_net::test_support {

inline void kill_while_writing(int rounds, const std::function<void(int)>& write, const std::function<void()>& after_kill) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) write(i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + 3 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        after_kill();
    }
}

}  // namespace norv_net::test_support
