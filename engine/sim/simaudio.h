// The simulated microphone as audio devices: a JUCE device type that offers the
// microphones of the scene in TERVIK_SIMULATOR as 84-channel inputs at 96 kHz and
// an output device that can write what it plays to a WAVE file. Every device
// manager of the project gets the type once installSimulator() has run (see
// engine/device/devicemanager_juce.h).
#pragma once

#include "sim/simrender.h"
#include "sim/simscene.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tervik::sim
{
// One simulated device: a microphone of the scene (input), the output, or both.
//
// The device runs on its own clock: in real pace a thread of its own delivers a
// block every bufferSize / (rate * (1 + ppm * 1e-6)) seconds of the steady clock,
// each callback up to `jitter` late (uniformly, never accumulating); a thread that
// falls more than 50 ms behind skips ahead and counts an overrun. In manual pace
// no thread runs: pump() delivers blocks on the caller's thread, so a test gets
// the same samples every time.
//
// Input: the scene rendered by SceneRenderer, `channels` channels (84 unless the
// scene says otherwise), only at 96000 Hz and in blocks of 192 frames. Output: up
// to 128 channels at 44.1, 48, 88.2, 96, 176.4 or 192 kHz and any block of 16 to
// 8192 frames, or callbacks of the lengths the scene's outblocks lists, in turn
// (each due when its last frame is); with an output file in the scene, every
// block it receives goes to a 32-bit float WAVE file (written by a background
// thread).
class SimAudioDevice final : public juce::AudioIODevice
{
public:
    static constexpr int kMaxOutputChannels = 128;
    static constexpr double kMicrophoneRate = 96000.0;
    static constexpr int kMicrophoneBlock = 192;

    // inputName or outputName may be empty (not both). `stream` tells the
    // microphones of one scene apart (their noise). A non-empty sceneError makes
    // every open fail with it. Allocates.
    SimAudioDevice(std::shared_ptr<const SimScene> scene, const juce::String& inputName,
                   const juce::String& outputName, std::uint64_t stream, const juce::String& sceneError);
    ~SimAudioDevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;
    // Set-up thread; allocates (buffers, the model's filters, the output file).
    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                      double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;
    // Starts delivering blocks to `callback` (after its audioDeviceAboutToStart).
    void start(juce::AudioIODeviceCallback* callback) override;
    // Returns once no block is being delivered; then audioDeviceStopped.
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override;
    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;
    int getXRunCount() const noexcept override;

    bool hasInput() const noexcept { return input; }
    bool hasOutput() const noexcept { return output; }
    bool isManual() const noexcept { return scene->manual; }
    // Manual pace: delivers up to `blocks` blocks on the calling thread while the
    // device is started; returns how many. Does nothing in real pace. No
    // allocation (the output file's writer thread does the writing).
    int pump(int blocks);
    // Blocks delivered since the device was opened. Any thread.
    std::int64_t blocksDelivered() const noexcept { return delivered.load(); }
    // Output blocks the WAVE writer could not take (its buffer was full).
    std::int64_t framesDropped() const noexcept { return dropped.load(); }

private:
    void run();
    bool deliverBlock();
    // Frames of callback k: the buffer size, or for an output the scene's
    // outblocks in turn.
    int framesOfBlock(std::int64_t k) const noexcept;

    const std::shared_ptr<const SimScene> scene;
    const bool input, output;
    const std::uint64_t stream;
    const juce::String sceneError;

    bool opened = false;
    std::atomic<bool> playing{false};
    double rate = 0;
    int blockSize = 0;
    juce::BigInteger activeInputs, activeOutputs;
    juce::String lastError;

    std::unique_ptr<SceneRenderer> renderer;
    std::vector<float> interleaved; // blockSize x renderer channels, frame-major
    juce::AudioBuffer<float> inputs, outputs;
    std::vector<int> inputIndex; // device channel of each active input, in order
    std::unique_ptr<juce::TimeSliceThread> writerThread;
    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> writer;

    std::mutex callbackMutex; // held while a block is delivered and while the callback changes
    juce::AudioIODeviceCallback* callback = nullptr;

    std::thread pacer;
    std::mutex pacerMutex;
    std::condition_variable pacerWake;
    bool stopRequested = false;

    std::atomic<std::int64_t> delivered{0};
    std::int64_t* countMap = nullptr; // the count file's 8 bytes, mapped; null without one
    std::atomic<int> overruns{0};
    std::atomic<std::int64_t> dropped{0};
};

// The device type "Tervik simulator": input devices "Velmora <serial>" for the
// scene's microphones followed by its extra devices, and one output device,
// "Tervik simulated output". Reads TERVIK_SIMULATOR when made and at every scan;
// a text that does not parse leaves the default scene's names, whose devices then
// fail to open with the parse error.
class SimAudioDeviceType final : public juce::AudioIODeviceType
{
public:
    static constexpr const char* typeName = "Tervik simulator";
    static constexpr const char* outputName = "Tervik simulated output";

    SimAudioDeviceType();

    void scanForDevices() override;
    juce::StringArray getDeviceNames(bool wantInputNames = false) const override;
    int getDefaultDeviceIndex(bool forInput) const override;
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                      const juce::String& inputDeviceName) override;

private:
    std::shared_ptr<const SimScene> scene;
    juce::String sceneError;
    juce::StringArray inputNames;
};

// The scene in TERVIK_SIMULATOR; nothing when it is unset or empty. Throws
// SceneError for a text that does not parse.
std::optional<SimScene> sceneFromEnvironment();

// Makes every device manager of the project offer SimAudioDeviceType whenever
// TERVIK_SIMULATOR is set and not empty. Any thread.
void installSimulatedAudio();

// Everything a program installs at start-up: the simulated audio devices and
// the simulated USB bus, whose microphones then follow the scene (its serial
// numbers, in normal operation or in flash mode, or none). Any thread.
void installSimulator();
} // namespace tervik::sim
