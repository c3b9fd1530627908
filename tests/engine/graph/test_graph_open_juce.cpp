// A microphone that fails to open: the rebuild yields no input and leaves the
// microphone unopened, so the next rebuild tries again and succeeds. In a
// process of its own: discovery runs once per process.
#include "device/devicemanager_juce.h"
#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace
{
// Each call to open() that sees this above zero fails and lowers it by one, so setting it to 1
// makes the next open fail and the one after succeed.
std::atomic<int> failuresLeft{0}; // opens that fail before one succeeds
// Counts every open() call, failed or not; the test resets it after discovery so only the
// rebuilds' opens are counted.
std::atomic<int> opens{0};

// A microphone that refuses to open while failuresLeft is above 0.
class FlakyMicrophone final : public juce::AudioIODevice
{
public:
    FlakyMicrophone() : juce::AudioIODevice("Velmora 0F", "Flaky") {}
    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override
    {
        juce::StringArray names;
        for (int i = 0; i < 84; ++i)
            names.add("Capsule " + juce::String(i + 1));
        return names;
    }
    juce::Array<double> getAvailableSampleRates() override { return {96000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {192}; }
    int getDefaultBufferSize() override { return 192; }
    // Counts the attempt before checking failuresLeft, so refused opens show up in opens; the
    // non-empty string returned on refusal is the error text the test expects to reach the
    // microphone.
    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger&, double, int) override
    {
        ++opens;
        if (failuresLeft.load() > 0)
        {
            --failuresLeft;
            return "The flaky microphone refused";
        }
        // Only a successful open records the requested inputs as the active channels and marks the
        // device open.
        active = inputs;
        isOpened = true;
        return {};
    }
    void close() override { isOpened = false; }
    bool isOpen() override { return isOpened; }
    // The callback is ignored, so no audio ever reaches the graph; start and stop only flip the
    // flag isPlaying() reports.
    void start(juce::AudioIODeviceCallback*) override { running = true; }
    void stop() override { running = false; }
    bool isPlaying() override { return running; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 192; }
    double getCurrentSampleRate() override { return 96000.0; }
    int getCurrentBitDepth() override { return 24; }
    juce::BigInteger getActiveOutputChannels() const override { return {}; }
    juce::BigInteger getActiveInputChannels() const override { return active; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    juce::BigInteger active;
    bool isOpened = false, running = false;
};

class FlakyType final : public juce::AudioIODeviceType
{
public:
    FlakyType() : juce::AudioIODeviceType("Flaky") {}
    void scanForDevices() override {}
    // Exactly one input name and no output names, so discovery finds a single microphone.
    juce::StringArray getDeviceNames(bool wantInputNames) const override
    {
        return wantInputNames ? juce::StringArray("Velmora 0F") : juce::StringArray();
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice*, bool asInput) const override { return asInput ? 0 : -1; }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String&, const juce::String& input) override
    {
        // Any other input name gets no device.
        return input == "Velmora 0F" ? new FlakyMicrophone() : nullptr;
    }
};

TEST(GraphOpen, FailedOpenGivesNoInputAndTheNextRebuildOpens)
{
    // The variable is set before the factory is installed and before getDeviceList(), so discovery
    // uses this type.
    setenv("TERVIK_SIMULATOR", "1", 1);
    tervik::setSimulatedAudioDeviceTypeFactory([]() -> std::unique_ptr<juce::AudioIODeviceType>
                                               { return std::make_unique<FlakyType>(); });
    const auto list = tervik::getDeviceList();
    ASSERT_EQ(list.size(), 1u);
    const auto mic = list.front();
    // The scan may already have opened the device, so the count starts from zero here.
    opens = 0; // the scan's device manager tried it too

    tervik::InputState s;
    tervik::InputSlot slot;
    s.procInterval = 512.0 / 48000.0;
    s.nIntervalBuffer = 2;
    s.start = true;
    s.makeOutput(0)->setBeamformer("Omnidirectional");

    // With one failure queued, this first rebuild's open is refused and the second one succeeds.
    failuresLeft = 1;
    {
        tervik::InputState::Token token(s.mutex, slot, s);
        // Releasing the token is what rebuilds the graph from the description.
        token.release();
    }
    EXPECT_FALSE(slot.load()) << "no input without a device";
    EXPECT_EQ(opens.load(), 1);
    EXPECT_EQ(mic->openCount.load(), 0) << "the failed open is not counted";
    EXPECT_EQ(mic->startCount.load(), 0);
    // The device's refusal text is kept on the microphone for display.
    EXPECT_EQ(mic->errorText(), "The flaky microphone refused");

    {
        tervik::InputState::Token token(s.mutex, slot, s);
        token.release();
    }
    const auto input = slot.load();
    ASSERT_TRUE(input);
    EXPECT_EQ(opens.load(), 2);
    EXPECT_EQ(mic->openCount.load(), 1);
    // A successful open clears the earlier error text.
    EXPECT_TRUE(mic->errorText().isEmpty());
    EXPECT_EQ(mic->startCount.load(), 1);
    EXPECT_TRUE(mic->device->isPlaying());
    EXPECT_TRUE(dynamic_cast<tervik::DeviceInput&>(*input).holdsStart());

    // Opened once for the life of the process: a new input does not open again.
    {
        tervik::InputState::Token token(s.mutex, slot, s);
        // A new ring size of block spectra needs a new input, which here reuses the already open
        // microphone.
        s.nIntervalBuffer = 3;
        token.release();
    }
    EXPECT_NE(slot.load(), input);
    EXPECT_EQ(opens.load(), 2);
    EXPECT_EQ(mic->startCount.load(), 1);
    // The graph drops its input, giving back its start, before every microphone is closed.
    slot.store(nullptr);
    tervik::closeAllMicrophones();
}
} // namespace
