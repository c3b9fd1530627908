/*
 * Builds an output-only audio device selector from two nested components. The outer selector holds
 * the optional device-type box and owns one settings panel for the manager's current type. The
 * panel holds the device, sample rate and buffer size boxes and the Test, Control Panel and Reset
 * buttons. Both components listen to the device manager, so any change message refills their
 * controls from what the manager actually runs. A user choice goes from a box's onChange to
 * updateConfig, then to setAudioDeviceSetup, then back through updateAllControls; the panel sizes
 * itself to its content so the selector can stack it below the type box.
 */
#include "settings/audiodeviceselector.h"

#include "settings/settingstexts.h"

namespace tervik
{
// The type is scanned once here, so that getDeviceNames and getIndexOfDevice have a list; no
// control exists until a later updateAllControls, which the owner calls right after creating the
// panel.
AudioDeviceSettingsPanel::AudioDeviceSettingsPanel(AudioDeviceSelectorComponent& o,
                                                   juce::AudioIODeviceType& t)
    : owner(o), type(t)
{
    type.scanForDevices();
    owner.deviceManager.addChangeListener(this);
}

// Deregisters so that the manager never calls back into a destroyed panel; the owner drops and
// rebuilds panels while the manager lives on.
AudioDeviceSettingsPanel::~AudioDeviceSettingsPanel()
{
    owner.deviceManager.removeChangeListener(this);
}

void AudioDeviceSettingsPanel::resized()
{
    // Controls take 60% of the width, starting at 35%, which leaves the left part for the labels
    // attached to them; the tall rectangle only serves as a cursor whose top moves down as rows
    // are removed.
    juce::Rectangle<int> r(proportionOfWidth(0.35f), 0, proportionOfWidth(0.6f), 3000);
    const int h = owner.getItemHeight();
    // With the default item height of 24, rows are 24 pixels tall and gaps are 6.
    const int space = h / 4;

    if (outputDeviceDropDown != nullptr)
    {
        auto row = r.removeFromTop(h);
        if (testButton != nullptr)
        {
            // The Test button is sized to its text and taken from the right end of the row; the
            // device box gets what is left.
            testButton->changeWidthToFitText(h);
            testButton->setBounds(row.removeFromRight(testButton->getWidth()));
            row.removeFromRight(space);
        }
        outputDeviceDropDown->setBounds(row);
        r.removeFromTop(space);
    }

    // Worked height with h 24 and every control present: device row 0–24, gaps to 42, rate 42–66,
    // size 72–96, buttons 108–132, final y 138.
    r.removeFromTop(space * 2);

    if (sampleRateDropDown != nullptr)
    {
        sampleRateDropDown->setBounds(r.removeFromTop(h));
        r.removeFromTop(space);
    }
    if (bufferSizeDropDown != nullptr)
    {
        bufferSizeDropDown->setBounds(r.removeFromTop(h));
        r.removeFromTop(space);
    }

    r.removeFromTop(space);

    // Both buttons share one row, filled left to right, so the row exists whenever either button
    // does.
    if (showUIButton != nullptr || resetDeviceButton != nullptr)
    {
        auto buttons = r.removeFromTop(h);
        if (showUIButton != nullptr)
        {
            showUIButton->changeWidthToFitText(h);
            showUIButton->setBounds(buttons.removeFromLeft(showUIButton->getWidth()));
            buttons.removeFromLeft(space);
        }
        if (resetDeviceButton != nullptr)
        {
            resetDeviceButton->changeWidthToFitText(h);
            resetDeviceButton->setBounds(buttons.removeFromLeft(resetDeviceButton->getWidth()));
        }
        r.removeFromTop(space);
    }

    // The panel's height becomes the cursor's final y; the owner's resized calls this method and
    // then reads that height.
    setSize(getWidth(), r.getY());
}

// The first true flag, in the order device, rate, size, picks the one field to change; the rest of
// the manager's current setup is sent back unchanged, marked as the user's chosen device.
void AudioDeviceSettingsPanel::updateConfig(bool outputDevice, bool sampleRate, bool bufferSize)
{
    auto& manager = owner.deviceManager;
    auto config = manager.getAudioDeviceSetup();
    juce::String error;

    if (outputDevice)
    {
        // The box has no entry for no device: a selection is a device name.
        if (outputDeviceDropDown->getSelectedId() <= 0) return;
        config.outputDeviceName = outputDeviceDropDown->getText();
        // A type with one shared device list uses the same name for input and output.
        if (!type.hasSeparateInputsAndOutputs()) config.inputDeviceName = config.outputDeviceName;
        // The new device opens with its default output channels rather than the channel choice of
        // the previous device.
        config.useDefaultOutputChannels = true;
        error = manager.setAudioDeviceSetup(config, true);
        // The box is reselected from the device that actually opened, because the manager may have
        // failed and kept another device or none.
        showCorrectDeviceName();
        updateControlPanelButton();
        resized();
    }
    else if (sampleRate)
    {
        // Item ids start at 1, so id 3 reads rates[2]; id 0 (no item selected) gives -1 and
        // changes nothing.
        const int i = sampleRateDropDown->getSelectedId() - 1;
        if (i < 0 || i >= rates.size()) return;
        config.sampleRate = rates[i];
        error = manager.setAudioDeviceSetup(config, true);
    }
    else if (bufferSize)
    {
        const int i = bufferSizeDropDown->getSelectedId() - 1;
        if (i < 0 || i >= sizes.size()) return;
        config.bufferSize = sizes[i];
        error = manager.setAudioDeviceSetup(config, true);
    }

    // An empty showError skips the message; the refresh below still runs either way.
    if (error.isNotEmpty() && owner.showError)
        owner.showError(TRANS("Error when trying to open audio device!"), error);
    // The boxes show what the manager actually runs.
    updateAllControls();
}

// The output box and both buttons are refreshed first. The rate and size boxes need an open
// device; when no device is open, they are destroyed and their arrays cleared, so that no old item
// id can index them.
void AudioDeviceSettingsPanel::updateAllControls()
{
    updateOutputsComboBox();
    updateControlPanelButton();
    updateResetButton();

    if (auto* device = owner.deviceManager.getCurrentAudioDevice())
    {
        updateSampleRateComboBox(*device);
        updateBufferSizeComboBox(*device);
    }
    else
    {
        sampleRateLabel.reset();
        bufferSizeLabel.reset();
        sampleRateDropDown.reset();
        bufferSizeDropDown.reset();
        rates.clear();
        sizes.clear();
        // With no device open, the device box shows no selection.
        if (outputDeviceDropDown != nullptr)
            outputDeviceDropDown->setSelectedId(0, juce::dontSendNotification);
    }

    // Children created above take on the panel's look and feel.
    sendLookAndFeelChange();
    resized();
    // The height becomes the lowest child's bottom plus 4 pixels, replacing the height that
    // resized computed.
    setSize(getWidth(), lowestY() + 4);
}

void AudioDeviceSettingsPanel::changeListenerCallback(juce::ChangeBroadcaster*)
{
    updateAllControls();
}

void AudioDeviceSettingsPanel::showCorrectDeviceName()
{
    if (outputDeviceDropDown == nullptr) return;
    // Passing false searches the output names. Index 2 selects item 3; -1 (no device, or a device
    // that is not listed) clears the selection and disables Test.
    const int index = type.getIndexOfDevice(owner.deviceManager.getCurrentAudioDevice(), false);
    outputDeviceDropDown->setSelectedId(index < 0 ? 0 : index + 1, juce::dontSendNotification);
    if (testButton != nullptr) testButton->setEnabled(index >= 0);
}

void AudioDeviceSettingsPanel::updateOutputsComboBox()
{
    // The device box exists when the selector allows outputs or when the type has a single device
    // list.
    if (owner.maxOutputChannels > 0 || !type.hasSeparateInputsAndOutputs())
    {
        if (outputDeviceDropDown == nullptr)
        {
            // The box, its label and the Test button are created once; later calls only refill the
            // items.
            outputDeviceDropDown = std::make_unique<juce::ComboBox>();
            outputDeviceDropDown->onChange = [this] { updateConfig(true, false, false); };
            addAndMakeVisible(*outputDeviceDropDown);

            outputDeviceLabel = std::make_unique<juce::Label>(
                juce::String(), type.hasSeparateInputsAndOutputs() ? TRANS("Output:") : TRANS("Device:"));
            outputDeviceLabel->attachToComponent(outputDeviceDropDown.get(), true);

            // Test is offered only when the selector allows output channels.
            if (owner.maxOutputChannels > 0)
            {
                testButton = std::make_unique<juce::TextButton>(TRANS("Test"), TRANS("Plays a test tone"));
                addAndMakeVisible(*testButton);
                testButton->onClick = [this] { owner.deviceManager.playTestSound(); };
            }
        }

        // Clearing without a notification keeps the refill from calling updateConfig.
        outputDeviceDropDown->clear(juce::dontSendNotification);
        // Item i + 1 is names[i], the numbering that showCorrectDeviceName's index + 1 relies on.
        const auto names = type.getDeviceNames(false);
        for (int i = 0; i < names.size(); ++i)
            outputDeviceDropDown->addItem(names[i], i + 1);
    }
    showCorrectDeviceName();
}

void AudioDeviceSettingsPanel::updateSampleRateComboBox(juce::AudioIODevice& device)
{
    if (sampleRateDropDown == nullptr)
    {
        sampleRateDropDown = std::make_unique<juce::ComboBox>();
        addAndMakeVisible(*sampleRateDropDown);
        sampleRateLabel = std::make_unique<juce::Label>(juce::String(), TRANS("Sample rate:"));
        sampleRateLabel->attachToComponent(sampleRateDropDown.get(), true);
    }
    else
    {
        // onChange is detached before the clear and the refill and reattached at the end, so that
        // rebuilding the box never applies a rate.
        sampleRateDropDown->onChange = nullptr;
        sampleRateDropDown->clear(juce::dontSendNotification);
    }

    // Kept so that updateConfig can turn item id i + 1 back into rates[i].
    rates = device.getAvailableSampleRates();
    for (int i = 0; i < rates.size(); ++i)
        sampleRateDropDown->addItem(sampleRateText(rates[i]), i + 1);
    // The current rate is shown by its text; when no item has that text, the box shows it with
    // selected id 0.
    sampleRateDropDown->setText(sampleRateText(device.getCurrentSampleRate()), juce::dontSendNotification);
    sampleRateDropDown->onChange = [this] { updateConfig(false, true, false); };
}

void AudioDeviceSettingsPanel::updateBufferSizeComboBox(juce::AudioIODevice& device)
{
    if (bufferSizeDropDown == nullptr)
    {
        bufferSizeDropDown = std::make_unique<juce::ComboBox>();
        addAndMakeVisible(*bufferSizeDropDown);
        bufferSizeLabel = std::make_unique<juce::Label>(juce::String(), TRANS("Audio buffer size:"));
        bufferSizeLabel->attachToComponent(bufferSizeDropDown.get(), true);
    }
    else
    {
        bufferSizeDropDown->onChange = nullptr;
        bufferSizeDropDown->clear(juce::dontSendNotification);
    }

    // Each buffer size's label is worked out at the current sample rate.
    const double rate = device.getCurrentSampleRate();
    sizes = device.getAvailableBufferSizes();
    const int current = device.getCurrentBufferSizeSamples();
    for (int i = 0; i < sizes.size(); ++i)
        bufferSizeDropDown->addItem(bufferSizeText(sizes[i], rate), i + 1);
    // Example: sizes {64, 128, 256} with current 128 give index 1, so id 2; a size that is not
    // listed gives -1, so id 0, no selection.
    const int selected = sizes.indexOf(current);
    bufferSizeDropDown->setSelectedId(selected + 1, juce::dontSendNotification);
    bufferSizeDropDown->onChange = [this] { updateConfig(false, false, true); };
}

void AudioDeviceSettingsPanel::updateControlPanelButton()
{
    auto* device = owner.deviceManager.getCurrentAudioDevice();
    // Unlike the Reset button, this button is destroyed and recreated on every call, even for the
    // same device.
    showUIButton.reset();
    if (device != nullptr && device->hasControlPanel())
    {
        showUIButton = std::make_unique<juce::TextButton>(TRANS("Control Panel"),
                                                          TRANS("Opens the device's own control panel"));
        addAndMakeVisible(*showUIButton);
        showUIButton->onClick = [this] { showDeviceUIPanel(); };
    }
    resized();
}

void AudioDeviceSettingsPanel::updateResetButton()
{
    // Reset is shown under the same condition as Control Panel, a device with a control panel. It
    // is created once and kept while that holds.
    if (auto* device = owner.deviceManager.getCurrentAudioDevice();
        device != nullptr && device->hasControlPanel())
    {
        if (resetDeviceButton == nullptr)
        {
            resetDeviceButton = std::make_unique<juce::TextButton>(
                TRANS("Reset Device"), TRANS("Resets the audio interface - sometimes needed after changing a "
                                             "device's properties in its custom control panel"));
            addAndMakeVisible(*resetDeviceButton);
            resetDeviceButton->onClick = [this] { resetDevice(); };
            resized();
        }
        return;
    }
    resetDeviceButton.reset();
}

// While the device's own panel runs, a bare desktop component holds the modal state and is
// destroyed at the end of the inner block. The device is closed and reopened with its last setup
// only when the panel reports a change; the selector's window is then brought back to the front.
void AudioDeviceSettingsPanel::showDeviceUIPanel()
{
    auto* device = owner.deviceManager.getCurrentAudioDevice();
    if (device == nullptr) return;
    bool changed = false;
    {
        // The device's panel runs modally over a blocking window, as JUCE's own
        // selector does.
        juce::Component modalWindow;
        modalWindow.setOpaque(true);
        modalWindow.addToDesktop(0);
        modalWindow.enterModalState();
        changed = device->showControlPanel();
    }
    if (changed)
    {
        owner.deviceManager.closeAudioDevice();
        owner.deviceManager.restartLastAudioDevice();
        getTopLevelComponent()->toFront(true);
    }
}

void AudioDeviceSettingsPanel::resetDevice()
{
    // Close and reopen the last device with the same setup.
    owner.deviceManager.closeAudioDevice();
    owner.deviceManager.restartLastAudioDevice();
}

// Bottom edge of the lowest child, 0 with no children.
int AudioDeviceSettingsPanel::lowestY() const
{
    int y = 0;
    for (auto* c : getChildren())
        y = juce::jmax(y, c->getBottom());
    return y;
}

AudioDeviceSelectorComponent::AudioDeviceSelectorComponent(juce::AudioDeviceManager& manager,
                                                           int minInputChannels, int maxInputChannels,
                                                           int minOutputs, int maxOutputs,
                                                           bool showMidiInputOptions,
                                                           bool showMidiOutputSelector, bool stereoPairs,
                                                           bool hideAdvancedOptionsWithButton)
    : deviceManager(manager), minOutputChannels(minOutputs), maxOutputChannels(maxOutputs),
      showChannelsAsStereoPairs(stereoPairs)
{
    // The output half only (see the header).
    jassert(minInputChannels == 0 && maxInputChannels == 0 && !showMidiInputOptions &&
            !showMidiOutputSelector && !hideAdvancedOptionsWithButton);
    // Release builds ignore the input and MIDI arguments; only debug builds check them.
    juce::ignoreUnused(minInputChannels, maxInputChannels, showMidiInputOptions, showMidiOutputSelector,
                       hideAdvancedOptionsWithButton);
    jassert(minOutputChannels >= 0 && minOutputChannels <= maxOutputChannels);

    // Default error display, a non-blocking warning box; the public member can be replaced.
    showError = [](const juce::String& title, const juce::String& text)
    { juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, title, text); };

