// The program-wide debug log: the level (0 = no logging) and the open log
// stream, both set only by the command line. Message thread only: the audio
// callback's start notification, which runs there, writes its lines while the
// level is above 0.
//
// The log file is named on the command line, which a later launch (anyone who
// can start the program as this user, a desktop file) hands to the running
// instance: it is opened only when it is a regular file of the user's or does
// not exist yet, never through a symbolic link, and is then truncated.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

extern int dbglevel;
extern std::ostream* dbgstream;

// Opens `path` for the log as said above (created 0600 when missing). Null,
// with the reason in `why`, when it is refused or cannot be opened.
std::unique_ptr<std::ostream> openDebugLog(const std::string& path, std::string* why = nullptr);

// The debug options of one command line: "-dbg" opens a new log (replacing the
// stream of an earlier command line) and sets the level to 1, "-dbglevel" sets
// the level (atoi of its value). Then, without a stream the level is 0;
// otherwise "dbglevel = <level>" and a newline go to the stream. A stream
// opened by an earlier command line stays in use when this one names none.
void applyDebugOptions(const std::optional<std::string>& dbg, const std::optional<std::string>& dbglevel);
