// The simulated microphone and output as JUCE devices, and the capture object
// on top of them.
#include "sim/simaudio.h"

#include "core/errorcodes.h"
#include "device/devicemanager_juce.h"
#include "device/sounddev_juce.h"

#include "engine/allocationguard.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using tervik::SoundDev;
using tervik::sim::SimAudioDevice;
using tervik::sim::SimAudioDeviceType;

namespace
{
// Sets TERVIK_SIMULATOR for the life of the object.
class Scene
{
public:
    explicit Scene(const char* text) { setenv("TERVIK_SIMULATOR", text, 1); }
    ~Scene() { unsetenv("TERVIK_SIMULATOR"); }
};

// A capture object on the simulated microphone `name` of the current scene.
std::shared_ptr<SoundDev> microphone(const char* name = "Velmora 00A1B2")
{
    SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> device(type.createDevice({}, name));
    EXPECT_NE(device, nullptr) << name;
    return std::make_shared<SoundDev>(std::move(device), "00A1B2");
}

SimAudioDevice& sim(SoundDev& dev)
{
    return dynamic_cast<SimAudioDevice&>(*dev.device);
}

std::vector<float> ringRows(SoundDev& dev, std::int64_t first, int n)
{
    std::vector<float> out(static_cast<std::size_t>(n) * SoundDev::kChannels);
    tervik::CyclicalBufferReader<float> reader(&dev.ring, first);
    reader.extractZero(n, out.data());
    return out;
}
} // namespace

TEST(SimulatedDeviceType, ListsTheSceneAndCreatesOnlyWhatItLists)
{
    {
        Scene scene("mic=2F,1A;device=Line In");
        SimAudioDeviceType type;
        EXPECT_EQ(type.getDeviceNames(true), juce::StringArray({"Velmora 2F", "Velmora 1A", "Line In"}));
        EXPECT_EQ(type.getDeviceNames(false), juce::StringArray(SimAudioDeviceType::outputName));
        EXPECT_TRUE(type.hasSeparateInputsAndOutputs());
        EXPECT_EQ(type.createDevice({}, "Velmora 3C"), nullptr);
        EXPECT_EQ(type.createDevice("Speakers", {}), nullptr);
        std::unique_ptr<juce::AudioIODevice> mic(type.createDevice({}, "Velmora 1A"));
        ASSERT_NE(mic, nullptr);
        EXPECT_EQ(mic->getName(), "Velmora 1A");
        EXPECT_EQ(type.getIndexOfDevice(mic.get(), true), 1);
        EXPECT_EQ(mic->getInputChannelNames().size(), 84);
        EXPECT_TRUE(mic->getOutputChannelNames().isEmpty());
        EXPECT_EQ(mic->getAvailableSampleRates(), juce::Array<double>({96000.0}));
        EXPECT_EQ(mic->getDefaultBufferSize(), 192);
    }
    {
        // In flash mode the microphone has no audio interface.
        Scene scene("usb=flash;device=Line In");
        SimAudioDeviceType type;
        EXPECT_EQ(type.getDeviceNames(true), juce::StringArray({"Line In"}));
    }
}

TEST(SimulatedDeviceType, EveryProjectDeviceManagerOffersItWhileTheSimulatorIsOn)
{
    const auto typeNames = []
    {
        tervik::AudioDeviceManager manager;
        juce::StringArray names;
        for (auto* type : manager.getAvailableDeviceTypes())
            names.add(type->getTypeName());
        return names;
    };
    tervik::sim::installSimulatedAudio();
    {
        Scene scene("mic=00A1B2");
        EXPECT_TRUE(typeNames().contains(SimAudioDeviceType::typeName));
    }
    EXPECT_FALSE(typeNames().contains(SimAudioDeviceType::typeName)); // unset
    {
        Scene scene("");
        EXPECT_FALSE(typeNames().contains(SimAudioDeviceType::typeName)); // empty
    }
    {
        Scene scene("on");
        tervik::setSimulatedAudioDeviceTypeFactory(nullptr);
        EXPECT_FALSE(typeNames().contains(SimAudioDeviceType::typeName)); // not installed
        tervik::sim::installSimulatedAudio();
        // The type comes after the platform's, so a real device stays the default.
        const auto names = typeNames();
        EXPECT_EQ(names[names.size() - 1], SimAudioDeviceType::typeName);
    }
}

