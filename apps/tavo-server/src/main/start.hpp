#pragma once

namespace tavo::main {

// The whole life of the process around the run loop: the command line, a
// subcommand or the first-run questions, the settings and the run loop's
// inputs, then the run loop. The process's exit status.
int run(int argc, char** argv);

}  // namespace tavo::main