    const auto& types = deviceManager.getAvailableDeviceTypes();
    // With one type there is no type box, and updateAllControls uses type 0.
    if (types.size() > 1)
    {
        deviceTypeDropDown = std::make_unique<juce::ComboBox>();
        // Item i + 1 is types[i], the mapping that updateDeviceType and updateAllControls reverse.
        for (int i = 0; i < types.size(); ++i)
            deviceTypeDropDown->addItem(types.getUnchecked(i)->getTypeName(), i + 1);
        addAndMakeVisible(*deviceTypeDropDown);
        deviceTypeDropDown->onChange = [this] { updateDeviceType(); };

        deviceTypeDropDownLabel = std::make_unique<juce::Label>(juce::String(), TRANS("Audio device type:"));
        deviceTypeDropDownLabel->setJustificationType(juce::Justification::centredRight);
        deviceTypeDropDownLabel->attachToComponent(deviceTypeDropDown.get(), true);
    }

    // Listening starts before the first fill, so a change after construction still reaches the
    // selector.
    deviceManager.addChangeListener(this);
    updateAllControls();
}

AudioDeviceSelectorComponent::~AudioDeviceSelectorComponent()
{
    deviceManager.removeChangeListener(this);
}

void AudioDeviceSelectorComponent::resized()
{
    // Content starts 15 pixels down; the panel is then placed at x 0, full width, because it lays
    // out its own label and control columns.
    juce::Rectangle<int> r(proportionOfWidth(0.35f), 15, proportionOfWidth(0.6f), 3000);
    const int space = itemHeight / 4;

    if (deviceTypeDropDown != nullptr)
    {
        deviceTypeDropDown->setBounds(r.removeFromTop(itemHeight));
        r.removeFromTop(space * 3);
    }

    if (audioDeviceSettingsComp != nullptr)
    {
        // The panel's resized sets its own height first, so the getHeight just below reads its
        // content height.
        audioDeviceSettingsComp->resized();
        audioDeviceSettingsComp->setBounds(
            r.removeFromTop(audioDeviceSettingsComp->getHeight()).withX(0).withWidth(getWidth()));
        r.removeFromTop(space);
    }

    // One item height of space is left below the last row before the selector takes its height
    // from the cursor.
    r.removeFromTop(itemHeight);
    setSize(getWidth(), r.getY());
}

