// What the standalone application owns for as long as it runs, apart from the
// framework's application object: the output device manager, the settings file,
// the audio callback with the application-wide processing-graph description, the
// transport (mode, monitoring switch, current document), the output gain, the
// document windows, the Settings, About and Firmware update windows, the command
// manager, the chooser slot and the message boxes.
//
// TervikApplication (application.h) is this plus juce::JUCEApplication; tests
// construct an AppCore alone, without a framework application, and make
// documents on it without windows. Documents reach it as their DocumentHost
// (window/documenthost.h). Start-up and shut-down are split the same
// way: startUp and shutDown do everything that needs no window.
//
// The transport drives the device through this object: a device start attaches
// the audio callback (AppProcessor) to the manager's current device directly;
// a stop request silences the callback at once and stops the device on the
// message thread right after (stopping a device from inside its own callback
// would stop the graph there, waiting for locks and the microphone). When the
// manager itself restarts the device with its own callback (a new device chosen
// in the device selector, a restart after a device error), the change message
// that follows attaches the audio callback again while the transport uses the
// device.
//
// Threads: message thread, except the atomics that the audio callback reads
// (gain; the transport's mode, monitoring switch and current document).
#pragma once

#include "audio/processor.h"
#include "audio/transport.h"
#include "settings/settings.h"
#include "window/dialogs.h"
#include "window/documenthost.h"

#include "device/devicemanager_juce.h"
#include "nativewindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class AboutComponent;
class Document;
class DocumentWindow;
class ExportWindow;
class FirmwareComponent;
class SettingsComponent;
template <class Panel> class ShellWindow;

