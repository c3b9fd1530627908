// What the application's tests share: the files of files_fixture.h, a settings
// file that selects the simulated output device, simulated time for the audio callback's
// clock step, a document without a window, reading what the simulated
// output device wrote, and the message-thread watchdog (stall_fixture.h): a
// stall of the message thread over 50 ms fails the test that runs.
#pragma once

#include "app/files_fixture.h"
#include "app/stall_fixture.h"
#include "audio/transport.h"
#include "shell/appcore.h"

#include "graph/graphedits_juce.h"
#include "recording/diskaudio.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace apptest
{
// The device manager's state for the simulated output device at `rate` with
// `block`-frame buffers and two output channels.
inline std::string simulatedOutputState(double rate, int block)
{
    return "<DEVICESETUP deviceType=\"Tervik simulator\" audioOutputDeviceName=\"Tervik simulated output\" "
           "audioInputDeviceName=\"\" audioDeviceRate=\"" +
           std::to_string(static_cast<int>(rate)) + "\" audioDeviceBufferSize=\"" + std::to_string(block) +
           "\" audioDeviceOutChans=\"11\"/>";
}

// A settings file at `file` with the simulated output device and a monitor
// beamformer. Message thread.
inline void writeSettings(const juce::File& file, double rate, int block, const std::string& beamformer,
                          const std::string& orientation = "vertical")
{
    auto props = openSettings(file);
    AppSettings s;
    s.audioDeviceState = simulatedOutputState(rate, block);
    s.beamformer = beamformer;
    s.orientation = orientation;
    s.write(*props);
    ASSERT_TRUE(props->save());
}

// Waits until a device start's graph, built on the graph edits' worker, has
// been swapped in on the message thread `ui` (a tervik::test::MessageThread),
// so that a test in simulated time pumps the devices with the new input in
// place, as the clock of a real run would. The worker works in real time: no
// limit short enough to fail on a busy machine.
template <class Ui> void awaitStart(Ui& ui, AppCore& core)
{
    if (!core.processor.startPending()) return; // (the message thread may be stalled by the test)
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (core.processor.startPending() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ui.drain();
    ASSERT_FALSE(core.processor.startPending()) << "the device start's graph was swapped in";
}

// Simulated time for the audio callback's clock step and the microphone's
// capture stamps: seconds from an epoch an hour into the steady clock.
struct SimulatedTime : AppProcessor::TimeSource
{
    tervik::SteadyTime at(double seconds) const
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    }
    tervik::SteadyTime now() noexcept override { return at(seconds); }
    tervik::SteadyTime epoch = tervik::SteadyTime{} + std::chrono::hours(1);
    // Written by the thread that pumps the devices, read by the recorder's too.
    std::atomic<double> seconds{0};
};

inline sfile_info recordFormat(int channels, float rate)
{
    sfile_info f{};
    f.format = 0;
    f.sampleCode = 3;
    f.channels = channels;
    f.rate = rate;
    return f;
}

// A document without a window: what the transport and the callback use of one.
struct BareDocument : TransportDocument
{
    explicit BareDocument(int channels = 84, float rate = 48000.0f) : file(recordFormat(channels, rate)) {}
    bool barDragging() const noexcept override { return dragging.load(); }
    double barSeconds() override { return seconds; }
    tervik::MetaDiskAudio& recording() override { return file; }
    std::mutex& recordingMutex() override { return mutex; }
    void startRecording(double s) override
    {
        pending = true;
        recordFrom = s;
    }
    void stopRecording() override { ++stops; }
    void startTransportTimer() override { timer = true; }
    void stopTransportTimer() override { timer = false; }
    void clearViewAndMeters() override {}
    void gotFocus() override {}
    void lostFocus() override {}

    tervik::MetaDiskAudio file;
    std::mutex mutex;
    std::atomic<bool> dragging{false};
    double seconds = 0;
    double recordFrom = -1; // seconds of the last Rec
    int stops = 0;          // Stops of takes
    bool pending = false, timer = false;
};

// Amplitude of the sinusoid at hz in channel c over [from, to) seconds, by a
// direct DFT in double with a Hann window.
inline double amplitudeAt(const Sound& s, int c, double hz, double from, double to)
{
    const int a = static_cast<int>(from * s.rate), b = static_cast<int>(to * s.rate);
    const float* x = s.samples.getReadPointer(c);
    std::complex<double> sum = 0;
    double weight = 0;
    for (int i = a; i < b; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i - a + 0.5) / (b - a));
        sum += w * static_cast<double>(x[i]) * std::polar(1.0, -2 * std::numbers::pi * hz * i / s.rate);
        weight += w;
    }
    return 2.0 * std::abs(sum) / weight;
}

inline double dB(double x)
{
    return 20.0 * std::log10(x);
}
// A message thread's CPU clock, found by running on it through `call` (its
// call function); read with cpuSeconds from any thread.
template <class Call> clockid_t cpuClockOf(Call&& call)
{
    clockid_t id{};
    call([&] { pthread_getcpuclockid(pthread_self(), &id); });
    return id;
}

// The CPU time the thread of clock `id` has used so far, seconds: its own,
// which a busy machine does not lengthen.
inline double cpuSeconds(clockid_t id)
{
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// For GraphEdits::setPost: every swap the worker posts runs on the message
// thread (of CPU clock `id`) as before, its CPU time appended to `swaps`
// (seconds) under `mutex`.
inline tervik::GraphEdits::Post timedSwaps(clockid_t id, std::mutex& mutex, std::vector<double>& swaps)
{
    return [id, &mutex, &swaps](std::function<void()> f)
    {
        return juce::MessageManager::callAsync(
            [id, &mutex, &swaps, f = std::move(f)]
            {
                const double c0 = cpuSeconds(id);
                f();
                const std::lock_guard lock(mutex);
                swaps.push_back(cpuSeconds(id) - c0);
            });
    };
}

} // namespace apptest
