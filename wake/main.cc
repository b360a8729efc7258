/*
 * Passes the command line on to the listener's main and returns its exit status.
 */
#include "wake/listener.h"

int main(int argc, char** argv) { return korvat::wake::main(argc, argv); }
