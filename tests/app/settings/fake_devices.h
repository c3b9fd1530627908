// Output devices that the tests describe: a device type with named devices, each
// with its rates, buffer sizes, a control panel or not, and an open that fails
// when asked to. No thread runs: a test pumps one block through the callback
// that the device manager started the device with.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tervik::test
{
// Describes one named device. FakeDeviceType copies it into each device it creates, so changing a
// list entry later affects only devices created after the change.
struct FakeDeviceTraits
{
    // The first rate and the first buffer size serve as defaults for open and for
    // getDefaultBufferSize.
    juce::Array<double> rates{44100.0, 48000.0};
    juce::Array<int> sizes{256, 512, 1024};
    bool controlPanel = false;
    juce::String openError; // not empty: open fails with this text
};

class FakeDevice : public juce::AudioIODevice
{
public:
    FakeDevice(const juce::String& name, const juce::String& type, FakeDeviceTraits s)
        : juce::AudioIODevice(name, type), traits(std::move(s))
    {
    }
    // Closing here stops the device, so a started callback gets audioDeviceStopped before the
    // device is destroyed.
    ~FakeDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {"Out 1", "Out 2"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return traits.rates; }
    juce::Array<int> getAvailableBufferSizes() override { return traits.sizes; }
    int getDefaultBufferSize() override { return traits.sizes[0]; }

    juce::String open(const juce::BigInteger&, const juce::BigInteger& outputs, double sampleRate,
                      int bufferSize) override
    {
        // A configured error returns before any state changes, so the device stays closed and
        // isOpen stays false.
        if (traits.openError.isNotEmpty()) return traits.openError;
        // A rate or size of zero or less takes the first listed entry: with the default traits,
        // open at rate 0 and size 0 gives 44100 and 256.
        rate = sampleRate > 0 ? sampleRate : traits.rates[0];
        size = bufferSize > 0 ? bufferSize : traits.sizes[0];
        // The requested output set is kept as given, not checked against the two channel names.
        active = outputs;
        opened = true;
        return {};
    }
    void close() override
    {
        // Stopping comes first so a running callback learns it stopped.
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }
    void start(juce::AudioIODeviceCallback* cb) override
    {
        // Starting with no callback or an unopened device does nothing, so isPlaying stays false.
        if (cb == nullptr || !opened) return;
        cb->audioDeviceAboutToStart(this);
        callback = cb;
    }
    void stop() override
    {
        // The exchange clears the callback first, so repeated stop or close calls
        // audioDeviceStopped only once.
        if (auto* cb = std::exchange(callback, nullptr)) cb->audioDeviceStopped();
    }
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return size; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 24; }
    juce::BigInteger getActiveOutputChannels() const override { return active; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
    bool hasControlPanel() const override { return traits.controlPanel; }
    bool showControlPanel() override { return false; }

    // One block through the running callback: the peak of each output channel.
    std::vector<float> pump()
    {
        // Two zeroed buffers of the current block size: with no running callback the peaks are 0
        // and 0.
        std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<std::size_t>(size)));
        float* channels[2] = {out[0].data(), out[1].data()};
        if (callback != nullptr)
            callback->audioDeviceIOCallbackWithContext(nullptr, 0, channels, 2, size, {});
        std::vector<float> peaks;
        for (const auto& c : out)
        {
            // The peak is the largest absolute sample: samples -0.5 and 0.25 give 0.5.
            float p = 0;
            for (float v : c)
                p = std::max(p, std::abs(v));
            peaks.push_back(p);
        }
        return peaks;
    }

    FakeDeviceTraits traits;
    double rate = 0;
    int size = 0;
    juce::BigInteger active;
    bool opened = false;
    juce::AudioIODeviceCallback* callback = nullptr;
};

class FakeDeviceType : public juce::AudioIODeviceType
{
public:
    FakeDeviceType(const juce::String& name, std::vector<std::pair<juce::String, FakeDeviceTraits>> devices)
        : juce::AudioIODeviceType(name), list(std::move(devices))
    {
    }

    // Scanning only counts calls; the device list is fixed at construction.
    void scanForDevices() override { ++scans; }
    juce::StringArray getDeviceNames(bool wantInputs) const override
    {
        juce::StringArray names;
        // Every device is an output, so asking for input names gives an empty list.
        if (!wantInputs)
            for (const auto& d : list)
                names.add(d.first);
        return names;
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        // An input query, or a device of another type, is not found in this type's list.
        if (device == nullptr || asInput || device->getTypeName() != getTypeName()) return -1;
        // The lookup goes by name, so among duplicate names the first one is found.
        return getDeviceNames(false).indexOf(device->getName());
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    // Only the output name is used; an unknown name returns null, and created counts only devices
    // actually made.
    juce::AudioIODevice* createDevice(const juce::String& output, const juce::String&) override
    {
        for (const auto& d : list)
            if (d.first == output)
            {
                ++created;
                return new FakeDevice(output, getTypeName(), d.second);
            }
        return nullptr;
    }

    std::vector<std::pair<juce::String, FakeDeviceTraits>> list;
    int scans = 0;
    int created = 0;
};

// A device manager offering exactly the given types.
class FakeDeviceManager : public juce::AudioDeviceManager
{
public:
    explicit FakeDeviceManager(std::vector<std::unique_ptr<FakeDeviceType>> t) : pending(std::move(t)) {}

    // The types move into the manager's array and pending is emptied, so a second call adds
    // nothing.
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override
    {
        for (auto& t : pending)
            types.add(t.release());
        pending.clear();
    }

    // Null when no device is current or the current one is not a FakeDevice.
    FakeDevice* device() { return dynamic_cast<FakeDevice*>(getCurrentAudioDevice()); }

private:
    std::vector<std::unique_ptr<FakeDeviceType>> pending;
};
} // namespace tervik::test
