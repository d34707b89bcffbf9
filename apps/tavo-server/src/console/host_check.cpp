/*
 * Runs the router lines on the caller's thread and the report on a second one, with `running_`
 * telling the caller whether that thread is still at work.
 */
#include "console/host_check.hpp"

#include <system_error>

namespace tavo::main {

HostCheck::HostCheck(std::function<void()> router_lines, std::function<void()> report)
    : router_lines_(std::move(router_lines)), report_(std::move(report)) {}

HostCheck::~HostCheck() { wait(); }

std::optional<std::string> HostCheck::run() {
    router_lines_();
    if (running_) return "look at this: host check still running; wait for its result";
    // Assigning to a thread that is still joinable would end the process, so the finished one is
    // joined first.
    wait();  // the last report's thread has finished its work
    running_ = true;
    try {
        thread_ = std::thread([this] {
            report_();
            running_ = false;
        });
    } catch (const std::system_error& e) {
        running_ = false;
        return std::string("the host check's thread: ") + e.what();
    }
    return std::nullopt;
}

void HostCheck::wait() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace tavo::main
