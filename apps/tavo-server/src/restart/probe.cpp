/*
 * Starts a build as a trial and turns the way it ended into a result. The child is polled every 50
 * milliseconds instead of waited for, so that one that hangs can be killed at the deadline.
 */
#include "restart/probe.hpp"

#include <thread>

#include "base/error.hpp"
#include "process.hpp"

namespace tavo::restart {

using norv_net::Err;

norv_net::Result<void> probe_build(const std::filesystem::path& path, const norv_net::Clock& clock,
                                   const std::function<void(norv_net::Clock::duration)>& pause) {
    using namespace std::chrono_literals;
    auto child = process::Child::start({path.string(), {"--help"}, {}, {"TAVO_PREVIOUS"}});
    if (!child) return Err{"it doesn't start: " + norv_net::os_error(child.error())};
    const auto deadline = clock.now() + 15s;
    for (;;) {
        auto ended = child->try_wait();
        if (!ended) return Err{norv_net::os_error(ended.error())};
        if (*ended) {
            const process::Exit& exit = **ended;
            if (exit.code == 0) return {};
            // An exit without a code is taken as an end by signal.
            if (exit.code) return Err{"it ended with exit code: " + std::to_string(*exit.code)};
            return Err{"it was ended by signal " + std::to_string(exit.signal.value_or(0))};
        }
        // Tested after try_wait, so a child that has ended by the last look still counts by its
        // exit status.
        if (clock.now() >= deadline) {
            child->kill();
            return Err{std::string("it didn't answer in 15 seconds")};
        }
        if (pause)
            pause(50ms);
        else
            std::this_thread::sleep_for(50ms);
    }
}

}  // namespace tavo::restart