TEST(SimulatedMicrophone, OpensOnlyAtItsOwnRateAndBlock)
{
    Scene scene("pace=manual");
    SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> mic(type.createDevice({}, "Velmora 00A1B2"));
    juce::BigInteger all;
    all.setRange(0, 84, true);
    EXPECT_EQ(mic->open(all, {}, 48000, 192), "The device does not support 48000 Hz");
    EXPECT_FALSE(mic->isOpen());
    EXPECT_EQ(mic->open(all, {}, 96000, 512), "");
    EXPECT_EQ(mic->getCurrentBufferSizeSamples(), 192);
    EXPECT_EQ(mic->getCurrentSampleRate(), 96000.0);
    EXPECT_EQ(mic->getCurrentBitDepth(), 24);
    EXPECT_EQ(mic->getActiveInputChannels().countNumberOfSetBits(), 84);
    juce::BigInteger many;
    many.setRange(0, 120, true);
    EXPECT_EQ(mic->open(many, {}, 96000, 192), "");
    EXPECT_EQ(mic->getActiveInputChannels().countNumberOfSetBits(), 84); // it has no more
}

// A device with other than 84 active inputs is refused at open: its frames would
// not fit the ring's rows of 84.
TEST(SimulatedMicrophone, CaptureRefusesAnythingButEightyFourInputs)
{
    struct Case
    {
        const char* scene;
        bool opens;
        const char* error;
    };
    const Case cases[] = {
        {"pace=manual;channels=64", false, "The device delivers 64 input channels, not 84"},
        {"pace=manual;channels=1", false, "The device delivers 1 input channels, not 84"},
        {"pace=manual;channels=100", true, ""}, // 84 of its 100 are opened
        {"pace=manual", true, ""},
        {"pace=manual;fail=input", false, "Simulated failure: the device cannot be opened"},
        {"pace=manual;fail=output", true, ""},
        {"pace=manual;src=wav:/no/such.wav", false,
         "TERVIK_SIMULATOR: cannot read the WAVE file \"/no/such.wav\""},
    };
    for (const Case& c : cases)
    {
        Scene scene(c.scene);
        auto dev = microphone();
        for (int attempt = 0; attempt < 2; ++attempt) // a failed open can be tried again
        {
            try
            {
                dev->open(4096);
                EXPECT_TRUE(c.opens) << c.scene;
            }
            catch (const std::error_code& e)
            {
                EXPECT_FALSE(c.opens) << c.scene;
                EXPECT_EQ(e.value(), 1);
            }
            EXPECT_EQ(dev->errorText(), c.error) << c.scene;
            EXPECT_EQ(dev->openCount.load(), c.opens ? attempt + 1 : 0) << c.scene;
            EXPECT_EQ(dev->device->isOpen(), c.opens) << c.scene;
        }
    }
    // A scene that does not parse fails every open with its message.
    Scene scene("ppm=fast");
    auto dev = microphone();
    EXPECT_THROW(dev->open(4096), std::error_code);
    EXPECT_TRUE(dev->errorText().startsWith("TERVIK_SIMULATOR: \"ppm=fast\"")) << dev->errorText();
}

