#include "device/devicemanager_juce.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace tervik
{
namespace
{
std::atomic<AudioDeviceTypeFactory> simulatedFactory{nullptr};

void quiet(const char*) {}

// JUCE loads libjack when it scans for JACK devices; without a running JACK
// server every scan makes libjack print five lines of connection errors. JUCE
// itself sends libjack's errors nowhere once it has a client; the same from
// the start. The library stays loaded (JUCE keeps it too). A process that
// loaded libjack before (a plug-in host with a JACK backend) keeps its own
// error and info functions: they are the process's, not ours to replace.
void silenceJack()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       if (void* loaded = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD))
                       {
                           ::dlclose(loaded);
                           return;
                       }
                       void* jack = ::dlopen("libjack.so.0", RTLD_LAZY);
                       if (jack == nullptr) jack = ::dlopen("libjack.so", RTLD_LAZY);
                       if (jack == nullptr) return;
                       using SetFunction = void (*)(void (*)(const char*));
                       for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
                           if (auto set = reinterpret_cast<SetFunction>(::dlsym(jack, name))) set(quiet);
                   });
}
} // namespace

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
    silenceJack();
    juce::AudioDeviceManager::createAudioDeviceTypes(types);
    createExtraAudioDeviceTypes(types);
}
} // namespace tervik
