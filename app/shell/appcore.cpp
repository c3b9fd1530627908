/*
 * Owns the application's device manager, processor, transport and windows, and runs its commands.
 * startUp reads the stored settings, opens the audio device and writes the settings into the graph
 * description. shutDown and the Settings window's close store them again. Closing a document
 * window hides it at once, but its document is destroyed later. releaseClosed first waits, through
 * the async update and the stopRetry timer, until the graph no longer needs that document's
 * recording. A requested stop is completed in the same async update, once the record output holds
 * the frame of the Stop.
 */
#include "shell/appcore.h"

#include "export/exportwindow.h"
#include "shell/commands.h"
#include "shell/recentfiles.h"
#include "shell/shellwindows.h"
#include "system/stallwatch.h"
#include "window/document.h"
#include "window/documentwindow.h"
#include "window/placement.h"

#include "device/sounddev_list_juce.h"
#include "formats/configfile.h"
#include "recording/diskaudio.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>

namespace
{
// Destroys what `list` holds after emptying it: a destructor that calls back
// into the application finds the list empty, not half destroyed.
template <class List> void releaseAll(List& list)
{
    List going;
    going.swap(list);
    going.clear();
}
} // namespace

AppCore::AppCore()
{
    // Device changes, such as those made in Settings, arrive in changeListenerCallback, which
    // restarts the callback on the new device.
    deviceManager.addChangeListener(this);
}

AppCore::~AppCore()
{
    // No queued handleAsyncUpdate may run once teardown has begun.
    cancelPendingUpdate();
    deviceManager.removeChangeListener(this);
    // Exports go first, then closed documents, then open windows, so nothing is destroyed while
    // something else still reads it.
    exportWindows.clear();
    closedExports.clear();
    releaseAll(closed);
    windows.clear();
    settingsWindow.reset();
    aboutWindow.reset();
    firmwareWindow.reset();
    // The callback must not outlive its device's run.
    deviceManager.closeAudioDevice();
}

void AppCore::startUp(const juce::File& settingsFile)
{
    std::string settingsProblem;
    // When the settings file has a problem, it is reported, and start-up goes on with whatever
    // openSettings returned.
    properties = openSettings(settingsFile, &settingsProblem);
    if (!settingsProblem.empty())
    {
        std::cerr << "settings: " << settingsProblem << "\n";
        dialogs->message(Dialogs::Icon::warning, "Tervik", juce::String(settingsProblem));
    }
    const AppSettings stored = AppSettings::read(*properties);

    // The stored device, or the default one when it cannot be restored; the error
    // text is not shown (the framework falls back by itself).
    std::unique_ptr<juce::XmlElement> state = juce::parseXML(juce::String(stored.audioDeviceState));
    // Asks for no inputs and 256 outputs. When the stored state does not parse, state is null, and
    // with the fourth argument true the default device is opened instead.
    deviceManager.initialise(0, 256, state.get(), true, {}, nullptr);

    {
        // Nothing runs yet: the settings go straight into the description and
        // take effect when a document first builds the graph.
        std::lock_guard lock(processor.inputState.mutex);
        // Unknown beamformer or orientation names leave those parts of the description unchanged;
        // this only reports them.
        if (!stored.applyToMonitor(*processor.inputState.outputs.at(0)))
            std::cout << "settings: unknown beamformer or orientation \"" << stored.beamformer << "\" / \""
                      << stored.orientation << "\", using the configuration's\n";
    }
    gain = stored.gain;

    if (!stored.tmpFolder.empty())
    {
        const juce::String folder(stored.tmpFolder);
        // Only an absolute path that exists as a directory is taken. Otherwise tmpDir keeps its
        // built-in value and the user is told.
        if (juce::File::isAbsolutePath(folder) && juce::File(folder).isDirectory())
            tervik::DiskAudio::tmpDir = stored.tmpFolder;
        else
            dialogs->message(Dialogs::Icon::info, "Tervik",
                             "Temporary directory is not available, reverting to default");
    }
}

