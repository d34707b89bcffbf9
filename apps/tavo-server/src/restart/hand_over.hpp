#pragma once

// After a restart's stop: the staged build takes the program's place, the
// program it replaced is kept as the previous one, and the next program
// starts in this process's place (or a supervisor starts it).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "restart/staging.hpp"
#include "base/result.hpp"

namespace tavo::restart {

// TAVO_RESTART is "exit" in any case, blanks around it: a supervisor starts the next program.
bool exit_requested();
// One log line on standard output.
void say(std::string text);
// Ends the process at once with `code`, its output flushed.
[[noreturn]] void end_process(int code);

// Puts the staged build in place: the signed manifest beside it (in an update
// folder), the program kept as the previous one, the new program renamed over
// it, so the program path always holds a verified program that runs. The
// previous program's path when one was kept. `after_step`, for tests, is told
// of each step done; where it answers false the install stops, as a kill would.
norv_net::Result<std::optional<std::filesystem::path>> install(const StagedBuild& staged, std::string_view key,
                                                               const std::function<bool()>& after_step = {});

// Installs the outcome's build and starts it, or starts the running build
// again when there is none or it can't be installed. Never returns.
[[noreturn]] void hand_over(UpdateOutcome outcome, std::string_view key);

// This process becomes `program` with the arguments it was started with,
// keeping its terminal and its process id; TAVO_PREVIOUS names `previous`
// or is removed.
[[noreturn]] void start_again(const std::filesystem::path& program, const std::optional<std::filesystem::path>& previous);

// A second name for `from` at `to` (a copy where the file system has no
// links), replacing what is there.
norv_net::Result<void, std::error_code> keep_copy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavo::restart
