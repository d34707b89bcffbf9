/*
 * Hands the program's arguments and the subcommand runner to the start-up code.
 */
#include "main/start.hpp"
#include "subcommands.hpp"

int main(int argc, char** argv) { return tavo::main::run(argc, argv, tavo::run_subcommand); }
