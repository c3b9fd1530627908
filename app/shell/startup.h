// The command line of a launch, as the running instance receives it: the
// first launch's own (at start-up, after the documents are made) and every
// later launch's (handed over by singleinstance.h). Split by commandline.h;
// each file argument is opened like Open Recent does (cmd_open without the
// recent list): into the first window's document when that is blank, else
// into a new one.
//
// The debug options (-dbg, -dbglevel) set the debug log (debuglog.h) only
// from the launch's own command line. A later launch's command line comes
// over the socket from any program of the user's: it carries file paths only,
// and every token that begins with '-' (an option, with the value that
// follows it) is ignored and logged, so no peer can make the instance write a
// file of its choosing.
//
// At most kMostFiles files are opened from one command line; the ones that
// cannot be opened, and those past the limit, are reported together in one
// message box ("Unable to open file <path>: <reason>" for one file).
//
// Threads: message thread. Allocates; needs a desktop when a file opens a new
// window.
#pragma once

#include <string>

class AppCore;

enum class CommandLineFrom
{
    thisLaunch,  // the first launch's own: options apply
    laterLaunch, // handed over by another launch: files only
};

inline constexpr int kMostFiles = 64;

void handleCommandLine(AppCore& app, const std::string& commandLine, CommandLineFrom from);
