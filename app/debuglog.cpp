/*
 * Defines the debug log's two globals: logging starts off, with no stream.
 */
#include "debuglog.h"

int dbglevel = 0;
std::ostream* dbgstream = nullptr;
