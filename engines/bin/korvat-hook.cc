/*
 * Passes the process arguments to korvat::hook::main and returns its result.
 */
#include "engines/hook.h"

int main(int argc, char** argv) { return korvat::hook::main(argc, argv); }
