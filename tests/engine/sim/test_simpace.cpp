// The simulated devices at real pace keep their own clocks. Timing-sensitive:
// these tests run alone and not under the sanitizers.
#include "sim/simaudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using tervik::sim::SimAudioDevice;
using tervik::sim::SimAudioDeviceType;

namespace
{
// Notes the steady-clock time of every callback (preallocated: the device thread
// must not wait on the allocator).
struct Stamps : juce::AudioIODeviceCallback
{
    std::vector<double> seconds = std::vector<double>(100000);
    std::atomic<int> count{0};
    int frames = 0;
    const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();

    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override
    {
        const int i = count.load();
        if (i < static_cast<int>(seconds.size()))
        {
            seconds[static_cast<std::size_t>(i)] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
            frames = numSamples;
            count.store(i + 1);
        }
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    // Frames per second of the steady clock. A callback comes at its scheduled
    // time plus jitter plus the machine's wake-up latency, never early; so the
    // earliest callback of each eighth of the run (relative to the nominal
    // period) lies on the schedule, and a line through those eight gives the
    // device's period, untouched by late wake-ups.
    double rate(double nominalRate) const
    {
        const int n = count.load(), segments = 8;
        const double period = frames / nominalRate;
        double sk = 0, sr = 0, skk = 0, skr = 0;
        for (int s = 0; s < segments; ++s)
        {
            int best = s * n / segments;
            for (int k = best; k < (s + 1) * n / segments; ++k)
                if (seconds[static_cast<std::size_t>(k)] - k * period <
                    seconds[static_cast<std::size_t>(best)] - best * period)
                    best = k;
            const double k = best, r = seconds[static_cast<std::size_t>(best)] - best * period;
            sk += k;
            sr += r;
            skk += k * k;
            skr += k * r;
        }
        const double slope = (segments * skr - sk * sr) / (segments * skk - sk * sk);
        return frames / (period + slope);
    }

    // How far the last callback came after the schedule that the earliest
    // callbacks of the run trace (seconds): a device thread the machine held
    // back at the end of the run is still catching up when it is stopped.
    double lastLateness(double nominalRate) const
    {
        const int n = count.load();
        if (n < 2) return 0.0;
        const double period = frames / rate(nominalRate);
        double onSchedule = seconds[0];
        for (int k = 1; k < n; ++k)
            onSchedule = std::min(onSchedule, seconds[static_cast<std::size_t>(k)] - k * period);
        return seconds[static_cast<std::size_t>(n - 1)] - (onSchedule + (n - 1) * period);
    }
};

struct Measured
{
    double rate;
    int callbacks;
    int overruns;
    double lateness; // seconds the last callback came after its schedule
    double seconds;  // from start() to stop() as measured: a busy machine wakes the test late
};

// Late by more than this at the end, the device was still catching up when it
// stopped: its callback count says how busy the machine was, not the device.
constexpr double kLateSeconds = 0.02;

Measured runOnce(const char* scene, bool microphone, double nominal, double seconds)
{
    setenv("TERVIK_SIMULATOR", scene, 1);
    SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> dev(microphone
                                                 ? type.createDevice({}, "Velmora 00A1B2")
                                                 : type.createDevice(SimAudioDeviceType::outputName, {}));
    unsetenv("TERVIK_SIMULATOR");
    juce::BigInteger channels;
    channels.setRange(0, microphone ? 84 : 2, true);
    EXPECT_EQ(microphone ? dev->open(channels, {}, nominal, 192) : dev->open({}, channels, nominal, 256), "");
    Stamps stamps;
    const auto started = std::chrono::steady_clock::now();
    dev->start(&stamps);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    dev->stop();
    return {stamps.rate(nominal), stamps.count.load(), dev->getXRunCount(), stamps.lastLateness(nominal), ran};
}

// A run in which the machine stalled the device thread for over 50 ms (an
// overrun: the device skipped ahead) says nothing about the clock, nor does one
// that ends with the thread still catching up; it is repeated, and a case
// disturbed three times is skipped with what was measured.
bool disturbed(const Measured& m)
{
    return m.overruns > 0 || m.lateness > kLateSeconds;
}
std::string disturbance(const Measured& m)
{
    return std::to_string(m.overruns) + " overruns, the last callback " +
           std::to_string(static_cast<int>(m.lateness * 1000.0)) + " ms late";
}
Measured run(const char* scene, bool microphone, double nominal, double seconds)
{
    Measured m{};
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        m = runOnce(scene, microphone, nominal, seconds);
        if (!disturbed(m)) break;
    }
    return m;
}
// How far a measured rate may stray from the configured one. A loaded machine
// (CI with two cores) delays wake-ups by tens of microseconds, enough to move a
// two-second fit by some 40 ppm; 100 ppm still tells every configured offset
// below (150 to 300 ppm) from none.
constexpr double kTolerancePpm = 100.0;
} // namespace

TEST(SimulatedClock, MicrophoneDeliversItsRateWithinItsPpm)
{
    struct Case
    {
        const char* scene;
        double ppm;
    };
    const Case cases[] = {
        {"ppm=300;jitter=0.2ms;tone=off", 300},
        {"ppm=-200;tone=off", -200},
        {"ppm=0;jitter=0.5ms", 0},
        {"ppm=-180;jitter=1ms", -180},
    };
    std::string stalled; // the cases the machine would not let run
    for (const Case& c : cases)
    {
        const Measured m = run(c.scene, true, 96000, 2.5);
        if (disturbed(m))
        {
            stalled += std::string(" ") + c.scene + " (" + disturbance(m) + ")";
            continue;
        }
        const double expected = 96000 * (1 + c.ppm * 1e-6);
        std::printf("%-32s %.3f frames/s, %+.1f ppm from the configured rate\n", c.scene, m.rate,
                    (m.rate / expected - 1) * 1e6);
        EXPECT_NEAR((m.rate / expected - 1) * 1e6, 0.0, kTolerancePpm)
            << c.scene << ": " << m.rate << " frames/s";
        EXPECT_NEAR(m.callbacks, m.seconds * expected / 192, m.seconds * expected / 192 * 0.05)
            << c.scene << ": " << m.seconds << " s from start to stop";
    }
    if (!stalled.empty())
        GTEST_SKIP() << "the machine held the device thread back in each of three runs of:" << stalled;
}

TEST(SimulatedClock, OutputKeepsItsOwnClock)
{
    const Measured m = run("outppm=-150;outjitter=0.1ms", false, 48000, 2.0);
    if (disturbed(m))
        GTEST_SKIP() << "the machine held the device thread back in each of three runs (the last: "
                     << disturbance(m) << ")";
    const double expected = 48000 * (1 - 150e-6);
    std::printf("output outppm=-150: %.3f frames/s, %+.1f ppm from the configured rate\n", m.rate,
                (m.rate / expected - 1) * 1e6);
    EXPECT_NEAR((m.rate / expected - 1) * 1e6, 0.0, kTolerancePpm) << m.rate << " frames/s";
}
