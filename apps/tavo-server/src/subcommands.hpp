#pragma once

#include "args.hpp"

namespace tavo::main {

// Runs the subcommand that `args` names, with the command line alone; the exit status.
int run_subcommand(const Args& args, const cli::Matches& matches);

}  // namespace tavo::main
