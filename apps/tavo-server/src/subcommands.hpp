#pragma once

#include "args.hpp"

namespace tavo {

// Runs the subcommand that `args` names, with the command line alone; the exit status.
int run_subcommand(const Args& args, const cli::Matches& matches);

}  // namespace tavo
