// The Firmware update window's panel (600 x 400) and its progress window.
//
// The panel scans the USB bus once (its own TervikFlashDeviceManager), asks
// the firmware server for its version list and offers the microphones and the
// versions. Update downloads the chosen version's image and the chosen
// microphone's calibration block (both checked, see firmwareserver.h), asks for
// confirmation, and then programs the microphone on a worker thread
// (FirmwareProgrammer) while the progress window "Program" shows the advance;
// the Firmware update window hides meanwhile. The progress window has no close
// button: its OK button, shown when the worker is done, closes the Firmware
// update window, which destroys the panel and the progress window.
//
// Downloads run on a worker (FirmwareDownload): the panel shows which request
// runs and how far in its status line and bar, Cancel stops the download (and
// closes the window when none runs), and a failure shows its reason in the
// status line as well as the message box. Programming runs on its own worker.
// While an update runs nothing else touches the USB records: the panel is
// hidden, and the application brings the progress window forward instead of
// building a new panel (whose scan would open the microphone between the
// worker's transfers).
//
// Threads: message thread, except the workers (see firmwaredownload.h and
// firmwareprogrammer.h). Destroying the panel cancels a download and destroys
// the progress window, which waits for the programming worker. Everything
// allocates.
#pragma once

#include "firmware/firmwaredownload.h"
#include "firmware/firmwareprogrammer.h"
#include "firmware/firmwareserver.h"

#include "device/tervikflash.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

class FirmwareComponent : public juce::Component, private juce::Timer
{
public:
    // The title of the panel's boxes: the product's name, as on every box of
    // the application.
    static constexpr const char* boxTitle = "Tervik";
    // The model a user knows the microphone by, from its serial number:
    // "Tervik" for serials beginning with "01", else "Velmora". Only shown;
    // the device is matched by its USB product string, not by this.
    static juce::String modelName(const std::string& serial);

    // What the panel uses of the application.
    struct Host
    {
        // The firmware server at the base address of the settings.
        FirmwareServer server{FirmwareServer::defaultBaseAddress};
        // A message box without icon titled boxTitle with one OK button.
        std::function<void(const juce::String& text)> message;
        // An OK/Cancel box without icon titled boxTitle; `answer` gets 1 for OK.
        std::function<void(const juce::String& text, std::function<void(int)> answer)> confirm;
        // The USB scan (default: the bus the product uses).
        std::function<std::unique_ptr<tervik::TervikFlashDeviceManager>()> scan;
        // Closes the Firmware update window (Cancel, and OK after an update).
        std::function<void()> close;
        // The progress window goes on the desktop (false in headless tests).
        bool windowsOnDesktop = true;
    };

    class PgmWindow;

    // Scans the bus, starts the version list's download (a failure shows
    // "Unable to download firmware" and leaves the version box empty; the
    // first version is selected when it arrives) and selects the first
    // microphone.
    explicit FirmwareComponent(Host host);
    // Cancels a download, then destroys the progress window (it waits for the
    // programming worker).
    ~FirmwareComponent() override;

    void resized() override;

    // Update: starts the downloads; once they are checked, the confirmation.
    void update();
    // Cancel: stops a running download, else closes the window.
    void cancel();
    // A download runs.
    bool isDownloading() const { return download != nullptr; }
    // The confirmation's OK: programs the microphone of `device` (an index of
    // manager->devices) with the downloaded data.
    void startUpdate(std::size_t device);
    // An update's worker is still running.
    bool isUpdating() const;

    Host host;
    std::unique_ptr<tervik::TervikFlashDeviceManager> manager;
    // The server's versions in the order of versionBox (item id = version).
    std::vector<FirmwareVersion> versions;
    juce::ComboBox deviceBox;
    juce::ComboBox versionBox;
    juce::Label microphoneLabel{{}, "Microphone:"};
    juce::Label newFirmwareLabel{{}, "New Firmware:"};
    juce::Label currentFirmwareLabel{{}, "Current Firmware:"};
    juce::Label currentVersion;
    juce::TextButton updateButton{"Update"};
    juce::TextButton cancelButton{"Cancel"};
    // The download's step, or the last one's failure; the bar shows its advance.
    juce::Label statusLabel;
    double shownDownload = 0.0;
    juce::ProgressBar downloadBar{shownDownload};
    std::unique_ptr<FirmwareDownload> download;
    int pendingDevice = -1; // the microphone the running update download is for
    // The last downloads, checked: the image (without its "FRMW" tag) and the
    // calibration block. Each holds one download; a failed download empties it.
    juce::MemoryBlock firmwareData;
    juce::MemoryBlock calibrationData;
    std::unique_ptr<PgmWindow> pgmWindow;

private:
    // Construction, step by step: the host's missing dialogs and scan get the
    // framework's; the microphones on the bus; the controls and their
    // callbacks (the versions the server offers come from a worker).
    void fillDefaults();
    void listMicrophones();
    void addControls();
    void showCurrentVersion();
    // Polls the download (33 ms) and takes its results when done.
    void timerCallback() override;
    void startDownload(std::unique_ptr<FirmwareDownload> next);
    void downloaded(FirmwareDownload& done);
    void showVersions();
};

// The progress window "Program" (400 x 200): a progress bar while the worker
// runs, then the outcome and an OK button. A 33 ms timer polls the worker.
class FirmwareComponent::PgmWindow : public juce::DocumentWindow, private juce::Timer
{
public:
    PgmWindow(FirmwareComponent& owner, std::unique_ptr<FirmwareProgrammer> programmer, bool onDesktop);
    // Waits for the worker.
    ~PgmWindow() override;

    // The progress bar follows the worker; once done the outcome shows.
    void timerCallback() override;

    static constexpr const char* failedText = "Update failed.";

    FirmwareComponent& owner;
    juce::TextButton okButton{"OK"};
    juce::Component content;
    juce::Label statusLabel;
    std::unique_ptr<FirmwareProgrammer> programmer;
    juce::String model; // the programmed microphone's model name, for the texts
    double shownProgress = 0.0;
    juce::ProgressBar progressBar{shownProgress};
};
