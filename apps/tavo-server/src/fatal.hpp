#pragma once

#include <string>

namespace tavo::main {

// Reports a start-up failure on standard error. A program started with no
// arguments from a terminal (a double-click) waits for Enter so the host can read it.
void fatal(std::string error);

}  // namespace tavo::main