class AppCore : public DocumentHost,
                private TransportDevice,
                private juce::ChangeListener,
                private juce::AsyncUpdater
{
public:
    // Constructs the graph description with the monitor output and clock 0 (the
    // callback's constructor); gain 1, mode stop, monitoring off, no current
    // document; opens no device and reads no file. Message thread; allocates.
    AppCore();
    ~AppCore() override;

    // Start-up without windows, in this order: the settings file at
    // `settingsFile` (one that cannot be used is set aside with a message and
    // the defaults are taken, settings.h); the output device from the stored device state (no inputs,
    // up to 256 outputs, the default device when that fails); the monitor
    // output's beamformer, orientation, LF and presence frequency and the gain;
    // the temporary folder (a stored folder that does not exist is reported with a
    // message box and the built-in default kept).
    void startUp(const juce::File& settingsFile);
    // Shut-down, in this order: stops the current output device; stores the
    // settings (device state, beamformer, orientation, LF, Presence_f, tmpFolder,
    // gain) and saves the file when it changed; releases every document window;
    // closes the settings file.
    void shutDown();
    // Stores the settings as shut-down does and saves the file when it changed
    // (on the message thread; a small file write). Closing Settings calls it, so
    // what was changed there outlives a program that never reaches shut-down.
    // The places of the open windows go with them (the first document window's
    // for the documents).
    void storeSettings();
    // Where the user left a window (settings key documentWindow, settingsWindow,
    // aboutWindow or firmwareWindow): its bounds, or nothing without a settings
    // file or a usable value.
    std::optional<juce::Rectangle<int>> savedPlace(const char* key) const;
    // Keeps `window`'s bounds under `key` (not saved to disk yet); nothing
    // for a null window or without a settings file.
    void rememberPlace(const char* key, const juce::Component* window);

    // The transport (transport.h) for a document. setMode returns false when the
    // document cannot play or record (no channels, no usable rate).
    bool setMode(Mode m, Document* d) override;
    void setMonitoring(bool on, Document* d) override;
    Mode mode() const noexcept override { return transport.mode.load(); }
    bool monitoring() const noexcept override { return transport.monitoring.load(); }
    Document* currentDocument() const noexcept override;
    void releaseDocument(const Document* d) noexcept override;

    // The rest of DocumentHost: the members below, the document count.
    AppProcessor& audioCallback() override { return processor; }
    std::atomic<float>& outputGain() override { return gain; }
    juce::ApplicationCommandManager& commands() override { return commandManager; }
    Dialogs& dialogBoxes() override { return *dialogs; }
    void documentAdded() override { ++liveDocuments; }
    bool documentRemoved() override { return --liveDocuments == 0; }

    // A new document window holding a new empty document, titled "New file";
    // its document. The first window opens where the user left the last one
    // (savedPlace), others staggered from it. Needs a desktop (tests make
    // window-less documents instead).
    virtual Document* cmd_new();
    // The first window's document, or null.
    virtual Document* firstDocument() const;
    // Opens `path` into the first window's document when that one is blank (no
    // file name, no temporary file), else into a new document, which is closed
    // again when the open fails. A path that is no regular file gets no new
    // document. On failure the reason goes to `failure` when given, else into
    // a message box ("Unable to open file <path>: <reason>"). On success, with
    // addToRecent, the path goes on top of the recent list. Needs a desktop for
    // a new window.
    void cmd_open(const std::string& path, bool addToRecent, std::string* failure = nullptr);
    // Puts `path` on top of the Open Recent list (recentfiles.h); without a
    // settings file, nothing. Also called by a document's Save As.
    void setRecent(const std::string& path) override;
    // The menu bar every new document window shows; none in tests.
    juce::MenuBarModel* menuBar = nullptr;

    // Removes the window that shows `d` from `windows` (its place is
    // remembered) and hides it; the window (with the document) is released by
    // releaseLater. Returns whether a window was removed.
    bool releaseWindowOf(Document* d) override;
    // The window that shows `d`, or null.
    std::shared_ptr<DocumentWindow> windowOf(const Document* d) const;

    // Settings...: a new Settings window (shellwindows.h) at the right edge of the
    // active document window, or at the desktop's origin; it replaces the one in
    // settingsWindow; closing it by any path stores the settings. Needs a desktop.
    void cmd_settings();
    // Help: the help page in the user's browser; when no browser can be
    // started, a box says so with the page's address.
    void cmd_help();
    // Starts the browser on a page; false when none could be started.
    std::function<bool(const juce::URL&)> launchBrowser = [](const juce::URL& page)
    { return page.launchInDefaultBrowser(); };
    // About: a new About window, replacing the one in aboutWindow.
    void cmd_about();
    // Update firmware...: a new Firmware update window on the firmware server of
    // the settings (key firmwareServer), replacing the one in firmwareWindow;
    // while that one runs an update, its progress window comes forward instead.
    // Scans the USB bus and asks the server for its versions (blocks for at most
    // the connection timeout).
    void cmd_updateFirmware();

    // The output device's current sample rate, 0 when there is no device.
    double deviceRate() override;

    // Export (export.cpp). A list of documents' windows with their targets, in
    // export order.
    using ExportList = std::list<std::pair<std::shared_ptr<DocumentWindow>, std::string>>;
    // "Export all...": an empty directory checks that every document has a name
    // and asks for a directory (then for overwriting the targets that exist);
    // otherwise exports every document into `directory` as <name>.wav.
    void exportAll(const juce::File& directory);
    // Starts one export of the list in its own window and worker thread; refused
    // with a message without an output device rate, or when two targets are one
    // file or a target is an open document's recording. An empty list: nothing.
    void export_(ExportList list);
    // A document's "Export...": an export of `d`'s window into `target`; nothing
    // when `d` has no window any more.
    void exportDocument(const Document* d, const std::string& target) override;
    // Cancels, joins and closes every export still reading `d`'s recording:
    // before the document closes, saves or opens another file.
    void finishExportsReading(const Document* d) override;
    // Removes (and so destroys: cancels and joins) an export window.
    void removeExport(const ExportWindow* w);
    // Test seam: handed to every export's worker (ExportProgress::afterBlock).
    std::function<void(int, std::int64_t)> exportAfterBlock;

    // Called when the last document window has been removed (the program then
    // quits: without a window a Linux desktop has no menu to continue with).
    std::function<void()> onLastWindowClosed;

    // Documents alive on this application (the shared view and record outputs
    // go with the last one).
    int liveDocuments = 0;

    // Members, in the order they are built (destroyed in the reverse order: the
    // windows before the callback, the callback before the device manager).
    // The windows' events from the display server kept moving.
    tervik::DisplayEventWaker displayEvents;
    std::unique_ptr<juce::FileChooser> fileChooser;
    Transport transport{static_cast<TransportDevice&>(*this)};
    tervik::AudioDeviceManager deviceManager;
    std::unique_ptr<juce::PropertiesFile> properties;
    // Linear gain of monitoring and playback; written by a document's fader.
    std::atomic<float> gain{1.0f};
    AppProcessor processor{transport, gain};
    juce::ApplicationCommandManager commandManager;
    std::unique_ptr<Dialogs> dialogs{std::make_unique<JuceDialogs>(fileChooser)};
    std::list<std::shared_ptr<DocumentWindow>> windows;
    // Running and finished exports; destroyed (cancelled and joined) before the
    // document windows they read.
    std::list<std::shared_ptr<ExportWindow>> exportWindows;
    // At most one of each; a close button empties its slot. Destroyed by
    // shut-down after the document windows: Settings, About, then (after the
    // settings file) Firmware update, which waits for a running update.
    std::unique_ptr<ShellWindow<SettingsComponent>> settingsWindow;
    std::unique_ptr<ShellWindow<AboutComponent>> aboutWindow;
    std::unique_ptr<ShellWindow<FirmwareComponent>> firmwareWindow;

protected:
    // Keeps `owner` (a closed document's window, which owns `d`) until `d`
    // has left the graph, and releases it on a later message (or at
    // shut-down). While graph edits are pending (a device start being built
    // on the edits' worker), the closed documents leave in a prepared edit
    // that joins that build and go after its swap; otherwise the document's
    // destructor takes it out of the graph, building nothing. Message thread;
    // never builds a graph or waits for one.
    void releaseLater(std::shared_ptr<void> owner, Document* d);

private:
    // `window`'s close remembers its place under `key` first.
    template <class W> void rememberOnClose(W& window, const char* key);
    // TransportDevice over the device manager.
    bool hasDevice() override;
    bool isRunning() override;
    void requestStop() override;
    void clearStopRequest() override;
    void restartWithCallback() override;
    void setScreenSaverEnabled(bool enabled) override;
    void commandStatusChanged() override;
    // The device manager changed: attach the audio callback again when the
    // transport uses the device and the manager restarted it with its own.
    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    // Stops the device when a stop is still requested; releases closed windows.
    void handleAsyncUpdate() override;

    // Asks again for the stop that waits for a take's last frames, or for the
    // release of closed documents that waits for a build in flight.
    struct StopRetry : juce::Timer
    {
        explicit StopRetry(AppCore& c) : core(c) {}
        void timerCallback() override
        {
            stopTimer();
            core.triggerAsyncUpdate();
        }
        AppCore& core;
    } stopRetry{*this};

    // Releases the closed documents, or has them leave the graph first.
    void releaseClosed();

    // Closed documents and what owns them, until they have left the graph.
    struct Closed
    {
        std::shared_ptr<void> owner;
        Document* document = nullptr;
    };
    std::vector<Closed> closed;
    bool leaving = false; // a prepared edit takes closed documents out of the graph
    std::vector<std::shared_ptr<ExportWindow>> closedExports; // removed by their own button
};
