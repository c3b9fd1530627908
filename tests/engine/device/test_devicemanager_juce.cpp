// The device manager quiets libjack's scan messages only where the process has
// not loaded libjack itself: a plug-in host with a JACK backend keeps its own
// error and info functions. A process of its own (the quieting runs once).
#include "device/devicemanager_juce.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{
using Callback = void (*)(const char*);
using SetCallback = void (*)(Callback);

void hostError(const char*) {}
void hostInfo(const char*) {}

TEST(DeviceManager, LeavesTheLibjackFunctionsOfAHostAlone)
{
    void* jack = ::dlopen("libjack.so.0", RTLD_LAZY);
    if (jack == nullptr) GTEST_SKIP() << "libjack.so.0 is not installed";
    auto setError = reinterpret_cast<SetCallback>(::dlsym(jack, "jack_set_error_function"));
    auto setInfo = reinterpret_cast<SetCallback>(::dlsym(jack, "jack_set_info_function"));
    auto* error = static_cast<Callback*>(::dlsym(jack, "jack_error_callback"));
    auto* info = static_cast<Callback*>(::dlsym(jack, "jack_info_callback"));
    ASSERT_TRUE(setError && setInfo && error && info) << "libjack without its callback functions";
    setError(hostError);
    setInfo(hostInfo);

    tervik::AudioDeviceManager manager;
    juce::OwnedArray<juce::AudioIODeviceType> types;
    manager.createAudioDeviceTypes(types);

    EXPECT_EQ(*error, &hostError);
    EXPECT_EQ(*info, &hostInfo);
    // libjack stays loaded, as in a host (unloaded, what it allocated when it
    // was loaded would count as leaked).
}
} // namespace
