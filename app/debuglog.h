// The program-wide debug log: the level (0 = no logging) and the open log
// stream, both set only by the command line. Message thread only: the audio
// callback's start notification, which runs there, writes its lines while the
// level is above 0.
#pragma once

#include <ostream>

extern int dbglevel;
extern std::ostream* dbgstream;
