/*
 * Runs a firmware update for a microphone found on the USB bus. The panel lists the devices from
 * one scan and fetches the server's version list on a worker. On Update it downloads the chosen
 * image and the device's calibration, asks for confirmation, and hands both to a programmer shown
 * in a separate progress window. One 33 ms timer polls whichever FirmwareDownload `download`
 * holds, and downloaded() takes the result by its kind, so one download runs at a time and Update
 * stays disabled meanwhile. pendingDevice carries the chosen microphone from update() to the
 * confirmation.
 */
#include "firmware/firmwarecomponent.h"

#include "system/stallwatch.h"
#include "window/placement.h"

#include <cstdio>

namespace
{
// Failures are shown with their reason in the box and the status line, and go
// to the diagnostics as well.
void diagnose(const char* what, const std::string& reason)
{
    // The flush keeps the line from waiting in the output buffer if the process stalls or ends.
    std::printf("firmware update: %s: %s\n", what, reason.c_str());
    std::fflush(stdout);
}

juce::String microphoneName(const tervik::TervikFlashDevice& record)
{
    // A serial "0123" gives "Tervik 0123".
    return FirmwareComponent::modelName(record.serial) + " " + juce::String(record.serial);
}
} // namespace

juce::String FirmwareComponent::modelName(const std::string& serial)
{
    // Only the prefix decides: "01..." is Tervik, and anything else, an empty serial included, is
    // Velmora.
    return juce::String(serial).startsWith("01") ? "Tervik" : "Velmora";
}

FirmwareComponent::FirmwareComponent(Host h) : host(std::move(h))
{
    // The defaults come first because listMicrophones calls host.scan, which may only be filled in
    // there.
    fillDefaults();
    listMicrophones();
    addControls();

    // The first microphone; the current version follows the change message.
    deviceBox.setSelectedId(1, juce::sendNotificationAsync);

    // The versions offered, from the worker.
    startDownload(std::make_unique<FirmwareDownload>(host.server));

    setSize(600, 400);
}

void FirmwareComponent::fillDefaults()
{
    // Each default is installed only where the host left the function empty, so tests can replace
    // any of them.
    if (!host.message)
        host.message = [](const juce::String& text)
        { juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::NoIcon, boxTitle, text); };
    if (!host.confirm)
        host.confirm = [](const juce::String& text, std::function<void(int)> answer)
        {
            // The modal callback passes JUCE's result on unchanged, 1 for OK and 0 for Cancel.
            juce::AlertWindow::showOkCancelBox(
                juce::MessageBoxIconType::NoIcon, boxTitle, text, "OK", "Cancel", nullptr,
                juce::ModalCallbackFunction::create([answer = std::move(answer)](int result)
                                                    { answer(result); }));
        };
    if (!host.scan) host.scan = [] { return std::make_unique<tervik::TervikFlashDeviceManager>(); };
}

void FirmwareComponent::listMicrophones()
{
    {
        // The braces limit the label to the scan alone, the blocking USB call here.
        const tervik::ScopedStallLabel label("firmware panel: USB scan");
        manager = host.scan();
    }
    // Item ids are index + 1 because a ComboBox id of 0 means no selection; showCurrentVersion and
    // update subtract 1 again.
    for (std::size_t i = 0; i < manager->devices.size(); ++i)
        deviceBox.addItem(microphoneName(manager->devices[i]), static_cast<int>(i) + 1);
}

void FirmwareComponent::addControls()
{
    for (auto* c : std::initializer_list<juce::Component*>{&deviceBox, &versionBox, &microphoneLabel,
                                                           &newFirmwareLabel, &currentFirmwareLabel,
                                                           &currentVersion, &updateButton, &cancelButton,
                                                           &statusLabel})
        addAndMakeVisible(*c);
    // Hidden at first; startDownload shows it and the timer hides it when a download ends.
    addChildComponent(downloadBar);

    deviceBox.onChange = [this] { showCurrentVersion(); };
    updateButton.onClick = [this] { update(); };
    cancelButton.onClick = [this] { cancel(); };
}

