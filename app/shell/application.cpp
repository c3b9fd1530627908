/*
 * Sets up and tears down the standalone program around AppCore: initialise builds the look and
 * feel, menus, temporary folder, settings, recovered and first documents and the command chain,
 * then hands the launch's command line to the same handler later launches use. shutdown undoes
 * this in roughly the reverse order, stopping the quit and stall watchers and the instance channel
 * before AppCore::shutDown. SIGINT and SIGTERM only set an atomic flag, and a 100 ms timer on the
 * message thread turns it into systemRequestedQuit. The application is the first command target,
 * and getNextCommandTarget passes on to the active document window's document.
 */
#include "shell/application.h"

#include "shell/recentfiles.h"
#include "shell/recovery.h"
#include "shell/startup.h"
#include "system/singleinstance.h"
#include "system/tempfolder.h"
#include "window/document.h"

#include "lookandfeel.h"

#include "device/sounddev_list_juce.h"
#include "recording/diskaudio.h"
#include "sim/simaudio.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>

std::string TervikApplication::launchCommandLine;
SingleInstance* TervikApplication::channel = nullptr;
bool TervikApplication::monitorAtStart = false;

namespace
{
// Written only by the signal handler and cleared by the timer; an atomic store is all the handler
// does.
std::atomic<bool> interrupted{false};

// Quitting, allocating and locking are left to the message thread.
void onInterrupt(int)
{
    interrupted.store(true);
}

// Replaces JUCE's SIGINT handler; the flag is read on the message thread.
class InterruptWatch : public juce::Timer
{
public:
    explicit InterruptWatch(std::function<void()> quit) : requestQuit(std::move(quit))
    {
        // Both signals share this one handler; the previous actions are not kept (null old
        // action).
        struct sigaction action = {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        // Polled every 100 ms, so a Ctrl+C is acted on within about that time.
        startTimer(100);
    }
    void timerCallback() override
    {
        // exchange reads and clears in one step: several signals before one tick give a single
        // quit request.
        if (interrupted.exchange(false)) requestQuit();
    }

private:
    std::function<void()> requestQuit;
};
} // namespace

TervikApplication::TervikApplication() = default;

TervikApplication::~TervikApplication() = default;

void TervikApplication::initialise(const juce::String&)
{
#if JUCE_DEBUG
    // The watch's probe is posted through callAsync, so a stall is measured on the message thread;
    // reports go to the terminal.
    stallWatch = std::make_unique<tervik::StallWatch>(
        [](std::function<void()> f) { return juce::MessageManager::callAsync(std::move(f)); },
        [](const tervik::StallWatch::Stall& stall) { std::cerr << stall.describe() << "\n"; });
    stallWatch->start();
#endif
    // Comes before startUp, which opens the output device from the stored state.
    tervik::sim::installSimulator();
    // Message boxes and choosers that belong to no window in the program's
    // look as well (the message box's icon drawn inside the box).
    juce::LookAndFeel::setDefaultLookAndFeel(&tervik::LookAndFeel::getInstance());
    // A desktop tooltip window (no parent) that shows a tip after 700 ms.
    tooltips = std::make_unique<juce::TooltipWindow>(nullptr, 700);
    tooltips->setLookAndFeel(&tervik::LookAndFeel::getInstance());
    // Quitting is posted, so the removal of the last window finishes before quit runs.
    onLastWindowClosed = [] { juce::MessageManager::callAsync([] { quit(); }); };
    // Microphone discovery's notices (the firmware notice) as message boxes.
    tervik::setNoticeHandler([this](const tervik::UserNotice& n)
                             { dialogs->message(Dialogs::Icon::info, n.title, n.message); });
    // The recent list is read from the properties each time it is asked for; before startUp or
    // without a settings file it is empty. A recent entry opens with addToRecent false.
    menus = std::make_unique<AppMenus>(
        commandManager,
        [this] { return properties ? recentfiles::entries(*properties) : std::vector<std::string>{}; },
        [this](const std::string& path) { cmd_open(path, false); });
    menuBar = menus.get();

    // The per-user default folder of temporary recordings; a folder chosen in
    // Settings replaces it in startUp.
    const userfolders::Choice tmp = userfolders::defaultTempFolder(userfolders::processEnvironment());
    // A problem is only reported; a path that came with it is still used.
    if (!tmp.problem.empty()) std::cerr << "temporary folder: " << tmp.problem << "\n";
    if (!tmp.path.empty())
        tervik::DiskAudio::tmpDir = tmp.path;
    else
        std::cerr << "temporary folder: no private folder, recordings go to " << tervik::DiskAudio::tmpDir
                  << "\n";

    startUp(defaultSettingsFile());
    // Each leftover gets a new window through cmd_new; one that cannot be recovered is only
    // reported.
    for (const auto& o :
         recovery::reopenLeftovers(*this, tervik::DiskAudio::tmpDir, [this] { return cmd_new(); }))
        if (!o.recovered) std::cerr << "not recovered: " << o.path << ": " << o.error << "\n";
    // At least one window always follows start-up.
    if (windows.empty()) cmd_new();
    // The application is the first target; getNextCommandTarget chains on to the active document.
    commandManager.registerAllCommandsForTarget(this);
    commandManager.setFirstCommandTarget(this);

    handleCommandLine(*this, launchCommandLine, CommandLineFrom::thisLaunch);
    // The listener may be called off the message thread: the text is moved into a callAsync, and a
    // missing or foreign application instance drops it.
    if (channel != nullptr)
        channel->listen(
            [](std::string text)
            {
                juce::MessageManager::callAsync(
                    [text = std::move(text)]
                    {
                        if (auto* app =
                                dynamic_cast<TervikApplication*>(juce::JUCEApplication::getInstance()))
                            app->anotherInstanceStarted(juce::String(text));
                    });
            });

    // Starting the device builds the live graph on this thread (seconds on a
    // loaded machine): the window paints its first frame before that, rather
    // than standing blank until the build is done.
    if (monitorAtStart && !windows.empty())
        windows.front()->afterFirstFrame(
            [this, d = juce::Component::SafePointer<Document>(windows.front()->document())]
            {
                // The SafePointer is null when the document closed before its first frame: then
                // nothing starts.
                if (d != nullptr) setMonitoring(true, d.getComponent());
            });
    // Installed last, so the framework's own handler stands until start-up is done.
    interrupts = std::make_unique<InterruptWatch>([this] { systemRequestedQuit(); });
}

void TervikApplication::shutdown()
{
#if JUCE_DEBUG
    // Both watchers stop first, so neither posts to the message thread during the teardown below.
    stallWatch.reset();
#endif
    interrupts.reset();
    // Later launches start their own instance from here on.
    if (channel != nullptr) channel->stop();
    // After the channel stops, so no later launch's command line reaches a shutting-down
    // application.
    shutDown();
    // Cleared before the menus are destroyed, so no new window takes a dangling model.
    menuBar = nullptr;
    menus.reset();
    // Notices after this are no longer shown as message boxes.
    tervik::setNoticeHandler(nullptr);
    // No microphone thread may outlive the program's code.
    tervik::closeAllMicrophones();
    // Detached before destruction; the default look and feel is reset only after everything that
    // drew with it.
    if (tooltips) tooltips->setLookAndFeel(nullptr);
    tooltips.reset();
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void TervikApplication::anotherInstanceStarted(const juce::String& commandLine)
{
    handleCommandLine(*this, commandLine.toStdString(), CommandLineFrom::laterLaunch);
}

void TervikApplication::systemRequestedQuit()
{
    // Without a window nothing needs asking, so the program quits at once.
    if (windows.empty())
    {
        quit();
        return;
    }
    // A close removes its own window from the list: walk a copy.
    auto list = windows;
    for (auto& w : list)
        if (Document* d = w->document()) d->close(false, true);
}

juce::ApplicationCommandTarget* TervikApplication::getNextCommandTarget()
{
    // Another active window (Settings, About, an export) gives no next target, so document
    // commands do not reach a document from there.
    auto* window = dynamic_cast<::DocumentWindow*>(juce::TopLevelWindow::getActiveTopLevelWindow());
    return window != nullptr ? window->document() : nullptr;
}

void TervikApplication::getAllCommands(juce::Array<juce::CommandID>& commands)
{
    // In the order of appcommands::all.
    for (const juce::CommandID id : appcommands::all())
        commands.add(id);
}

void TervikApplication::getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info)
{
    appcommands::info(id, info, *this);
}

bool TervikApplication::perform(const InvocationInfo& invocation)
{
    return appcommands::perform(invocation.commandID, *this);
}

void TervikApplication::chooseFilesToOpen()
{
    // Files only, several at once; every chosen file is opened and put on the recent list.
    dialogs->choose("Tervik", {}, "*.tervik",
                    juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles |
                        juce::FileBrowserComponent::canSelectMultipleItems,
                    [this](const juce::Array<juce::File>& files)
                    {
                        for (const auto& f : files)
                            cmd_open(f.getFullPathName().toStdString(), true);
                    });
}

void TervikApplication::clearRecentFiles()
{
    // Without a settings file there is no list to clear.
    if (properties != nullptr) recentfiles::clear(*properties);
}

void TervikApplication::openHelpPage()
{
    cmd_help();
}