void AppCore::shutDown()
{
    // The device is stopped first so no callback runs into the teardown below. A pending stop is
    // then dropped because it no longer matters.
    if (auto* device = deviceManager.getCurrentAudioDevice()) device->stop();
    cancelPendingUpdate();
    processor.stopRequested = false;

    // Storing comes before the windows are reset, because it reads their bounds.
    storeSettings();

    // Running exports are cancelled and joined before the documents they read go.
    exportWindows.clear();
    closedExports.clear();
    releaseAll(closed);
    windows.clear();
    settingsWindow.reset();
    aboutWindow.reset();
    // After this point rememberPlace returns early, so the firmware window's reset below records
    // nothing.
    properties.reset();
    firmwareWindow.reset();
}

void AppCore::storeSettings()
{
    if (properties == nullptr) return;
    AppSettings s;
    // When the device manager gives no XML, audioDeviceState is left as AppSettings sets it by
    // default.
    if (auto xml = deviceManager.createStateXml())
        s.audioDeviceState =
            xml->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()).toStdString();
    {
        // The description is shared with the graph's build, so it is read only under its mutex.
        std::lock_guard lock(processor.inputState.mutex);
        s.takeFromMonitor(*processor.inputState.outputs.at(0), tervik::getConfigFile());
    }
    s.tmpFolder = tervik::DiskAudio::tmpDir;
    s.gain = gain;
    s.write(*properties);
    // Only the first document window's place is remembered.
    if (!windows.empty()) rememberPlace(settingsKeys::documentWindow, windows.front().get());
    rememberPlace(settingsKeys::settingsWindow, settingsWindow.get());
    rememberPlace(settingsKeys::aboutWindow, aboutWindow.get());
    rememberPlace(settingsKeys::firmwareWindow, firmwareWindow.get());
    properties->saveIfNeeded();
}

template <class W> void AppCore::rememberOnClose(W& window, const char* key)
{
    // The place is recorded before the wrapped onClose runs, because that may destroy the window.
    // `key` must outlive the window; a string literal does.
    window.onClose = [this, key, raw = &window, release = std::move(window.onClose)]
    {
        rememberPlace(key, raw);
        release();
    };
}

std::optional<juce::Rectangle<int>> AppCore::savedPlace(const char* key) const
{
    if (properties == nullptr) return std::nullopt;
    return placement::fromText(properties->getValue(key));
}

void AppCore::rememberPlace(const char* key, const juce::Component* window)
{
    if (properties == nullptr || window == nullptr) return;
    properties->setValue(key, placement::toText(window->getBounds()));
}

bool AppCore::setMode(Mode m, Document* d)
{
    return transport.setMode(m, d);
}

void AppCore::setMonitoring(bool on, Document* d)
{
    transport.setMonitoring(on, d);
}

Document* AppCore::currentDocument() const noexcept
{
    return static_cast<Document*>(transport.currentDocument.get());
}

void AppCore::releaseDocument(const Document* d) noexcept
{
    transport.currentDocument.release(d);
}

Document* AppCore::cmd_new()
{
    const tervik::ScopedStallLabel label("new document window");
    // A counter that only grows would push windows ever further; the modulo below makes the
    // offsets repeat.
    static int windowNo = 0; // staggers new windows, repeating every ten
    std::optional<juce::Point<int>> place;
    // Only the saved position is reused; the window picks its own size.
    if (const auto saved = savedPlace(settingsKeys::documentWindow)) place = saved->getPosition();
    auto window = std::make_shared<DocumentWindow>(this, "tervik app", windowNo, place);
    windowNo = (windowNo + 1) % 10;
    windows.push_back(window);
    window->addKeyListener(commandManager.getKeyMappings());
    if (menuBar != nullptr) window->setMenuBar(menuBar);
    window->setName("New file");
    return window->document();
}

void AppCore::cmd_open(const std::string& path, bool addToRecent, std::string* failure)
{
    // What cannot be a sound file (nothing there, a folder, a pipe) gets no
    // window of its own.
    if (const std::string why = DocumentModel::refusal(path); !why.empty())
    {
        if (failure != nullptr)
            *failure = why;
        else
            dialogs->message(Dialogs::Icon::none, "Tervik",
                             "Unable to open file " + juce::String(path) + ": " + juce::String(why));
        return;
    }
    // A blank first document is reused. For example, a file opened at start-up lands in the empty
    // window already shown. Any other case gets a new window.
    Document* d = firstDocument();
    const bool blank = d != nullptr && d->model.blank();
    if (!blank) d = cmd_new();
    if (d == nullptr) return;
    if (!d->open(path, failure))
    {
        // Only a window made for this open is closed again; a reused blank one stays.
        if (!blank) d->close(false, false);
        return;
    }
    if (addToRecent) setRecent(path);
}

