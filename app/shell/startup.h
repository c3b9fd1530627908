// The command line of a launch, as the running instance receives it: the
// first launch's own (at start-up, after the documents are made) and every
// later launch's (handed over by singleinstance.h). Split by commandline.h;
// the debug options set the debug log (debuglog.h); each file argument is
// opened like Open Recent does (cmd_open without the recent list): into the
// first window's document when that is blank, else into a new one.
//
// Threads: message thread. Allocates; needs a desktop when a file opens a new
// window.
#pragma once

#include <string>

class AppCore;

void handleCommandLine(AppCore& app, const std::string& commandLine);