FirmwareComponent::~FirmwareComponent()
{
    stopTimer();
    download.reset(); // cancels: the worker returns at once
    // The progress window goes while the panel still exists, since it refers back to it through
    // owner.
    pgmWindow.reset();
}

void FirmwareComponent::startDownload(std::unique_ptr<FirmwareDownload> next)
{
    // Replacing download destroys any previous one, which cancels and joins its worker.
    download = std::move(next);
    updateButton.setEnabled(false);
    // -1 lies outside 0..1, so the bar shows a busy state until the first tick brings a fraction.
    shownDownload = -1.0;
    downloadBar.setVisible(true);
    statusLabel.setText(juce::String("Downloading the ") + download->step() + "...",
                        juce::dontSendNotification);
    startTimer(33);
}

void FirmwareComponent::timerCallback()
{
    // Nothing to poll, so the timer stops itself.
    if (download == nullptr)
    {
        stopTimer();
        return;
    }
    if (!download->done())
    {
        // progress() gives -1 while the length is unknown, which keeps the bar busy.
        shownDownload = download->progress();
        statusLabel.setText(juce::String("Downloading the ") + download->step() + "...",
                            juce::dontSendNotification);
        return;
    }
    stopTimer();
    downloadBar.setVisible(false);
    // Moved out before downloaded() runs, so isDownloading() is false there and startUpdate,
    // reached from the confirmation, is not refused for it.
    const std::unique_ptr<FirmwareDownload> finished = std::move(download);
    downloaded(*finished);
}

void FirmwareComponent::showVersions()
{
    // Item ids are the version numbers, while update() picks by item index, which follows the
    // order of versions.
    versionBox.clear(juce::dontSendNotification);
    for (const auto& v : versions)
        versionBox.addItem(juce::String(versionString(v.version)), v.version);
    // With an empty list nothing is selected, and update() then rejects the index -1.
    versionBox.setSelectedItemIndex(0, juce::dontSendNotification);
}

void FirmwareComponent::downloaded(FirmwareDownload& done)
{
    // Every outcome ends with Update enabled only when there is at least one microphone and one
    // version.
    const auto enableUpdate = [this]
    { updateButton.setEnabled(deviceBox.getNumItems() > 0 && versionBox.getNumItems() > 0); };
    // A cancelled download shows only a status line, with no box, whatever state its results are
    // in.
    if (done.cancelled())
    {
        statusLabel.setText("Download cancelled.", juce::dontSendNotification);
        enableUpdate();
        return;
    }
    if (!done.failedStep.empty())
    {
        diagnose(done.failedStep.c_str(), done.reason);
        // Only a failed calibration has its own text; a failed version list or image reads "Unable
        // to download firmware".
        const juce::String text =
            done.failedStep == "calibration" ? "Unable to download calibration" : "Unable to download firmware";
        const juce::String withReason = text + ": " + juce::String(done.reason);
        statusLabel.setText(withReason, juce::dontSendNotification);
        enableUpdate();
        host.message(withReason);
        return;
    }
    statusLabel.setText({}, juce::dontSendNotification);
    // A version list only refreshes the box; it never leads to a confirmation.
    if (done.kind == FirmwareDownload::Kind::versionList)
    {
        versions = std::move(*done.versions);
        showVersions();
        enableUpdate();
        return;
    }
    // Reached only by an update download that succeeded, and the worker reports that only with
    // both image and calibration present.
    firmwareData.replaceAll(done.image->data(), done.image->size());
    calibrationData.replaceAll(done.calibration->data(), done.calibration->size());
    enableUpdate();

    // The panel may be gone when the answer comes.
    const int device = pendingDevice;
    // SafePointer turns null if the panel is deleted, so a late OK does nothing.
    juce::Component::SafePointer<FirmwareComponent> self(this);
    host.confirm(
        "Firmware will be updated. Please do not disconnect or use the " +
            modelName(manager->devices[static_cast<std::size_t>(device)].serial) + " until the process is done.",
        [self, device](int result)
        {
            // Only OK (1) starts programming; any other answer leaves the panel with Update
            // enabled and the data kept.
            if (self != nullptr && result == 1) self->startUpdate(static_cast<std::size_t>(device));
        });
}

