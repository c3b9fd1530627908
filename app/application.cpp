/*
 * Runs the standalone program's start and end on the message thread. initialise brings up the
 * simulated devices, tooltips and notice handler, starts AppCore from the default settings file
 * and opens one empty document. It then loads each file argument and can start monitoring.
 * shutdown undoes this, and a quit request asks every document to close.
 */
#include "application.h"

#include "document.h"

#include "lookandfeel.h"

#include "device/sounddev_list_juce.h"
#include "simaudio.h"

#include <vector>

TervikApplication::TervikApplication() = default;

TervikApplication::~TervikApplication() = default;

void TervikApplication::initialise(const juce::String&)
{
    tervik::sim::installSimulator();
    tooltips = std::make_unique<juce::TooltipWindow>(nullptr, 700);
    tooltips->setLookAndFeel(&tervik::LookAndFeel::getInstance());
    // Quit is posted rather than called, so it runs from the message loop after the last window's
    // close has returned.
    onLastWindowClosed = [] { juce::MessageManager::callAsync([] { quit(); }); };
    // Microphone discovery's notices (the firmware notice) as message boxes.
    tervik::setNoticeHandler([this](const tervik::UserNotice& n)
                             { dialogs->message(Dialogs::Icon::info, n.title, n.message); });

    startUp(defaultSettingsFile());
    cmd_new();
    commandManager.registerAllCommandsForTarget(this);
    commandManager.setFirstCommandTarget(this);

    bool monitor = false;
    std::vector<juce::String> files;
    for (const auto& argument : getCommandLineParameterArray())
    {
        if (argument == "-monitor")
            monitor = true;
        else if (argument.isNotEmpty())
            files.push_back(argument);
    }
    for (const auto& path : files)
    {
        Document* d = windows.front()->document();
        // The blank first document takes the first file; otherwise a new document is made, and a
        // new one whose file fails to open is closed again, while the blank one is kept.
        const bool blank = d != nullptr && d->audioFile.name.empty() && d->audioFile.tmpName.empty();
        if (!blank) d = cmd_new();
        if (d != nullptr && !d->open(path.toStdString()) && !blank) d->close(false, false);
    }
    if (monitor && !windows.empty())
        if (Document* d = windows.front()->document()) setMonitoring(true, d);
}

void TervikApplication::shutdown()
{
    shutDown();
    tervik::setNoticeHandler(nullptr);
    // No microphone thread may outlive the program's code.
    tervik::closeAllMicrophones();
    if (tooltips) tooltips->setLookAndFeel(nullptr);
    tooltips.reset();
}

void TervikApplication::systemRequestedQuit()
{
    if (windows.empty())
    {
        quit();
        return;
    }
    // Loops over a copy, so closing a document cannot disturb the iteration.
    auto list = windows;
    for (auto& w : list)
        if (Document* d = w->document()) d->close(false, true);
}

juce::ApplicationCommandTarget* TervikApplication::getNextCommandTarget()
{
    auto* window = dynamic_cast<::DocumentWindow*>(juce::TopLevelWindow::getActiveTopLevelWindow());
    return window != nullptr ? window->document() : nullptr;
}