Document* AppCore::firstDocument() const
{
    return windows.empty() ? nullptr : windows.front()->document();
}

void AppCore::setRecent(const std::string& path)
{
    if (properties != nullptr) recentfiles::add(*properties, path);
}

bool AppCore::releaseWindowOf(Document* d)
{
    const auto it =
        std::find_if(windows.begin(), windows.end(), [d](const auto& w) { return w->document() == d; });
    if (it == windows.end()) return false;
    rememberPlace(settingsKeys::documentWindow, it->get());
    // The copy keeps the window alive after it is erased from `windows`, until releaseLater's list
    // drops it.
    const std::shared_ptr<DocumentWindow> window = *it;
    windows.erase(it);
    // Gone for the user at once, whenever its document leaves the graph.
    window->setVisible(false);
    releaseLater(window, d);
    // The last-window callback runs only after the window has left `windows`, so at that moment
    // the list is empty.
    if (windows.empty() && onLastWindowClosed) onLastWindowClosed();
    return true;
}

void AppCore::releaseLater(std::shared_ptr<void> owner, Document* d)
{
    // The async update later calls releaseClosed, on the message thread.
    closed.push_back({std::move(owner), d});
    triggerAsyncUpdate();
}

void AppCore::releaseClosed()
{
    // While a leave edit is in flight, its completion handler triggers the next attempt.
    if (closed.empty() || leaving) return;
    if (processor.graph.pending())
    {
        // The documents' destructors would apply the pending edits now, and so
        // build on this thread what they ask for. They leave in an edit that
        // joins the build instead; a playback start of one of them reads its
        // recording on the worker until then, so they stay until the swap.
        std::vector<const tervik::MetaDiskAudio*> recordings;
        for (const Closed& c : closed)
            recordings.push_back(&c.document->model.audioFile);
        // `last` is true when every live document is among those closing, for example 2 closed out
        // of 2 live.
        const bool last = liveDocuments == static_cast<int>(closed.size());
        leaving = true;
        processor.graph.editPrepared(Document::leaveGraph(std::move(recordings), last),
                                     [this](const tervik::GraphEdits::Outcome& outcome)
                                     {
                                         leaving = false;
                                         if (!outcome.ok())
                                             std::cout << "closing a document: " << outcome.error() << '\n';
                                         triggerAsyncUpdate();
                                     });
        return;
    }
    if (!processor.graph.idle())
    {
        // A superseded build may still read a recording: soon again.
        stopRetry.startTimer(5);
        return;
    }
    // Nothing pending: each destructor's edit builds nothing.
    releaseAll(closed);
}

std::shared_ptr<DocumentWindow> AppCore::windowOf(const Document* d) const
{
    for (const auto& w : windows)
        if (w->document() == d) return w;
    return nullptr;
}

void AppCore::cmd_settings()
{
    const tervik::ScopedStallLabel label("opening Settings");
    // The four callbacks start empty. freeBytes stays empty, so the panel uses the statvfs
    // reading.
    SettingsComponent::Host host{deviceManager, processor.inputState, processor.currentInput, {}, {}, {}, {}};
    host.chooseFolder = [this](const juce::File& start, std::function<void(const juce::File&)> chosen)
    {
        // An empty selection is passed on as an empty file, which folderChosen ignores.
        dialogs->choose("Tervik", start, {},
                        juce::FileBrowserComponent::openMode |
                            juce::FileBrowserComponent::canSelectDirectories,
                        [chosen = std::move(chosen)](const juce::Array<juce::File>& files)
                        { chosen(files.isEmpty() ? juce::File() : files.getFirst()); });
    };
    host.warn = [this](const juce::String& text)
    { dialogs->message(Dialogs::Icon::warning, "Tervik", text); };
    host.deviceError = [this](const juce::String& title, const juce::String& text)
    { dialogs->message(Dialogs::Icon::warning, title, text); };

    std::optional<juce::Rectangle<int>> documentWindow;
    // Settings is placed relative to the active document window when there is one. Otherwise it
    // uses the saved place.
    if (auto* active = dynamic_cast<::DocumentWindow*>(juce::TopLevelWindow::getActiveTopLevelWindow()))
        if (active->document() != nullptr) documentWindow = active->getBounds();
    openSettingsWindow(settingsWindow, std::move(host), documentWindow,
                       savedPlace(settingsKeys::settingsWindow));
    // Every close path (the title bar's button, the window manager, Esc,
    // Ctrl+W) comes through onClose.
    settingsWindow->onClose = [this, release = std::move(settingsWindow->onClose)]
    {
        storeSettings();
        release();
    };
}