void FirmwareComponent::cancel()
{
    // While a download runs, Cancel only stops it; a second press, once none runs, closes the
    // window.
    if (download != nullptr)
        download->cancel(); // the timer shows the outcome
    else if (host.close)
        host.close();
}

void FirmwareComponent::showCurrentVersion()
{
    // Ids start at 1, so no selection (id 0) gives -1 and the current version is left as it is.
    const int i = deviceBox.getSelectedId() - 1;
    if (i >= 0 && static_cast<std::size_t>(i) < manager->devices.size())
        currentVersion.setText(versionString(manager->devices[static_cast<std::size_t>(i)].version),
                               juce::dontSendNotification);
}

void FirmwareComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // The margins are 26 px but shrink on a narrower panel: x0 is the left margin and c the width
    // left after a right margin of up to 26. At 600 wide, x0 = 26 and c = 548.
    const int x0 = std::min(w, 26);
    const int c = w - x0 - std::min(w - x0, 26);
    // The rows start 104 px above the middle. At 400 high, y0 = 96, the rows sit at 96, 148 and
    // 200, the status at 252 and the bar at 284.
    const int y0 = std::min(h, h / 2 - 104);
    const int labelWidth = std::min(c, 200);
    // At c = 548, labelWidth and valueWidth are both 200.
    const int valueWidth = std::min(c - 200, 200);
    const std::pair<juce::Component*, juce::Component*> rows[] = {{&microphoneLabel, &deviceBox},
                                                                  {&currentFirmwareLabel, &currentVersion},
                                                                  {&newFirmwareLabel, &versionBox}};
    for (int r = 0; r < 3; ++r)
    {
        rows[r].first->setBounds(x0, y0 + 52 * r, labelWidth, 26);
        rows[r].second->setBounds(x0 + labelWidth, y0 + 52 * r, valueWidth, 26);
    }
    statusLabel.setBounds(x0, y0 + 52 * 3, c, 26);
    downloadBar.setBounds(x0, y0 + 52 * 3 + 32, c, 20);
    // The buttons are anchored to the bottom right. At 600 x 400, Update sits at x 476 and Cancel
    // at 352, both at y 348.
    updateButton.setBounds(x0 + c - 98, h - 52, 98, 26);
    cancelButton.setBounds(updateButton.getX() - 26 - 98, h - 52, 98, 26);
}

bool FirmwareComponent::isUpdating() const
{
    // A progress window whose programmer has finished does not count as updating, though the
    // window itself stays.
    return pgmWindow != nullptr && !pgmWindow->programmer->done;
}

void FirmwareComponent::update()
{
    const int device = deviceBox.getSelectedId() - 1;
    const int version = versionBox.getSelectedItemIndex();
    // Refused during an update or a download, or with no valid microphone or version selected.
    if (isUpdating() || isDownloading() || device < 0 ||
        static_cast<std::size_t>(device) >= manager->devices.size() || version < 0 ||
        static_cast<std::size_t>(version) >= versions.size())
        return;
    const auto& record = manager->devices[static_cast<std::size_t>(device)];
    // Emptied now, so startUpdate finds no stale data if the new download fails.
    firmwareData.reset();
    calibrationData.reset();
    pendingDevice = device;
    startDownload(std::make_unique<FirmwareDownload>(host.server, versions[static_cast<std::size_t>(version)],
                                                     record.serial, record.uid));
}

