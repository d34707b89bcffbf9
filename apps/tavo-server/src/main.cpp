#include "main/start.hpp"

int main(int argc, char** argv) { return tavo::main::run(argc, argv); }
