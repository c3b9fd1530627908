// The output device selector of the Settings window: the device type (only
// when the manager offers more than one), the output device with a Test button,
// the sample rate and the buffer size, and, for a device that has one, its
// control panel with a Reset button. An adaptation of JUCE's own selector with
// its texts and proportions, for a manager that only ever opens outputs: it has
// no input device, level meter, channel lists or MIDI, and its device box has
// no entry for choosing no device.
//
// Every choice goes straight to the device manager (setAudioDeviceSetup); a
// manager that reports an error shows "Error when trying to open audio device!"
// with the manager's text through `showError`. Any change message of the
// manager refreshes every control; a change of device type rebuilds the panel.
//
// Item ids: the type and device boxes number their items from 1; the rate and
// size boxes too (a device may list a value twice, and item ids must be
// distinct and not 0), the value being looked up by the item's index.
//
// Threads: message thread only. Construction and every refresh allocate and
// may scan the device type for devices.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace tervik
{
class AudioDeviceSelectorComponent;

class AudioDeviceSettingsPanel : public juce::Component, private juce::ChangeListener
{
public:
    AudioDeviceSettingsPanel(AudioDeviceSelectorComponent& owner, juce::AudioIODeviceType& type);
    ~AudioDeviceSettingsPanel() override;

    void resized() override;
    // Fills every control from the manager's current state.
    void updateAllControls();

    juce::ComboBox* outputBox() const { return outputDeviceDropDown.get(); }
    juce::ComboBox* sampleRateBox() const { return sampleRateDropDown.get(); }
    juce::ComboBox* bufferSizeBox() const { return bufferSizeDropDown.get(); }
    juce::TextButton* testButtonOrNull() const { return testButton.get(); }
    juce::TextButton* controlPanelButton() const { return showUIButton.get(); }
    juce::TextButton* resetButton() const { return resetDeviceButton.get(); }
    juce::Label* outputLabel() const { return outputDeviceLabel.get(); }

private:
    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    // Applies the boxes' choice; shows the manager's error.
    void updateConfig(bool outputDevice, bool sampleRate, bool bufferSize);
    void updateOutputsComboBox();
    void updateSampleRateComboBox(juce::AudioIODevice& device);
    void updateBufferSizeComboBox(juce::AudioIODevice& device);
    void updateControlPanelButton();
    void updateResetButton();
    void showCorrectDeviceName();
    void showDeviceUIPanel();
    void resetDevice();
    int lowestY() const;

    AudioDeviceSelectorComponent& owner;
    juce::AudioIODeviceType& type;
    juce::Array<double> rates; // the rate box's values, item i + 1
    juce::Array<int> sizes;    // the size box's values, item i + 1

    std::unique_ptr<juce::ComboBox> outputDeviceDropDown, sampleRateDropDown, bufferSizeDropDown;
    std::unique_ptr<juce::Label> outputDeviceLabel, sampleRateLabel, bufferSizeLabel;
    std::unique_ptr<juce::TextButton> testButton, showUIButton, resetDeviceButton;
};

class AudioDeviceSelectorComponent : public juce::Component, private juce::ChangeListener
{
public:
    // The arguments of JUCE's selector, in its order. This adaptation builds the
    // output half: the input limits must be 0, MIDI off and the advanced options
    // shown (the configuration of the Settings window).
    AudioDeviceSelectorComponent(juce::AudioDeviceManager& manager, int minInputChannels,
                                 int maxInputChannels, int minOutputChannels, int maxOutputChannels,
                                 bool showMidiInputOptions, bool showMidiOutputSelector,
                                 bool showChannelsAsStereoPairs, bool hideAdvancedOptionsWithButton);
    ~AudioDeviceSelectorComponent() override;

    void resized() override;
    int getItemHeight() const noexcept { return itemHeight; }

    // Shows a device error: title, then the manager's text. Default: JUCE's
    // asynchronous warning box. Tests replace it.
    std::function<void(const juce::String& title, const juce::String& text)> showError;

    juce::AudioDeviceManager& deviceManager;
    const int minOutputChannels, maxOutputChannels;
    const bool showChannelsAsStereoPairs;

    juce::ComboBox* typeBox() const { return deviceTypeDropDown.get(); }
    AudioDeviceSettingsPanel* panel() const { return audioDeviceSettingsComp.get(); }

private:
    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    void updateAllControls();
    void updateDeviceType();

    std::unique_ptr<juce::ComboBox> deviceTypeDropDown;
    std::unique_ptr<juce::Label> deviceTypeDropDownLabel;
    std::unique_ptr<AudioDeviceSettingsPanel> audioDeviceSettingsComp;
    juce::String audioDeviceSettingsCompType;
    int itemHeight = 24;
};
} // namespace tervik
