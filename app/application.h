// The standalone program's application object: the framework's application
// (message loop, start-up and shut-down, quit requests) on top of AppCore,
// which owns everything that lives as long as the program.
//
// Start-up (initialise): the simulated devices when TERVIK_SIMULATOR is set,
// the tooltip window, AppCore::startUp with the settings file, one empty
// document window, the command target; the first launch's arguments name files
// to open, and the option -monitor starts monitoring in the first document.
// Shut-down (shutdown): AppCore::shutDown. The program quits when its last
// document window closes and on the desktop's or the terminal's quit request
// (Ctrl+C).
//
// Threads: message thread.
#pragma once

#include "appcore.h"
#include "documentwindow.h"
#include "processor.h"
#include "shellwindows.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class TervikApplication : public juce::JUCEApplication, public AppCore
{
public:
    using Processor = AppProcessor;
    using DocumentWindow = ::DocumentWindow;
    using SettingsWindow = ::SettingsWindow;
    using AboutWindow = ::AboutWindow;
    using FirmwareWindow = ::FirmwareWindow;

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
    void anotherInstanceStarted(const juce::String&) override {}
    // Every document is asked to close (quitting); the program ends when the
    // last window is gone.
    void systemRequestedQuit() override;

    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands(juce::Array<juce::CommandID>&) override {}
    void getCommandInfo(juce::CommandID, juce::ApplicationCommandInfo&) override {}
    bool perform(const InvocationInfo&) override { return false; }

private:
    std::unique_ptr<juce::TooltipWindow> tooltips;
};
