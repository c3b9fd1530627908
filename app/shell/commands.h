// The application's own commands (the documents' are the document's): their
// table, the key map and what each does, apart from any window so that tests
// drive them with a host of their own.
//
//   id       name                 default keys          in the menu bar
//   0x30000  "Settings..."        Ctrl+,                File
//   0x30001  "About"              none                  Help
//   0x30002  "New"                Ctrl+N                File
//   0x30003  "Open"               Ctrl+O                File
//   0x30004  "Clear Menu"         none                  File > Open Recent
//   0x30011  "Help"               none                  Help
//   0x30013  "Quit"               Ctrl+Q, Alt+F4        File
//   0x30015  "Update firmware..." none                  File
//   0x30010  "Export all..."      none                  File
//   0x30016  "Debug"              none                  none (does nothing)
//
// Listed in this order. On Linux the command modifier is Ctrl. The desktop's
// window manager usually takes Alt+F4 for itself (it closes the window); Ctrl+Q
// is the quit key Linux programs share. A command whose window or work is not
// part of this build is disabled (the host says which).
//
// Threads: message thread. Allocates.
#pragma once

#include "window/commandids.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

// What the commands act on: the application.
class AppCommandHost
{
public:
    virtual ~AppCommandHost() = default;
    virtual void openSettingsWindow() = 0;
    virtual void openAboutWindow() = 0;
    virtual void newDocument() = 0;
    // The Open chooser: "*.tervik", several files; each chosen file is opened
    // and goes into the recent list.
    virtual void chooseFilesToOpen() = 0;
    virtual void clearRecentFiles() = 0;
    virtual void openHelpPage() = 0;
    // The quit request: every document is asked to close.
    virtual void requestQuit() = 0;
    virtual void openFirmwareWindow() = 0;
    virtual void exportAll() = 0;
    // False for a command this build cannot carry out (shown disabled).
    virtual bool available(juce::CommandID) const { return true; }
};

namespace appcommands
{
// The ten identifiers in the order of the table.
const std::vector<juce::CommandID>& all();
// Id and flags 0 for every id; for the table's, the name and the default
// keys, and disabled when the host says it is not available.
void info(juce::CommandID id, juce::ApplicationCommandInfo& info, const AppCommandHost& host);
// The table's action; true for every id of the table but Debug, false for
// Debug and for any other id (also for one that is not available).
bool perform(juce::CommandID id, AppCommandHost& host);
// The help page: the product's web site over TLS, path "/apphelp".
juce::URL helpPage();
} // namespace appcommands
