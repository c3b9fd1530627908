#include "device/devicemanager_juce.h"

#include <atomic>
#include <cstdlib>

namespace tervik
{
namespace
{
std::atomic<AudioDeviceTypeFactory> simulatedFactory{nullptr};
}

void setSimulatedAudioDeviceTypeFactory(AudioDeviceTypeFactory factory)
{
    simulatedFactory.store(factory);
}

void createExtraAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    const char* simulator = std::getenv("TERVIK_SIMULATOR");
    if (simulator == nullptr || *simulator == '\0') return;
    if (const AudioDeviceTypeFactory factory = simulatedFactory.load())
        if (auto type = factory()) types.add(type.release());
}

void AudioDeviceManager::createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    juce::AudioDeviceManager::createAudioDeviceTypes(types);
    createExtraAudioDeviceTypes(types);
}
} // namespace tervik