void FirmwareComponent::startUpdate(std::size_t device)
{
    // Checked again because the confirmation arrives asynchronously; empty data means the two
    // downloads did not both succeed.
    if (isUpdating() || isDownloading() || device >= manager->devices.size() || firmwareData.isEmpty() ||
        calibrationData.isEmpty())
        return;
    const auto* image = static_cast<const std::uint8_t*>(firmwareData.getData());
    const auto* calibration = static_cast<const std::uint8_t*>(calibrationData.getData());
    // The image and calibration are copied into vectors the programmer owns, so the memory blocks
    // may change afterwards.
    auto programmer = std::make_unique<FirmwareProgrammer>(
        manager->devices[device], std::vector<std::uint8_t>(image, image + firmwareData.getSize()),
        std::vector<std::uint8_t>(calibration, calibration + calibrationData.getSize()));
    // The previous window, and with it its worker, is gone before the new one is built.
    pgmWindow.reset();
    pgmWindow = std::make_unique<PgmWindow>(*this, std::move(programmer), host.windowsOnDesktop);
    // The window holding this panel is hidden, not closed, so the panel and the progress window
    // stay alive.
    if (auto* window = findParentComponentOfClass<juce::DocumentWindow>()) window->setVisible(false);
}

// No title-bar buttons and not yet on the desktop; addToDesktop runs only when onDesktop is set.
FirmwareComponent::PgmWindow::PgmWindow(FirmwareComponent& o, std::unique_ptr<FirmwareProgrammer> p,
                                        bool onDesktop)
    : juce::DocumentWindow(
          "Program",
          juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId), 0,
          false),
      owner(o), programmer(std::move(p)), model(modelName(programmer->serial()))
{
    setLookAndFeel(&o.getLookAndFeel());
    setUsingNativeTitleBar(true);
    content.setSize(400, 200);
    progressBar.setBounds(20, 70, 360, 20);
    content.addAndMakeVisible(progressBar);
    statusLabel.setBounds(20, 50, 360, 50);
    statusLabel.setJustificationType(juce::Justification::centred);
    // Status and OK start hidden; timerCallback shows them once the worker is done.
    content.addChildComponent(statusLabel);
    okButton.setBounds(150, 130, 100, 25);
    content.addChildComponent(okButton);
    okButton.onClick = [this]
    {
        // With no host close, OK does nothing.
        if (owner.host.close) owner.host.close();
    };
    setContentNonOwned(&content, true);
    setResizable(true, true);
    // Never smaller than the fixed layout above.
    placement::limitToContent(*this, placement::contentMinimum(content), false);
    // In headless tests the window never goes on the desktop, but it is still made visible and the
    // worker still starts.
    if (onDesktop)
    {
        centreWithSize(getWidth(), getHeight());
        addToDesktop();
    }
    setVisible(true);
    // The worker starts only once the window is built, and the timer after it.
    programmer->start();
    startTimer(33);
}

FirmwareComponent::PgmWindow::~PgmWindow()
{
    stopTimer();
    // The label names this wait while the programmer's destructor waits for its worker.
    const tervik::ScopedStallLabel label("firmware programming: waiting for the worker to end");
    programmer.reset(); // waits for the worker
    clearContentComponent();
    setLookAndFeel(nullptr);
}

void FirmwareComponent::PgmWindow::timerCallback()
{
    // Copied on every tick, the final one included, before the done check.
    shownProgress = programmer->shownProgress();
    if (!programmer->done) return;
    // A failure goes to the diagnostics as well as to the status text.
    if (!programmer->success) diagnose("programming", programmer->failure());
    okButton.setVisible(true);
    statusLabel.setText(programmer->success ? "Update complete.\nPlease disconnect the " + model + " and close this app."
                                            : juce::String(failedText) + " " + juce::String(programmer->failure()),
                        juce::dontSendNotification);
    statusLabel.setVisible(true);
    progressBar.setVisible(false);
    stopTimer();
}
