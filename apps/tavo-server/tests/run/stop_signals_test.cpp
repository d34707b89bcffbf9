/*
 * Raises real signals in the process and checks which flags StopSignals sets in the shared
 * StopRequests. The cases where a signal may end the process run inside EXPECT_EXIT, in a child
 * process, so the test runner survives them.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <csignal>

#include "run/stop_signals.hpp"

namespace tavo::main {
namespace {

struct SignalRig {
    asio::io_context io;
    std::shared_ptr<StopRequests> requests = std::make_shared<StopRequests>();
    std::shared_ptr<norv_net::sync::Wake> wake = std::make_shared<norv_net::sync::Wake>();
    // Built from the three members above, so it has to stay declared after them; it is also
    // destroyed first, while the io_context still exists.
    StopSignals signals{io.get_executor(), requests, wake};

    void deliver(int number) {
        std::raise(number);
        // The signal reaches the set through the reactor: give it time to arrive.
        io.run_for(std::chrono::milliseconds(50));
    }
};

TEST(StopSignals, InterruptIsCtrlCAndTerminateAndHangUpAreTheCloseEvent) {
    struct Case {
        int signal;
        bool ctrl_c, closed;
    } cases[] = {{SIGINT, true, false}, {SIGTERM, false, true}, {SIGHUP, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        // A fresh rig for each signal keeps the flags of one case out of the next.
        SignalRig rig;
        rig.deliver(c.signal);
        EXPECT_EQ(rig.requests->ctrl_c, c.ctrl_c);
        EXPECT_EQ(rig.requests->closed, c.closed);
    }
}

TEST(StopSignalsDeathTest, ASecondInterruptOrTerminateEndsTheProcessWithStatusOne) {
    for (int second : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(second));
        // The closing exit(0) is reached only when the second signal did not end the process, and
        // then fails the expected status 1.
        EXPECT_EXIT(
            {
                SignalRig rig;
                rig.deliver(SIGHUP);
                rig.deliver(second);
                std::exit(0);
            },
            testing::ExitedWithCode(1), "");
    }
}

TEST(StopSignalsDeathTest, AnotherHangUpDuringTheStopIsNoHurry) {
    // Status 2 means the hang-up was not recorded.
    EXPECT_EXIT(
        {
            SignalRig rig;
            rig.deliver(SIGINT);
            rig.deliver(SIGHUP);
            std::exit(rig.requests->closed ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavo::main