void AudioDeviceSelectorComponent::updateDeviceType()
{
    // Id 1 maps to type 0; the owned array gives null for an out-of-range index (id 0 gives -1),
    // and then nothing happens.
    if (auto* type = deviceManager.getAvailableDeviceTypes()[deviceTypeDropDown->getSelectedId() - 1])
    {
        // The old panel goes first; updateAllControls below builds one for the manager's current
        // type.
        audioDeviceSettingsComp.reset();
        deviceManager.setCurrentAudioDeviceType(type->getTypeName(), true);
        updateAllControls(); // the type may not have changed
    }
}

void AudioDeviceSelectorComponent::changeListenerCallback(juce::ChangeBroadcaster*)
{
    updateAllControls();
}

void AudioDeviceSelectorComponent::updateAllControls()
{
    if (deviceTypeDropDown != nullptr)
        deviceTypeDropDown->setText(deviceManager.getCurrentAudioDeviceType(), juce::dontSendNotification);

    // A panel is built only when none exists or the manager's type name differs from the one the
    // panel was built for; otherwise the panel refreshes itself through its own listener.
    if (audioDeviceSettingsComp == nullptr ||
        audioDeviceSettingsCompType != deviceManager.getCurrentAudioDeviceType())
    {
        audioDeviceSettingsCompType = deviceManager.getCurrentAudioDeviceType();
        audioDeviceSettingsComp.reset();
        // The setText above has just selected the manager's type, so the box's id minus 1 indexes
        // it; without a box there is a single type, at index 0.
        const int index = deviceTypeDropDown == nullptr ? 0 : deviceTypeDropDown->getSelectedId() - 1;
        if (auto* type = deviceManager.getAvailableDeviceTypes()[index])
        {
            audioDeviceSettingsComp = std::make_unique<AudioDeviceSettingsPanel>(*this, *type);
            addAndMakeVisible(*audioDeviceSettingsComp);
            // Full width and zero height until the panel's own updateAllControls sizes it.
            audioDeviceSettingsComp->setBounds(0, 0, getWidth(), 0);
            audioDeviceSettingsComp->updateAllControls();
        }
    }
    resized();
}
} // namespace tervik
