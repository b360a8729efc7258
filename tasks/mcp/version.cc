/*
 * Supplies the server's version string, fixed when the program is built.
 */
#include "tasks/mcp/texts.h"

#ifndef KORVAT_VERSION
#define KORVAT_VERSION "0.0.0"
#endif

namespace korvat::mcp {

const char* server_version() { return KORVAT_VERSION; }

}  // namespace korvat::mcp
