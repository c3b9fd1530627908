// A JACK scan on a machine so loaded that a new thread runs only seconds after
// it was started. CTest runs this program with every thread start held back
// 3 s (latethreads.c, preloaded); libjack's client then starts its message
// buffer's thread, which must not run on what libjack deleted meanwhile (the
// program died at start).
#include "device/devicemanager_juce.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <thread>

namespace
{
TEST(DeviceManager, JackScanSurvivesAThreadThatStartsLate)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "latethreads") == nullptr)
        GTEST_SKIP() << "runs only with the late thread starts preloaded (as CTest runs it)";

    tervik::AudioDeviceManager manager;
    juce::OwnedArray<juce::AudioIODeviceType> types;
    manager.createAudioDeviceTypes(types);
    // After the device manager: libjack loaded earlier would be a host's, left as it is.
    if (::dlopen("libjack.so.0", RTLD_LAZY) == nullptr) GTEST_SKIP() << "libjack.so.0 is not installed";
    juce::AudioIODeviceType* jack = nullptr;
    for (auto* type : types)
        if (type->getTypeName() == "JACK") jack = type;
    ASSERT_NE(jack, nullptr) << "no JACK device type";
    // Opens a client (with a server) or tries to (without one): either starts
    // the message buffer's thread. libjack waits for it only about a second;
    // the scan must wait until it runs (a busy machine only makes it longer).
    const auto before = std::chrono::steady_clock::now();
    jack->scanForDevices();
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3000))
        << "libjack went on without the thread it started";
    // Past the held-back start: a thread left behind would run now, on what
    // libjack deleted, and end this program.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
}
} // namespace