// Manual pace: the test pumps blocks, and the same scene gives the same frames.
TEST(SimulatedMicrophone, ManualPaceIsDeterministic)
{
    Scene scene("pace=manual;temp=23.5;src=sine:1000@az30,-20dBFS;src=noise@el60,-40dBFS;noise=-90dBFS");
    const auto run = [](std::vector<float>& rows, SoundDev& dev)
    {
        dev.open(8192);
        EXPECT_EQ(sim(dev).pump(5), 0); // not started: nothing flows
        dev.addStart();
        EXPECT_EQ(sim(dev).pump(20), 20);
        rows = ringRows(dev, 0, 20 * 192);
        EXPECT_EQ(dev.capturedFrames(), 20 * 192);
        EXPECT_TRUE(dev.releaseStart());
        EXPECT_FALSE(dev.device->isPlaying());
        EXPECT_EQ(sim(dev).pump(5), 0);
    };
    auto a = microphone();
    auto b = microphone();
    std::vector<float> rowsA, rowsB;
    run(rowsA, *a);
    run(rowsB, *b);
    EXPECT_EQ(rowsA, rowsB);
    EXPECT_EQ(a->temperature.load(), 23.5f);
    EXPECT_EQ(a->product.load(), 2);
    EXPECT_EQ(a->acc[1].load(), 1.0f);
    // The samples are the scene's raw samples, stripped and scaled by sqrt(4000):
    // a -20 dBFS source reaches about 0.1 * 63.2 in the capsules after the model's latency.
    float peak = 0;
    for (std::size_t i = 1000 * 84; i < rowsA.size(); ++i)
        peak = std::max(peak, std::abs(rowsA[i]));
    EXPECT_GT(peak, 0.08f * 63.2f);
    EXPECT_LT(peak, 0.2f * 63.2f);
}

// A block of the simulated microphone (the scene rendered through the model,
// noise, tone, metadata) and of the output: no allocation.
TEST(SimulatedMicrophone, DeliveringBlocksDoesNotAllocate)
{
    Scene scene(
        "pace=manual;src=sine:440@az20,-20dBFS;src=noise@el-30,-40dBFS;diffuse=-60dBFS;noise=-90dBFS");
    auto dev = microphone();
    dev->open(8192);
    dev->addStart();
    SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> out(type.createDevice(SimAudioDeviceType::outputName, {}));
    juce::BigInteger two;
    two.setRange(0, 2, true);
    ASSERT_EQ(out->open({}, two, 48000, 256), "");
    struct Silence : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                              const juce::AudioIODeviceCallbackContext&) override
        {
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } silence;
    out->start(&silence);
    auto& output = dynamic_cast<SimAudioDevice&>(*out);
    sim(*dev).pump(2);
    output.pump(2);
    {
        tervik::test::CountAllocations counter;
        EXPECT_EQ(sim(*dev).pump(20), 20);
        EXPECT_EQ(output.pump(20), 20);
        EXPECT_EQ(counter.count(), 0);
    }
    out->close();
    dev->shutdown();
}

// With a count file the microphone keeps the frames it has delivered there for
// another process to read, block by block.
TEST(SimulatedMicrophone, CountFileFollowsEveryBlock)
{
    char path[] = "/tmp/tervik-count-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string text = std::string("pace=manual;count=") + path;
    Scene scene(text.c_str());
    const auto count = [&]
    {
        std::int64_t n = -1;
        if (FILE* f = std::fopen(path, "rb"))
        {
            if (std::fread(&n, sizeof n, 1, f) != 1) n = -2;
            std::fclose(f);
        }
        return n;
    };
    auto dev = microphone();
    dev->open(8192);
    EXPECT_EQ(count(), 0);
    dev->addStart();
    for (int blocks = 1; blocks <= 3; ++blocks)
    {
        EXPECT_EQ(sim(*dev).pump(1), 1);
        EXPECT_EQ(count(), blocks * 192);
    }
    dev->shutdown();
    EXPECT_EQ(count(), 3 * 192) << "the last count stays";
    std::remove(path);
}

TEST(SimulatedMicrophone, PumpDoesNothingInRealPace)
{
    Scene scene("tone=off");
    auto dev = microphone();
    dev->open(4096);
    EXPECT_EQ(sim(*dev).pump(3), 0);
}