void AppCore::cmd_help()
{
    const juce::URL page = appcommands::helpPage();
    // When no browser starts, the help page's address is shown in a message instead.
    if (launchBrowser(page)) return;
    dialogs->message(Dialogs::Icon::warning, "Tervik",
                     "No web browser could be started to show the help page. It is at " +
                         page.toString(false));
}

void AppCore::cmd_about()
{
    openAboutWindow(aboutWindow, savedPlace(settingsKeys::aboutWindow));
    rememberOnClose(*aboutWindow, settingsKeys::aboutWindow);
}

void AppCore::cmd_updateFirmware()
{
    // The pointer from before the call tells a newly created window from one that was only brought
    // forward.
    const auto* before = firmwareWindow.get();
    openFirmwareWindow(
        firmwareWindow,
        [this]
        {
            // A server address stored in the settings overrides the built-in default.
            const juce::String base =
                properties != nullptr
                    ? properties->getValue(settingsKeys::firmwareServer, FirmwareServer::defaultBaseAddress)
                    : juce::String(FirmwareServer::defaultBaseAddress);
            FirmwareComponent::Host host{FirmwareServer(base), {}, {}, {}, {}, true};
            host.message = [this](const juce::String& text)
            { dialogs->message(Dialogs::Icon::none, FirmwareComponent::boxTitle, text); };
            host.confirm = [this](const juce::String& text, std::function<void(int)> answer) {
                dialogs->ask(FirmwareComponent::boxTitle, text, {"OK", "Cancel"}, nullptr, std::move(answer));
            };
            return host;
        },
        savedPlace(settingsKeys::firmwareWindow));
    // A new window only: during an update the running one was brought forward.
    if (firmwareWindow != nullptr && firmwareWindow.get() != before)
        rememberOnClose(*firmwareWindow, settingsKeys::firmwareWindow);
}

double AppCore::deviceRate()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr ? device->getCurrentSampleRate() : 0.0;
}

bool AppCore::hasDevice()
{
    return deviceManager.getCurrentAudioDevice() != nullptr;
}

bool AppCore::isRunning()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isPlaying();
}

void AppCore::requestStop()
{
    // The stop itself happens in handleAsyncUpdate. Until then the flag keeps
    // changeListenerCallback from restarting the device.
    processor.stopRequested = true;
    triggerAsyncUpdate();
}

void AppCore::clearStopRequest()
{
    processor.stopRequested = false;
}

void AppCore::restartWithCallback()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr) return;
    if (device->isPlaying()) device->stop();
    // Stopping first is needed because the device is restarted with the processor as its callback.
    device->start(&processor);
}

void AppCore::setScreenSaverEnabled(bool enabled)
{
    // Without a display (tests) there is no screen saver to keep off.
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty()) return;
    juce::Desktop::setScreenSaverEnabled(enabled);
}

void AppCore::commandStatusChanged()
{
    commandManager.commandStatusChanged();
}

void AppCore::changeListenerCallback(juce::ChangeBroadcaster*)
{
    // A restart is needed only when the transport uses the device, the processor is not attached
    // and no stop is pending. A device chosen in Settings is the usual case.
    if (transport.deviceUse() == Transport::Use::idle || processor.attached() || processor.stopRequested)
        return;
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        if (device->isPlaying()) device->stop();
        device->start(&processor);
    }
}

void AppCore::handleAsyncUpdate()
{
    if (processor.stopRequested)
    {
        // A stopped take ends on the frame of its Stop: the device runs on (its
        // blocks silent) until the record output holds that frame.
        if (processor.record.rowsWanted() && isRunning())
        {
            stopRetry.startTimer(5);
            return;
        }
        if (auto* device = deviceManager.getCurrentAudioDevice()) device->stop();
        processor.stopRequested = false;
    }
    // Finished exports are dropped here, on the message thread.
    closedExports.clear();
    releaseClosed();
}
