#include "main/run_server.hpp"

#include "main/log.hpp"

namespace tavo::main {

void run_server(RunLoopInputs inputs) { log_line("tavo-server key " + norv_net::identity::public_hex(inputs.identity)); }

}  // namespace tavo::main
