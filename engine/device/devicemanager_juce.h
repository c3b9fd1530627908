// The one place where the project's own audio device types join JUCE's: every
// device manager of the project (microphone discovery, the application's output
// manager, the plug-in's) is a tervik::AudioDeviceManager, which offers the
// platform's types followed by the installed extra types.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace tervik
{
// Makes the simulated microphone's device type; installed by the simulator library.
using AudioDeviceTypeFactory = std::unique_ptr<juce::AudioIODeviceType> (*)();

// Installs (or, with null, removes) the simulated device type's factory. Called
// once at start-up by a program that links the simulator; any thread.
void setSimulatedAudioDeviceTypeFactory(AudioDeviceTypeFactory factory);

// Appends the project's extra device types to `types`: the simulated type when
// the environment variable TERVIK_SIMULATOR is set and not empty and a factory is
// installed; nothing otherwise. Any thread; allocates.
void createExtraAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types);

// juce::AudioDeviceManager with the extra types after the platform's, so that a
// real device stays the default where one exists. Used like its base.
class AudioDeviceManager : public juce::AudioDeviceManager
{
public:
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override;
};
} // namespace tervik
