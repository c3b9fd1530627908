#include "firmware/firmwarecomponent.h"

#include <cstdio>

namespace
{
constexpr const char* boxTitle = "velmora";

// Download failures are shown with the fixed texts; the reason goes to the
// diagnostics.
void diagnose(const char* what, const std::string& reason)
{
    std::printf("firmware update: %s: %s\n", what, reason.c_str());
    std::fflush(stdout);
}

juce::String microphoneName(const tervik::TervikFlashDevice& record)
{
    const juce::String serial(record.serial);
    return (serial.startsWith("01") ? "tervik " : "velmora ") + serial;
}
} // namespace

FirmwareComponent::FirmwareComponent(Host h) : host(std::move(h))
{
    fillDefaults();
    listMicrophones();
    listVersions();
    addControls();

    // The first of each; the current version follows the change message.
    deviceBox.setSelectedId(1, juce::sendNotificationAsync);
    versionBox.setSelectedItemIndex(0, juce::dontSendNotification);
    updateButton.setEnabled(deviceBox.getNumItems() > 0 && versionBox.getNumItems() > 0);

    setSize(600, 400);
}

void FirmwareComponent::fillDefaults()
{
    if (!host.message)
        host.message = [](const juce::String& text)
        { juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::NoIcon, boxTitle, text); };
    if (!host.confirm)
        host.confirm = [](const juce::String& text, std::function<void(int)> answer)
        {
            juce::AlertWindow::showOkCancelBox(
                juce::MessageBoxIconType::NoIcon, boxTitle, text, "OK", "Cancel", nullptr,
                juce::ModalCallbackFunction::create([answer = std::move(answer)](int result)
                                                    { answer(result); }));
        };
    if (!host.scan) host.scan = [] { return std::make_unique<tervik::TervikFlashDeviceManager>(); };
}

void FirmwareComponent::listMicrophones()
{
    manager = host.scan();
    for (std::size_t i = 0; i < manager->devices.size(); ++i)
        deviceBox.addItem(microphoneName(manager->devices[i]), static_cast<int>(i) + 1);
}

void FirmwareComponent::listVersions()
{
    std::string reason;
    if (auto list = host.server.listVersions(reason))
        versions = std::move(*list);
    else
    {
        diagnose("version list", reason);
        host.message("Unable to download firmware");
    }
    for (const auto& v : versions)
        versionBox.addItem(juce::String(versionString(v.version)), v.version);
}

void FirmwareComponent::addControls()
{
    for (auto* c : std::initializer_list<juce::Component*>{&deviceBox, &versionBox, &microphoneLabel,
                                                           &newFirmwareLabel, &currentFirmwareLabel,
                                                           &currentVersion, &updateButton, &cancelButton})
        addAndMakeVisible(*c);

    deviceBox.onChange = [this] { showCurrentVersion(); };
    updateButton.onClick = [this] { update(); };
    cancelButton.onClick = [this]
    {
        if (host.close) host.close();
    };
}

FirmwareComponent::~FirmwareComponent()
{
    pgmWindow.reset();
}

void FirmwareComponent::showCurrentVersion()
{
    const int i = deviceBox.getSelectedId() - 1;
    if (i >= 0 && static_cast<std::size_t>(i) < manager->devices.size())
        currentVersion.setText(versionString(manager->devices[static_cast<std::size_t>(i)].version),
                               juce::dontSendNotification);
}

void FirmwareComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int x0 = std::min(w, 26);
    const int c = w - x0 - std::min(w - x0, 26);
    const int y0 = std::min(h, h / 2 - 104);
    const int labelWidth = std::min(c, 200);
    const int valueWidth = std::min(c - 200, 200);
    const std::pair<juce::Component*, juce::Component*> rows[] = {{&microphoneLabel, &deviceBox},
                                                                  {&currentFirmwareLabel, &currentVersion},
                                                                  {&newFirmwareLabel, &versionBox}};
    for (int r = 0; r < 3; ++r)
    {
        rows[r].first->setBounds(x0, y0 + 52 * r, labelWidth, 26);
        rows[r].second->setBounds(x0 + labelWidth, y0 + 52 * r, valueWidth, 26);
    }
    updateButton.setBounds(x0 + c - 98, h - 52, 98, 26);
    cancelButton.setBounds(updateButton.getX() - 26 - 98, h - 52, 98, 26);
}