TEST(SimulatedOutput, WritesWhatItReceivesToAWaveFile)
{
    const juce::File file = juce::File::createTempFile(".wav");
    const std::string text = "pace=manual;out=" + file.getFullPathName().toStdString();
    Scene scene(text.c_str());
    SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> out(type.createDevice(SimAudioDeviceType::outputName, {}));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getOutputChannelNames().size(), 128);
    EXPECT_TRUE(out->getInputChannelNames().isEmpty());
    juce::BigInteger three;
    three.setRange(0, 3, true);
    EXPECT_EQ(out->open({}, three, 22050, 256), "The device does not support 22050 Hz");
    ASSERT_EQ(out->open({}, three, 44100, 256), "");
    EXPECT_EQ(out->getCurrentBitDepth(), 32);

    // Each sample tells its block, frame and channel.
    struct Ramp : juce::AudioIODeviceCallback
    {
        int blocks = 0, started = 0, stopped = 0;
        void audioDeviceIOCallbackWithContext(const float* const*, int numInputs, float* const* outputs,
                                              int numOutputs, int numSamples,
                                              const juce::AudioIODeviceCallbackContext&) override
        {
            EXPECT_EQ(numInputs, 0);
            ASSERT_EQ(numOutputs, 3);
            for (int c = 0; c < numOutputs; ++c)
                for (int f = 0; f < numSamples; ++f)
                    outputs[c][f] = static_cast<float>((blocks * 256 + f) * 4 + c) * 1e-6f;
            ++blocks;
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override { ++started; }
        void audioDeviceStopped() override { ++stopped; }
    } ramp;
    out->start(&ramp);
    auto& device = dynamic_cast<SimAudioDevice&>(*out);
    EXPECT_EQ(device.pump(10), 10);
    out->stop();
    out->close();
    EXPECT_EQ(ramp.started, 1);
    EXPECT_EQ(ramp.stopped, 1);
    EXPECT_EQ(device.framesDropped(), 0);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(file.createInputStream().release(), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->numChannels, 3u);
    EXPECT_EQ(reader->sampleRate, 44100.0);
    EXPECT_TRUE(reader->usesFloatingPointData);
    ASSERT_EQ(reader->lengthInSamples, 2560);
    juce::AudioBuffer<float> back(3, 2560);
    reader->read(&back, 0, 2560, 0, true, true);
    for (int c = 0; c < 3; ++c)
        for (int f = 0; f < 2560; ++f)
            ASSERT_EQ(back.getSample(c, f), static_cast<float>(f * 4 + c) * 1e-6f) << c << " " << f;
    reader.reset();
    file.deleteFile();
}

// A scene's outblocks: the callbacks take those lengths in turn, whatever the
// buffer size, and the file gets every frame once, in order.
TEST(SimulatedOutput, CallbacksTakeTheSceneBlockLengthsInTurn)
{
    const juce::File file = juce::File::createTempFile(".wav");
    const std::string text =
        "pace=manual;outblocks=512,480,1,3000;out=" + file.getFullPathName().toStdString();
    Scene scene(text.c_str());
    SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> out(type.createDevice(SimAudioDeviceType::outputName, {}));
    ASSERT_NE(out, nullptr);
    juce::BigInteger one;
    one.setBit(0);
    ASSERT_EQ(out->open({}, one, 48000, 512), "");
    EXPECT_EQ(out->getCurrentBufferSizeSamples(), 512) << "the buffer size the device reports stays";
    struct Lengths : juce::AudioIODeviceCallback
    {
        std::vector<int> seen;
        int frames = 0;
        void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int, int n,
                                              const juce::AudioIODeviceCallbackContext&) override
        {
            seen.push_back(n);
            for (int f = 0; f < n; ++f)
                outputs[0][f] = static_cast<float>(frames + f) * 1e-6f;
            frames += n;
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } lengths;
    out->start(&lengths);
    EXPECT_EQ(dynamic_cast<SimAudioDevice&>(*out).pump(6), 6);
    out->stop();
    out->close();
    EXPECT_EQ(lengths.seen, (std::vector<int>{512, 480, 1, 3000, 512, 480}));

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(file.createInputStream().release(), true));
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->lengthInSamples, lengths.frames);
    juce::AudioBuffer<float> back(1, lengths.frames);
    reader->read(&back, 0, lengths.frames, 0, true, true);
    for (int f = 0; f < lengths.frames; ++f)
        ASSERT_EQ(back.getSample(0, f), static_cast<float>(f) * 1e-6f) << f;
    reader.reset();
    file.deleteFile();
}

