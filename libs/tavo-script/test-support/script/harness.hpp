#pragma once

// One host with no game server behind it: scripts load, events go to their
// handlers, commands run, and timers run as the test moves the clock.

#include "script/host.hpp"
#include "test_clock.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::script::testing {

// Small enough that a test of the limits runs fast.
inline constexpr ScriptLimits kTestLimits{64u << 20, std::chrono::milliseconds(50)};

class Harness {
public:
    explicit Harness(std::string name = "res", ScriptLimits limits = kTestLimits);
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    ScriptHost& host() { return host_; }
    norv_net::test_support::TestClock& clock() { return clock_; }

    // The log lines written since the last call.
    std::vector<std::string> take_lines();

    // Runs `source` as the server script `file`: its error text, or empty.
    std::string load(std::string_view source, std::string_view file = "main.lua");
    std::vector<std::string> dispatch(std::string_view event, const std::vector<JsonValue>& args = {});
    // A console line ("/name word word"), split as the resources thread splits it.
    CommandOutcome command(std::string_view line, std::uint32_t source = 0);
    // Moves the clock on, then runs one timer pass.
    std::vector<std::string> advance(std::chrono::milliseconds by);

private:
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    norv_net::test_support::TestClock clock_;
    ScriptHost host_;
};

}  // namespace tavo::script::testing
