#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavo::restart {

// The running program and the arguments it was started with, as they were
// at the start: a restart or a rollback starts the next program with these.
struct StartRecord {
    std::optional<std::filesystem::path> program;  // none when it can't be found
    std::vector<std::string> args;                  // without the program's own name
};

// Made once, before anything else runs.
void record_start(int argc, char** argv);
const StartRecord& start_record();
// In place of the real one, for a test that plays a program it starts.
void replace_start_record(StartRecord record);

}  // namespace tavo::restart
