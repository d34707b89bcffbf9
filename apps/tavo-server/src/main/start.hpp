#pragma once

#include <filesystem>

#include "args.hpp"
#include "base/result.hpp"
#include "config/admin_tag.hpp"
#include "run/inputs.hpp"
#include "server/records/names.hpp"
#include "base/result.hpp"

namespace tavo::main {

// The whole life of the process around the run loop: the command line, a
// subcommand or the first-run questions, the settings and the run loop's
// inputs, then the run loop. The process's exit status. The subcommands come
// from the caller, so start-up knows nothing of the modules they run.
using SubcommandRunner = int (*)(const Args& args, const cli::Matches& matches);
int run(int argc, char** argv, SubcommandRunner run_subcommand);

// The run loop's inputs from the merged settings, with their start lines
// printed; or the text that stops start-up.
norv_net::Result<RunLoopInputs> run_loop_inputs(Args args, const std::filesystem::path& settings_path,
                                                bool settings_required, AdminTag admin_tag,
                                                norv_net::names::NameRules join_rules);

}  // namespace tavo::main