bool FirmwareComponent::isUpdating() const
{
    return pgmWindow != nullptr && !pgmWindow->programmer->done;
}

void FirmwareComponent::update()
{
    const int device = deviceBox.getSelectedId() - 1;
    const int version = versionBox.getSelectedItemIndex();
    if (isUpdating() || device < 0 || static_cast<std::size_t>(device) >= manager->devices.size() ||
        version < 0 || static_cast<std::size_t>(version) >= versions.size())
        return;
    const auto& record = manager->devices[static_cast<std::size_t>(device)];

    std::string reason;
    firmwareData.reset();
    calibrationData.reset();
    const auto image = host.server.firmware(versions[static_cast<std::size_t>(version)], reason);
    if (!image)
    {
        diagnose("firmware image", reason);
        host.message("Unable to download firmware");
        return;
    }
    firmwareData.replaceAll(image->data(), image->size());

    const auto calibration = host.server.calibration(record.serial, record.uid, reason);
    if (!calibration)
    {
        firmwareData.reset();
        diagnose("calibration", reason);
        host.message("Unable to download calibration");
        return;
    }
    calibrationData.replaceAll(calibration->data(), calibration->size());

    // The panel may be gone when the answer comes.
    juce::Component::SafePointer<FirmwareComponent> self(this);
    host.confirm(
        "Firmware will be updated. Please do not disconnect or use the velmora until the process is done.",
        [self, device](int result)
        {
            if (self != nullptr && result == 1) self->startUpdate(static_cast<std::size_t>(device));
        });
}

void FirmwareComponent::startUpdate(std::size_t device)
{
    if (isUpdating() || device >= manager->devices.size() || firmwareData.isEmpty() ||
        calibrationData.isEmpty())
        return;
    const auto* image = static_cast<const std::uint8_t*>(firmwareData.getData());
    const auto* calibration = static_cast<const std::uint8_t*>(calibrationData.getData());
    auto programmer = std::make_unique<FirmwareProgrammer>(
        manager->devices[device], std::vector<std::uint8_t>(image, image + firmwareData.getSize()),
        std::vector<std::uint8_t>(calibration, calibration + calibrationData.getSize()));
    pgmWindow.reset();
    pgmWindow = std::make_unique<PgmWindow>(*this, std::move(programmer), host.windowsOnDesktop);
    if (auto* window = findParentComponentOfClass<juce::DocumentWindow>()) window->setVisible(false);
}

FirmwareComponent::PgmWindow::PgmWindow(FirmwareComponent& o, std::unique_ptr<FirmwareProgrammer> p,
                                        bool onDesktop)
    : juce::DocumentWindow(
          "Program",
          juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId), 0,
          false),
      owner(o), programmer(std::move(p))
{
    setLookAndFeel(&o.getLookAndFeel());
    setUsingNativeTitleBar(true);
    content.setSize(400, 200);
    progressBar.setBounds(20, 70, 360, 20);
    content.addAndMakeVisible(progressBar);
    statusLabel.setBounds(20, 50, 360, 50);
    statusLabel.setJustificationType(juce::Justification::centred);
    content.addChildComponent(statusLabel);
    okButton.setBounds(150, 130, 100, 25);
    content.addChildComponent(okButton);
    okButton.onClick = [this]
    {
        if (owner.host.close) owner.host.close();
    };
    setContentNonOwned(&content, true);
    setResizable(true, true);
    if (onDesktop)
    {
        centreWithSize(getWidth(), getHeight());
        addToDesktop();
    }
    setVisible(true);
    programmer->start();
    startTimer(33);
}

FirmwareComponent::PgmWindow::~PgmWindow()
{
    stopTimer();
    programmer.reset(); // waits for the worker
    clearContentComponent();
    setLookAndFeel(nullptr);
}

void FirmwareComponent::PgmWindow::timerCallback()
{
    shownProgress = programmer->shownProgress();
    if (!programmer->done) return;
    if (!programmer->success) diagnose("programming", programmer->failure());
    okButton.setVisible(true);
    statusLabel.setText(programmer->success ? completeText : failedText, juce::dontSendNotification);
    statusLabel.setVisible(true);
    progressBar.setVisible(false);
    stopTimer();
}