TEST(SimulatedOutput, OpensAnyChannelCountUpToItsOwn)
{
    Scene scene("pace=manual;fail=input");
    SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> out(type.createDevice(SimAudioDeviceType::outputName, {}));
    juce::BigInteger wanted;
    wanted.setRange(0, 200, true);
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0})
    {
        ASSERT_EQ(out->open({}, wanted, rate, 0), "") << rate;
        EXPECT_EQ(out->getActiveOutputChannels().countNumberOfSetBits(), 128);
        EXPECT_EQ(out->getCurrentBufferSizeSamples(), 512);
    }
    Scene failing("pace=manual;fail=output");
    SimAudioDeviceType other;
    std::unique_ptr<juce::AudioIODevice> bad(other.createDevice(SimAudioDeviceType::outputName, {}));
    EXPECT_EQ(bad->open({}, wanted, 48000, 256), "Simulated failure: the device cannot be opened");
}

// Real pace: the device thread fills the ring while a reader follows it and the
// graph starts and stops the device; shut-down ends the thread.
TEST(SimulatedMicrophone, ConcurrentCaptureStartStopAndShutdown)
{
    // No source: the model's rendering would not keep pace under a thread sanitizer.
    Scene scene("ppm=40;jitter=0.3ms");
    auto dev = microphone();
    dev->open(96000);
    std::atomic<bool> done{false};
    std::atomic<long> rowsRead{0};
    std::thread reader(
        [&]
        {
            tervik::CyclicalBufferReader<float> r(&dev->ring, 0);
            std::vector<float> rows(192 * 84);
            while (!done.load())
            {
                std::int64_t count;
                {
                    std::lock_guard lock(dev->callbackMutex);
                    count = dev->capturedFrames();
                }
                // A reader that fell half a ring behind (a busy machine) skips
                // ahead: it must not read rows the device is rewriting.
                if (count - r.loadReadPosition() > static_cast<std::int64_t>(dev->ring.getCapacity() / 2))
                    r.storeReadPosition(count - 192);
                const auto n = static_cast<int>(std::min<std::int64_t>(192, count - r.loadReadPosition()));
                if (n > 0)
                {
                    r.extractZero(n, rows.data());
                    rowsRead += n;
                }
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    double running = 0; // seconds the device was started, as measured
    for (int round = 0; round < 3; ++round)
    {
        const auto started = std::chrono::steady_clock::now();
        dev->addStart();
        dev->addStart(); // a second input shares the running device
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(dev->releaseStart());
        EXPECT_TRUE(dev->device->isPlaying());
        EXPECT_TRUE(dev->releaseStart());
        EXPECT_FALSE(dev->device->isPlaying());
        EXPECT_FALSE(dev->releaseStart()); // nothing left to give back
        running += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    // The device delivered while it was started: no more than the measured time
    // holds (a block more per round, and 1 % for its clock), and something. A busy
    // machine makes the rounds longer, not the bound wrong.
    const auto frames = dev->capturedFrames();
    EXPECT_GT(frames, 0);
    EXPECT_LE(double(frames), running * 96000 * 1.01 + 3 * 192) << running << " s started";
    dev->addStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dev->shutdown(); // stops the running device and ends its thread
    EXPECT_EQ(dev->device, nullptr);
    const auto after = dev->capturedFrames();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dev->capturedFrames(), after);
    done = true;
    reader.join();
    EXPECT_GT(rowsRead.load(), 0);
    EXPECT_THROW(dev->open(1000), std::error_code);
    EXPECT_EQ(dev->errorText(), "Device closed");
}
