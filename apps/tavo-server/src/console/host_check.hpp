#pragma once

// The console's `check`: the router lines at once on the run loop, then the
// report on a thread of its own, one report at a time. The run loop never
// waits for the report; dropping the check does.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tavo::main {

class HostCheck {
public:
    // `router_lines` runs on the caller's thread, `report` on the report's
    // thread: it must own everything it reads.
    HostCheck(std::function<void()> router_lines, std::function<void()> report);
    ~HostCheck();
    HostCheck(const HostCheck&) = delete;
    HostCheck& operator=(const HostCheck&) = delete;

    // Prints the router lines and starts the report. The note to print instead
    // while the last report is still running, or when its thread can't start.
    std::optional<std::string> run();
    // Returns once no report is running.
    void wait();

private:
    std::function<void()> router_lines_;
    std::function<void()> report_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace tavo::main
