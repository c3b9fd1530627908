// The plug-in's debug log: a file in /tmp that receives a few lines (the rates
// and block lengths the host prepares with) when the user has created it. Its
// existence is the switch; the plug-in never creates it.
//
// The file is outside the plug-in's control (/tmp is shared by every user), so
// it is opened only when it is a regular file owned by this user, never through
// a symbolic link, and never created. It is opened (and emptied) at most once
// per process, by the first processor that finds it, and then kept open for the
// life of the process: every processor of the process writes to the same open
// file, so none replaces it while another writes.
//
// Threads: any (the host's message thread opens; prepareToPlay writes, on the
// audio thread when a host changes its block length). Writes are serialised by
// a mutex and written straight to the file; they allocate.
#pragma once

#include <string>

namespace tervik::plugin
{
inline constexpr const char* kDebugLogPath = "/tmp/tervik_dbg.txt";

// Opens the log at `path` when none is open yet and the path names an existing
// regular file owned by this user (not a symbolic link); empties it. Returns
// whether a log is open afterwards.
bool openDebugLog(const char* path = kDebugLogPath);

// 1 once a log is open, else 0.
int debugLevel() noexcept;

// Appends text to the open log (nothing when none is open).
void writeDebugLog(const std::string& text);

// Closes the log so that a later openDebugLog opens again. Tests only.
void closeDebugLogForTest();
} // namespace tervik::plugin
