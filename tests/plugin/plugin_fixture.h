// The plug-in's processor in process, as a host drives it, on the simulated
// microphone pumped by hand in simulated time: the microphone's blocks due
// before each host block are delivered first, each stamped at its time, and the
// processor's clock step reads the host block's time.
#pragma once

#include "PluginProcessor.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/output.h"
#include "message_thread.h"
#include "sim/simaudio.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace plugintest
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kMicPeriod = 192 / 96000.0;
// A steady 1 kHz source at the front; no interfering tone. A test program may
// define TERVIK_PLUGIN_TEST_SCENE before including this header for a scene of
// its own (the simulator reads it once per process).
#ifndef TERVIK_PLUGIN_TEST_SCENE
#define TERVIK_PLUGIN_TEST_SCENE "mic=00A1B2;pace=manual;temp=20;tone=off;src=sine:1k@az0,-20dBFS"
#endif
constexpr const char* kScene = TERVIK_PLUGIN_TEST_SCENE;

// The test program's JUCE message thread (the host's: processors and editors
// are made and destroyed there) and the simulated microphone of kScene, which
// the processors install; the microphones are closed when the program's tests
// are done, while JUCE still runs.
class PluginEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        setenv("TERVIK_SIMULATOR", kScene, 1);
        thread = std::make_unique<tervik::test::MessageThread>();
    }
    void TearDown() override
    {
        tervik::releaseRetired();
        tervik::closeAllMicrophones();
        thread.reset();
    }
    static inline std::unique_ptr<tervik::test::MessageThread> thread;
};
inline testing::Environment* const pluginEnvironment =
    testing::AddGlobalTestEnvironment(new PluginEnvironment);

// Runs `f` on the message thread and waits for it.
template <class F> auto onMessageThread(F&& f)
{
    return PluginEnvironment::thread->call(std::forward<F>(f));
}

// One processor, prepared and driven block by block.
struct Session
{
    std::unique_ptr<VelmoraAudioProcessor> p =
        onMessageThread([] { return std::make_unique<VelmoraAudioProcessor>(); });
    // Every session runs in its own hour of simulated time: the shared
    // microphone's stamps only move forward.
    tervik::SteadyTime epoch = nextEpoch();
    double tMic = 0, tOut = 0;
    unsigned late = 1;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;

    Session()
    {
        p->clockSource = [this] { return at(tOut); };
    }
    ~Session()
    {
        if (!p) return;
        p->releaseResources();
        onMessageThread([this] { p.reset(); });
        tervik::releaseRetired();
    }

    static tervik::SteadyTime nextEpoch()
    {
        static int hours = 0;
        return tervik::SteadyTime{} + std::chrono::hours(++hours);
    }
    tervik::SteadyTime at(double t) const
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(t));
    }

    // Sets the main output (and disables the input) before preparing.
    bool setOutput(const juce::AudioChannelSet& out, const juce::AudioChannelSet& in = {})
    {
        auto layout = p->getBusesLayout();
        layout.outputBuses.getReference(0) = out;
        layout.inputBuses.getReference(0) = in;
        return p->setBusesLayout(layout);
    }

    void prepare(double rate = kRate, int block = kBlock)
    {
        p->setRateAndBufferSizeDetails(rate, block);
        p->prepareToPlay(rate, block);
    }

    std::shared_ptr<tervik::DeviceInput> live() const
    {
        return std::dynamic_pointer_cast<tervik::DeviceInput>(p->currentInput.load());
    }
    tervik::sim::SimAudioDevice* device() const
    {
        const auto in = live();
        return in ? dynamic_cast<tervik::sim::SimAudioDevice*>(in->soundDev->device.get()) : nullptr;
    }

    // The microphone's blocks due up to time t, each stamped at its time (up to
    // 0.2 ms late, a fixed pseudo-random sequence: the estimator needs spread).
    void captureUntil(double t)
    {
        const auto in = live();
        auto* mic = device();
        while (tMic + kMicPeriod <= t)
        {
            tMic += kMicPeriod;
            if (mic == nullptr) continue;
            ASSERT_EQ(mic->pump(1), 1);
            late = (late * 1103515245u + 12345u) & 0x7fffffffu;
            std::lock_guard lock(in->soundDev->callbackMutex);
            in->soundDev->lastCallback = at(tMic + 0.2e-3 * double(late % 1000) / 1000.0);
        }
    }

    // One host block of n frames at the prepared rate, the microphone's blocks due
    // before it delivered first (none while `unplugged`). The input channels hold
    // 0.5, which the plug-in must never pass on.
    juce::AudioBuffer<float>& block(int n = kBlock, bool unplugged = false)
    {
        tOut += n / p->getSampleRate();
        if (unplugged)
            tMic = tOut;
        else
            captureUntil(tOut);
        const int channels = std::max(p->getTotalNumInputChannels(), p->getTotalNumOutputChannels());
        buffer.setSize(channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.5f, n);
        p->processBlock(buffer, midi);
        return buffer;
    }

    // Runs blocks until one is not silent; its index, or -1 after `limit` blocks.
    int untilSound(int limit = 50, int n = kBlock)
    {
        for (int b = 0; b < limit; ++b)
            if (!silent(block(n))) return b;
        return -1;
    }

    static bool silent(const juce::AudioBuffer<float>& b)
    {
        for (int c = 0; c < b.getNumChannels(); ++c)
            for (int j = 0; j < b.getNumSamples(); ++j)
                if (b.getSample(c, j) != 0.0f) return false;
        return true;
    }
    static bool finite(const juce::AudioBuffer<float>& b)
    {
        for (int c = 0; c < b.getNumChannels(); ++c)
            for (int j = 0; j < b.getNumSamples(); ++j)
                if (!std::isfinite(b.getSample(c, j))) return false;
        return true;
    }
    static double rms(const juce::AudioBuffer<float>& b, int c)
    {
        double sum = 0;
        for (int j = 0; j < b.getNumSamples(); ++j)
            sum += double(b.getSample(c, j)) * b.getSample(c, j);
        return std::sqrt(sum / std::max(1, b.getNumSamples()));
    }

    // Applies a state text as a host restoring a project does.
    void restore(const std::string& text)
    {
        p->setStateInformation(text.data(), static_cast<int>(text.size()));
    }
    std::string saved() const
    {
        juce::MemoryBlock block;
        p->getStateInformation(block);
        return block.toString().toStdString();
    }
};
} // namespace plugintest
