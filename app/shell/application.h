// The standalone program's application object: the framework's application
// (message loop, start-up and shut-down, quit requests) on top of AppCore,
// which owns everything that lives as long as the program.
//
// Start-up (initialise): the simulated devices when TERVIK_SIMULATOR is set,
// the tooltip window, the menu bar, the per-user temporary folder,
// AppCore::startUp with the settings file, the recordings an earlier run left
// unsaved (recovery.h), one empty document window when there is none, the
// commands; then the launch's own command line through the same handler as a
// later launch's (startup.h), and the channel on which later launches hand
// theirs over (singleinstance.h, claimed in main before the framework
// starts). The option -monitor of the first launch starts monitoring in the
// first document (for the tools that take pictures).
// Shut-down (shutdown): the channel closes, then AppCore::shutDown. The program
// quits when its last document window closes and on the desktop's or the
// terminal's quit request (Ctrl+C), or Quit (Ctrl+Q).
// Debug builds watch the message thread: a stall over 50 ms is written to the
// terminal with what was running (system/stallwatch.h). Release builds do not.
//
// Threads: message thread.
#pragma once

#include "audio/processor.h"
#include "shell/appcore.h"
#include "shell/commands.h"
#include "shell/menus.h"
#include "shell/shellwindows.h"
#include "system/stallwatch.h"
#include "window/documentwindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

class SingleInstance;

class TervikApplication : public juce::JUCEApplication, public AppCore, private AppCommandHost
{
public:
    using Processor = AppProcessor;
    using DocumentWindow = ::DocumentWindow;
    using SettingsWindow = ::SettingsWindow;
    using AboutWindow = ::AboutWindow;
    using FirmwareWindow = ::FirmwareWindow;

    // Set by main before the framework starts: the launch's command line (file
    // paths made absolute), the channel it claimed (none when it runs alone)
    // and the -monitor option.
    static std::string launchCommandLine;
    static SingleInstance* channel;
    static bool monitorAtStart;

    TervikApplication();
    ~TervikApplication() override;

    const juce::String getApplicationName() override { return "tervik app"; }
    const juce::String getApplicationVersion() override { return "0.9.1"; }
    // The framework's own single-instance check uses a lock file in a folder
    // shared by all users; one running instance per user is kept by the
    // program's own channel instead.
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    // A later launch's command line (startup.h): file paths only.
    void anotherInstanceStarted(const juce::String& commandLine) override;
    // Every document is asked to close (quitting); the program ends when the
    // last window is gone.
    void systemRequestedQuit() override;

    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands(juce::Array<juce::CommandID>&) override;
    void getCommandInfo(juce::CommandID, juce::ApplicationCommandInfo&) override;
    bool perform(const InvocationInfo&) override;

private:
    // AppCommandHost.
    void openSettingsWindow() override { cmd_settings(); }
    void openAboutWindow() override { cmd_about(); }
    void newDocument() override { cmd_new(); }
    void chooseFilesToOpen() override;
    void clearRecentFiles() override;
    void openHelpPage() override;
    void requestQuit() override { systemRequestedQuit(); }
    void openFirmwareWindow() override { cmd_updateFirmware(); }
    // An empty folder: the command asks for one (export.cpp).
    void exportAll() override { AppCore::exportAll(juce::File()); }

    std::unique_ptr<juce::TooltipWindow> tooltips;
    // Ctrl+C in the terminal and SIGTERM quit through the save questions, as
    // the Quit command does (JUCE's own handler would quit at once, and an
    // unsaved recording's temporary file would go with the document).
    std::unique_ptr<juce::Timer> interrupts;
    std::unique_ptr<AppMenus> menus;
#if JUCE_DEBUG
    std::unique_ptr<tervik::StallWatch> stallWatch;
#endif
};
