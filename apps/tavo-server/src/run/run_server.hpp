#pragma once

#include <optional>

#include "restart/staging.hpp"
#include "run/inputs.hpp"

namespace tavo::main {

// How the run loop ended.
struct RunEnd {
    bool started = false;  // false: start-up failed, and the failure was reported
    std::optional<restart::UpdateOutcome> restart;  // a restart's outcome, for the hand-over
};

// Brings the server up, runs it until ctrl-c, the console's close event or a
// restart's countdown, and stops it in order.
RunEnd run_server(RunLoopInputs inputs);

}  // namespace tavo::main
