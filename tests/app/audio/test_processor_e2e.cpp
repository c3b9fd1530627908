// The application's audio callback, end to end and headless: the real callback
// on the simulated microphone and the simulated output device, both pumped by
// hand in simulated time, started through the real start-up (settings file ->
// device manager -> monitor output) and the real transport.
//
// The microphone hears a 1 kHz plane wave from the front for two seconds, then
// from the back; the output device writes what it plays to a file, which the
// test analyses: a cardioid monitor must play the front at least 20 dB louder
// than the back.
#include "app/app_fixture.h"
#include "app/scripted_dialogs.h"
#include "window/document.h"

#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"
#include "message_thread.h"
#include "sim/simaudio.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace apptest;

namespace
{
constexpr double kOutRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kOutPeriod = kBlock / kOutRate;
constexpr double kMicPeriod = 192.0 / 96000.0;

std::unique_ptr<tervik::test::MessageThread> ui;
std::string outputFile;

class Environment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        outputFile = (std::filesystem::temp_directory_path() /
                      ("tervik-processor-e2e-" + std::to_string(getpid()) + ".wav"))
                         .string();
        const std::string scene =
            "mic=00A1B2;pace=manual;temp=20;src=sine:1k@az0,-50dBFS>az180;dwell=2s;out=" + outputFile;
        setenv("TERVIK_SIMULATOR", scene.c_str(), 1);
        tervik::sim::installSimulator();
        ui = std::make_unique<tervik::test::MessageThread>();
    }
    void TearDown() override
    {
        ui->call([] { tervik::closeAllMicrophones(); });
        ui.reset();
        std::remove(outputFile.c_str());
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// An application started from a settings file with the simulated output device,
// and the devices to pump.
struct App
{
    explicit App(const std::string& beamformer)
    {
        ui->call(
            [&]
            {
                writeSettings(settings.file("Tervik.settings"), kOutRate, kBlock, beamformer);
                core = std::make_unique<AppCore>();
                core->startUp(settings.file("Tervik.settings"));
                core->processor.timeSource = &time;
            });
    }
    ~App()
    {
        ui->call(
            [&]
            {
                core->shutDown();
                core.reset();
            });
    }
    tervik::sim::SimAudioDevice* output() const
    {
        return dynamic_cast<tervik::sim::SimAudioDevice*>(core->deviceManager.getCurrentAudioDevice());
    }
    std::shared_ptr<tervik::DeviceInput> live() const
    {
        return std::dynamic_pointer_cast<tervik::DeviceInput>(core->processor.currentInput.load());
    }
    // Pumps both devices in simulated time up to `until` seconds.
    void run(double until)
    {
        awaitStart(*ui, *core);
        auto input = live();
        ASSERT_TRUE(input);
        tervik::SoundDev& mic = *input->soundDev;
        auto* micDevice = dynamic_cast<tervik::sim::SimAudioDevice*>(mic.device.get());
        ASSERT_NE(micDevice, nullptr);
        tervik::sim::SimAudioDevice* out = output();
        ASSERT_NE(out, nullptr);
        while (tOut < until)
        {
            // Capture callbacks come up to 0.2 ms late, as a device's do (with
            // perfectly even callbacks the drift estimator sees no spread and
            // cannot fit its lines).
            const double micAt = static_cast<double>(micBlocks) * kMicPeriod + 0.2e-3 * jitter(random);
            if (micAt <= tOut)
            {
                if (micBlocks == 0) micStart = static_cast<double>(micDevice->blocksDelivered()) * kMicPeriod;
                time.seconds = micAt;
                ASSERT_EQ(micDevice->pump(1), 1);
                std::lock_guard lock(mic.callbackMutex);
                mic.lastCallback = time.at(micAt);
                ++micBlocks;
            }
            else
            {
                time.seconds = tOut;
                ASSERT_EQ(out->pump(1), 1);
                tOut += lengths[outBlocks++ % lengths.size()] / kOutRate;
            }
        }
    }

    // Opens a 44.1 kHz recording of a 1 kHz tone (three seconds, in a folder of
    // the app's own) as the bare document's file; false when it cannot.
    bool openTone()
    {
        const juce::File wav = settings.file("tone.wav");
        if (!writeArrayFile(wav, 44100.0, 3.0, 1000.0, 0.01f)) return false;
        std::lock_guard lock(document.mutex);
        document.file.name = wav.getFullPathName().toStdString();
        document.file.seek(0, 2);
        document.file.init();
        return true;
    }

    TempFolder settings;
    SimulatedTime time;
    std::unique_ptr<AppCore> core;
    BareDocument document;
    std::int64_t micBlocks = 0;
    // The microphone's scene time when this app's first capture block came: one
    // device serves the program's tests, its scene runs on from test to test.
    double micStart = 0;
    double tOut = 0;
    // The output device's block lengths in turn (the scene's outblocks).
    std::vector<int> lengths{kBlock};
    std::size_t outBlocks = 0;
    std::mt19937 random{1};
    std::uniform_real_distribution<double> jitter{0.0, 1.0};
};
} // namespace

TEST(ProcessorEndToEnd, CardioidMonitorPlaysTheFrontLouderThanTheBack)
{
    App app("Cardioid");
    ui->call(
        [&]
        {
            ASSERT_NE(app.output(), nullptr) << "the stored device was restored";
            EXPECT_EQ(app.output()->getCurrentSampleRate(), kOutRate);
            EXPECT_EQ(app.output()->getCurrentBufferSizeSamples(), kBlock);
            app.core->transport.setMonitoring(true, &app.document);
            EXPECT_TRUE(app.core->processor.attached());
        });
    awaitStart(*ui, *app.core);
    const auto input = app.live();
    ASSERT_TRUE(input) << "the device start built the live input";
    {
        std::lock_guard lock(input->outputMutex);
        ASSERT_FALSE(input->outputs.empty());
        EXPECT_EQ(input->outputs[0]->filter->beams, 1) << "the settings' beamformer: Cardioid, one channel";
    }
    app.run(4.0);
    EXPECT_EQ(app.core->processor.oversizedBlocks.load(), 0);

    // Stop: the device is stopped on the message thread, which also lets the
    // microphone go.
    ui->call([&] { app.core->transport.setMonitoring(false, &app.document); });
    ASSERT_TRUE(ui->drain());
    ui->call(
        [&]
        {
            EXPECT_FALSE(app.output()->isPlaying());
            EXPECT_FALSE(app.core->processor.attached());
            app.core->deviceManager.closeAudioDevice(); // flushes the file
        });

    const Sound played = readSound(juce::File(juce::String(outputFile)));
    ASSERT_EQ(played.rate, kOutRate);
    ASSERT_EQ(played.samples.getNumChannels(), 2);
    ASSERT_GE(played.samples.getNumSamples(), static_cast<int>(3.9 * kOutRate));
    // Locked within the first tenth of a second: sound from there on.
    int first = 0;
    while (first < played.samples.getNumSamples() && played.samples.getSample(0, first) == 0.0f)
        ++first;
    EXPECT_LT(first, static_cast<int>(0.1 * kOutRate)) << "first sound at frame " << first;
    // One rendered channel plays on both channels of a stereo device.
    for (int i = 0; i < played.samples.getNumSamples(); ++i)
        ASSERT_EQ(played.samples.getSample(0, i), played.samples.getSample(1, i)) << i;

    const double front = amplitudeAt(played, 0, 1000.0, 0.5, 1.8);
    const double back = amplitudeAt(played, 0, 1000.0, 2.5, 3.8);
    std::printf(
        "figures: cardioid at 1 kHz, front %.1f dB, back %.1f dB (re full scale), difference %.1f dB\n",
        dB(front), dB(back), dB(front / back));
    // -50 dBFS at the capsules is 0.2 Pa, full scale at the fader's 0 dB.
    EXPECT_NEAR(dB(front), dB(std::pow(10.0, -50.0 / 20.0) * std::sqrt(4000.0)), 1.5);
    EXPECT_GE(dB(front / back), 20.0);
}

TEST(ProcessorEndToEnd, RecordingWithoutMonitoringRendersButPlaysSilence)
{
    App app("Omnidirectional");
    ui->call([&] { app.core->transport.setMonitoring(true, &app.document); });
    app.run(0.5);
    ui->call(
        [&]
        {
            ASSERT_TRUE(app.core->transport.setMode(Mode::record, &app.document));
            app.core->transport.setMonitoring(false, &app.document);
            EXPECT_TRUE(app.core->processor.attached()) << "the device keeps running for the recording";
            EXPECT_FALSE(app.core->processor.stopRequested.load());
        });
    const auto input = app.live();
    ASSERT_TRUE(input);
    std::shared_ptr<tervik::Output> out0;
    {
        std::lock_guard lock(input->outputMutex);
        out0 = input->outputs.at(0);
    }
    const std::int64_t rendered = out0->ring.loadWriteCount();
    const float previous = app.core->processor.ramp.previousGain();
    app.run(1.0);
    EXPECT_GT(out0->ring.loadWriteCount(), rendered + static_cast<std::int64_t>(0.4 * 96000))
        << "the monitor output is still rendered";
    EXPECT_EQ(app.core->processor.ramp.previousGain(), previous) << "no gain applied to silence";

    // Stop: the request silences the next block at once; the device stops on
    // the message thread when it handles its next message.
    ui->call(
        [&]
        {
            app.core->transport.setMode(Mode::stop, &app.document);
            EXPECT_TRUE(app.core->processor.stopRequested.load());
            const std::int64_t blocks = app.core->processor.callbacks.load();
            EXPECT_EQ(app.output()->pump(2), 2) << "blocks still come until the device stops";
            EXPECT_EQ(app.core->processor.callbacks.load(), blocks + 2);
        });
    ASSERT_TRUE(ui->drain());
    ui->call(
        [&]
        {
            EXPECT_FALSE(app.output()->isPlaying());
            EXPECT_FALSE(app.core->processor.stopRequested.load());
            EXPECT_FALSE(app.core->processor.attached());
            app.core->deviceManager.closeAudioDevice();
        });
    const Sound played = readSound(juce::File(juce::String(outputFile)));
    ASSERT_GE(played.samples.getNumSamples(), static_cast<int>(0.99 * kOutRate) + 2 * kBlock);
    // Sound while monitoring; silence from the first block after Rec without
    // monitoring (the block boundary at 0.5 s), through the stop.
    EXPECT_GT(
        played.samples.getMagnitude(0, static_cast<int>(0.2 * kOutRate), static_cast<int>(0.25 * kOutRate)),
        1e-3f);
    const int silentFrom = static_cast<int>(std::ceil(0.5 / kOutPeriod)) * kBlock;
    EXPECT_EQ(played.samples.getMagnitude(silentFrom, played.samples.getNumSamples() - silentFrom), 0.0f);
}

TEST(ProcessorEndToEnd, ADeviceRestartedByTheManagerGetsTheCallbackBack)
{
    App app("Omnidirectional");
    ui->call([&] { app.core->transport.setMonitoring(true, &app.document); });
    app.run(0.2);
    // The device selector changes the block size: the manager closes the device
    // and opens it again with its own callback.
    ui->call(
        [&]
        {
            auto setup = app.core->deviceManager.getAudioDeviceSetup();
            setup.bufferSize = 256;
            EXPECT_EQ(app.core->deviceManager.setAudioDeviceSetup(setup, true), juce::String());
            EXPECT_FALSE(app.core->processor.attached()) << "the manager's own callback runs the device now";
        });
    ASSERT_TRUE(ui->drain()); // the manager's change message
    ui->call(
        [&]
        {
            EXPECT_TRUE(app.core->processor.attached());
            EXPECT_EQ(app.output()->getCurrentBufferSizeSamples(), 256);
        });
    const std::int64_t blocks = app.core->processor.callbacks.load();
    tervik::sim::SimAudioDevice* out = app.output();
    ASSERT_EQ(out->pump(3), 3);
    EXPECT_EQ(app.core->processor.callbacks.load(), blocks + 3)
        << "the blocks reach the application's callback";
    EXPECT_TRUE(app.live()) << "live again at the new block size";

    // While the transport does not use the device, a restart leaves it alone.
    ui->call([&] { app.core->transport.setMonitoring(false, &app.document); });
    ASSERT_TRUE(ui->drain());
    ui->call(
        [&]
        {
            auto setup = app.core->deviceManager.getAudioDeviceSetup();
            setup.bufferSize = 512;
            app.core->deviceManager.setAudioDeviceSetup(setup, true);
        });
    ASSERT_TRUE(ui->drain());
    ui->call([&] { EXPECT_FALSE(app.core->processor.attached()); });
}

TEST(ProcessorEndToEnd, PlaybackFeedsTheFileWithoutDriftAndConvertsTheRate)
{
    App app("Omnidirectional");
    ASSERT_TRUE(app.openTone());
    BareDocument& doc = app.document;
    ASSERT_EQ(doc.file.info.rate, 44100.0f);
    ui->call([&] { ASSERT_TRUE(app.core->transport.setMode(Mode::play, &doc)); });
    awaitStart(*ui, *app.core);
    auto file = std::dynamic_pointer_cast<tervik::FileInput>(app.core->processor.currentInput.load());
    ASSERT_TRUE(file) << "the device start built a file input on the recording";
    {
        std::lock_guard lock(file->outputMutex);
        EXPECT_EQ(file->outputs.at(0)->oversample, 2) << "44.1 kHz on a 48 kHz device";
    }
    tervik::sim::SimAudioDevice* out = app.output();
    ASSERT_NE(out, nullptr);
    // The document timer's refill, every third block.
    const auto refill = [&]
    {
        std::lock_guard lock(doc.mutex);
        file->readFromFile(0);
    };
    constexpr int blocks = 200;
    for (int b = 0; b < blocks; ++b)
    {
        if (b % 3 == 0) refill();
        ASSERT_EQ(out->pump(1), 1);
    }
    const PlaybackFeed& feed = app.core->processor.feed;
    const double step = static_cast<double>(static_cast<float>(file->procInterval) * 44100.0f);
    EXPECT_NEAR(feed.playPos.load(), blocks * step, 1e-6);
    EXPECT_EQ(feed.fetchedTo.load(), static_cast<std::int64_t>(feed.playPos.load() + 6.0));
    EXPECT_EQ(file->reader.loadReadPosition(), feed.fetchedTo.load()) << "fed exactly up to fetchedTo";

    // While the bar is held: silence, and nothing moves.
    doc.dragging = true;
    const double held = feed.playPos.load();
    const std::int64_t read = file->reader.loadReadPosition();
    ASSERT_EQ(out->pump(5), 5);
    EXPECT_EQ(feed.playPos.load(), held);
    EXPECT_EQ(file->reader.loadReadPosition(), read);
    doc.dragging = false;
    refill();
    ASSERT_EQ(out->pump(1), 1);
    EXPECT_GT(feed.playPos.load(), held);

    ui->call(
        [&]
        {
            app.core->transport.setMode(Mode::stop, &doc);
            app.core->deviceManager.closeAudioDevice();
        });
    const Sound played = readSound(juce::File(juce::String(outputFile)));
    ASSERT_EQ(played.samples.getNumSamples(), (blocks + 6) * kBlock);
    // The tone comes out at its own frequency: the file's rate was converted.
    const double tone = amplitudeAt(played, 0, 1000.0, 0.5, 2.0);
    const double unconverted = amplitudeAt(played, 0, 1000.0 * 48000.0 / 44100.0, 0.5, 2.0);
    std::printf("figures: playback of 44.1 kHz at 48 kHz: 1 kHz at %.1f dB, at 1088 Hz %.1f dB\n", dB(tone),
                dB(unconverted));
    EXPECT_GT(dB(tone / unconverted), 40.0);
    EXPECT_GT(dB(tone), -10.0) << "the file is played, not silence";
    const int heldFrom = blocks * kBlock, heldTo = heldFrom + 5 * kBlock;
    EXPECT_EQ(played.samples.getMagnitude(0, heldFrom, heldTo - heldFrom), 0.0f) << "silent while held";
}

namespace
{
// The output device with varying block lengths for the life of the object: the
// scene's outblocks, which an output device opened meanwhile takes.
class VaryingOutputBlocks
{
public:
    explicit VaryingOutputBlocks(const std::vector<int>& lengths)
    {
        original = std::getenv("TERVIK_SIMULATOR");
        std::string scene = original + ";outblocks=";
        for (std::size_t i = 0; i < lengths.size(); ++i)
        {
            if (i > 0) scene += ',';
            scene += std::to_string(lengths[i]);
        }
        setenv("TERVIK_SIMULATOR", scene.c_str(), 1);
    }
    ~VaryingOutputBlocks() { setenv("TERVIK_SIMULATOR", original.c_str(), 1); }

private:
    std::string original;
};

// A 10 ms stretch of what a monitor played (ten periods of 1 kHz at 48 kHz):
// the amplitude of the best-fitting 1 kHz sine, and what remains after it,
// relative to the sine, in dB (a skipped or repeated frame stands out). `side`:
// where the scene's source was, 0 front, 1 back: it stays 2 s at each, in turn,
// from the microphone's scene time 0 on, and crossfades over 10 ms; -1 for a
// stretch within 0.1 s of a move (the monitor plays the microphone a few tens of
// ms late). Without a microphone (micStart not a number) every stretch is side 0.
struct Stretch
{
    double amplitude = 0, residualDb = 0;
    int side = -1;
};
std::vector<Stretch> stretches(const Sound& s, int c, double from, double to, double micStart)
{
    constexpr int W = 480;
    const float* x = s.samples.getReadPointer(c);
    std::vector<Stretch> out;
    for (int a = static_cast<int>(from * s.rate); a + W <= static_cast<int>(to * s.rate); a += W)
    {
        double cs = 0, sn = 0;
        for (int i = 0; i < W; ++i)
        {
            const double ph = 2 * std::numbers::pi * 1000.0 * (a + i) / s.rate;
            cs += x[a + i] * std::cos(ph), sn += x[a + i] * std::sin(ph);
        }
        cs *= 2.0 / W, sn *= 2.0 / W;
        double rest = 0;
        for (int i = 0; i < W; ++i)
        {
            const double ph = 2 * std::numbers::pi * 1000.0 * (a + i) / s.rate;
            const double e = x[a + i] - cs * std::cos(ph) - sn * std::sin(ph);
            rest += e * e;
        }
        Stretch st;
        st.amplitude = std::sqrt(cs * cs + sn * sn);
        st.residualDb =
            10 * std::log10(std::max(rest / W, 1e-30) / std::max(st.amplitude * st.amplitude / 2, 1e-30));
        const auto dwell = [](double t) { return static_cast<long>(std::floor(t / 2.0)); };
        const double start = micStart + a / s.rate - 0.1, end = micStart + (a + W) / s.rate;
        if (std::isnan(micStart))
            st.side = 0;
        else if (dwell(start) == dwell(end))
            st.side = static_cast<int>(dwell(end) % 2);
        out.push_back(st);
    }
    return out;
}

// The worst residual over stretches away from the source's moves.
double worstResidualDb(const std::vector<Stretch>& all)
{
    double worst = -300;
    for (const Stretch& st : all)
        if (st.side >= 0) worst = std::max(worst, st.residualDb);
    return worst;
}

// The mean amplitude over the stretches with the source on one side; 0 for none.
double meanAmplitude(const std::vector<Stretch>& all, int side)
{
    double sum = 0;
    int n = 0;
    for (const Stretch& st : all)
        if (st.side == side) sum += st.amplitude, ++n;
    return n > 20 ? sum / n : 0.0;
}
} // namespace

// An output device that varies its block length. Blocks up to its buffer of
// 512 frames (512, 480, 64, 500, 16 in turn): the monitor sounds from the same
// time as with steady 512-frame blocks (within two buffers), never falls silent
// afterwards, plays at the same level (within 0.1 dB, the source at the front
// and at the back alike) and without a click. Blocks longer than the buffer
// (512 and 1000 in turn), which the callback renders in pieces: the first long
// block comes before the delay has room for it, so a stretch may be lost at the
// start; from half a second on, the same. No block is too long for the callback.
TEST(ProcessorEndToEnd, AnOutputDeviceThatVariesItsBlocksPlaysThroughout)
{
    struct Run
    {
        int first = -1, silentStretches = 0;
        double level[2] = {}, residual = 0;
    };
    constexpr double kSeconds = 4.0;
    const auto monitor = [&](const std::vector<int>& lengths, double judgedFrom)
    {
        Run r;
        const VaryingOutputBlocks varying(lengths);
        App app("Omnidirectional");
        app.lengths = lengths;
        ui->call([&] { app.core->transport.setMonitoring(true, &app.document); });
        app.run(kSeconds);
        EXPECT_EQ(app.core->processor.oversizedBlocks.load(), 0);
        ui->call([&] { app.core->transport.setMonitoring(false, &app.document); });
        EXPECT_TRUE(ui->drain());
        ui->call([&] { app.core->deviceManager.closeAudioDevice(); });
        const Sound played = readSound(juce::File(juce::String(outputFile)));
        const int end = static_cast<int>((kSeconds - 0.05) * kOutRate);
        EXPECT_GE(played.samples.getNumSamples(), end);
        if (played.samples.getNumSamples() < end) return r;
        const float* x = played.samples.getReadPointer(0);
        r.first = 0;
        while (r.first < end && x[r.first] == 0.0f)
            ++r.first;
        // A 1 kHz sine has no run of 16 zeros; a block that plays nothing has.
        for (int i = std::max(r.first, static_cast<int>(judgedFrom * kOutRate)), zeros = 0; i < end; ++i)
        {
            zeros = x[i] == 0.0f ? zeros + 1 : 0;
            r.silentStretches += zeros == 16;
        }
        const auto all = stretches(played, 0, 0.5, kSeconds - 0.05, app.micStart);
        r.level[0] = meanAmplitude(all, 0);
        r.level[1] = meanAmplitude(all, 1);
        r.residual = worstResidualDb(all);
        return r;
    };
    // The program's first live input: its outputs settle for seconds (the
    // kernels and the tone canceller); what follows starts alike.
    (void)monitor({kBlock}, 0);
    const Run steady = monitor({kBlock}, 0);
    ASSERT_GE(steady.first, 0);
    EXPECT_LT(steady.first, static_cast<int>(0.1 * kOutRate));
    EXPECT_EQ(steady.silentStretches, 0);
    EXPECT_LT(steady.residual, -40.0);
    const struct
    {
        const char* name;
        std::vector<int> lengths;
        double judgedFrom; // seconds: silence judged from here (or the first sound)
    } cases[] = {{"512, 480, 64, 500, 16", {512, 480, 64, 500, 16}, 0}, {"512, 1000", {512, 1000}, 0.5}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Run r = monitor(c.lengths, c.judgedFrom);
        std::printf(
            "figures: output blocks %s: first sound at frame %d (steady 512: %d), level against steady "
            "blocks %+.3f dB (front), %+.3f dB (back), worst residual %.1f dB (steady %.1f dB)\n",
            c.name, r.first, steady.first, dB(r.level[0] / steady.level[0]), dB(r.level[1] / steady.level[1]),
            r.residual, steady.residual);
        // The clock locks after as many observations, one per nominal block; the
        // one that locks can come up to a block later.
        if (c.judgedFrom == 0)
        {
            EXPECT_LE(r.first, steady.first + 2 * kBlock) << "sound from the same time, within the lock";
        }
        EXPECT_EQ(r.silentStretches, 0) << "silence after the first sound";
        int compared = 0;
        for (int side = 0; side < 2; ++side)
            if (r.level[side] > 0 && steady.level[side] > 0)
            {
                EXPECT_NEAR(dB(r.level[side] / steady.level[side]), 0.0, 0.1) << (side ? "back" : "front");
                ++compared;
            }
        EXPECT_GT(compared, 0) << "no stretch with the source on the same side in both runs";
        EXPECT_LT(r.residual, -40.0) << "a click";
    }
}

// Playback on an output device that varies its block length: the play position
// moves by each block's own length, so the file is fed exactly as far as the
// device has played (converted from 44.1 kHz) and the tone comes out at its
// own frequency without a click.
TEST(ProcessorEndToEnd, PlaybackFollowsAnOutputDeviceThatVariesItsBlocks)
{
    const std::vector<int> lengths = {512, 480, 64, 1000};
    const VaryingOutputBlocks varying(lengths);
    App app("Omnidirectional");
    ASSERT_TRUE(app.openTone());
    BareDocument& doc = app.document;
    ui->call([&] { ASSERT_TRUE(app.core->transport.setMode(Mode::play, &doc)); });
    awaitStart(*ui, *app.core);
    auto file = std::dynamic_pointer_cast<tervik::FileInput>(app.core->processor.currentInput.load());
    ASSERT_TRUE(file);
    tervik::sim::SimAudioDevice* out = app.output();
    ASSERT_NE(out, nullptr);
    constexpr int blocks = 200;
    double expected = 0;
    std::int64_t frames = 0;
    for (int b = 0; b < blocks; ++b)
    {
        if (b % 3 == 0)
        {
            std::lock_guard lock(doc.mutex);
            file->readFromFile(0);
        }
        ASSERT_EQ(out->pump(1), 1);
        const int n = lengths[static_cast<std::size_t>(b) % lengths.size()];
        expected += static_cast<double>(static_cast<float>(n / kOutRate) * 44100.0f);
        frames += n;
    }
    const PlaybackFeed& feed = app.core->processor.feed;
    EXPECT_NEAR(feed.playPos.load(), expected, 1e-6) << "each block's own length";
    EXPECT_NEAR(feed.playPos.load(), frames * 44100.0 / kOutRate, 1.0);
    EXPECT_EQ(file->reader.loadReadPosition(), feed.fetchedTo.load()) << "fed exactly up to fetchedTo";
    ui->call(
        [&]
        {
            app.core->transport.setMode(Mode::stop, &doc);
            app.core->deviceManager.closeAudioDevice();
        });
    const Sound played = readSound(juce::File(juce::String(outputFile)));
    ASSERT_GE(played.samples.getNumSamples(), frames);
    const double tone = amplitudeAt(played, 0, 1000.0, 0.5, 2.0);
    const double unconverted = amplitudeAt(played, 0, 1000.0 * 48000.0 / 44100.0, 0.5, 2.0);
    EXPECT_GT(dB(tone / unconverted), 40.0);
    EXPECT_GT(dB(tone), -10.0) << "the file is played, not silence";
    EXPECT_LT(worstResidualDb(stretches(played, 0, 0.5, 2.0, std::nan(""))), -40.0) << "a click";
}

TEST(ProcessorEndToEnd, ShutDownStopsTheDeviceAndStoresTheSettings)
{
    TempFolder tmp;
    const juce::File file = tmp.file("Tervik.settings");
    {
        std::unique_ptr<AppCore> core;
        BareDocument doc;
        ui->call(
            [&]
            {
                writeSettings(file, kOutRate, kBlock, "Hypercardioid", "side-address");
                core = std::make_unique<AppCore>();
                core->startUp(file);
                core->transport.setMonitoring(true, &doc);
                ASSERT_TRUE(core->processor.attached());
                {
                    std::lock_guard lock(core->processor.inputState.mutex);
                    tervik::OutputState& out0 = *core->processor.inputState.outputs.at(0);
                    out0.LF = 160.0f;
                    out0.presence_f = 2000.0f;
                }
                core->gain = 0.5f;
                core->shutDown();
                EXPECT_FALSE(core->processor.attached()) << "the device is stopped first";
                core.reset();
            });
    }
    ui->call(
        [&]
        {
            auto props = openSettings(file);
            const AppSettings s = AppSettings::read(*props);
            EXPECT_EQ(s.beamformer, "Hypercardioid");
            EXPECT_EQ(s.orientation, "side-address");
            EXPECT_EQ(s.LF, 160.0f);
            EXPECT_EQ(s.presence_f, 2000.0f);
            EXPECT_EQ(s.gain, 0.5f);
            EXPECT_EQ(s.tmpFolder, tervik::DiskAudio::tmpDir);
            const auto state = juce::parseXML(juce::String(s.audioDeviceState));
            ASSERT_NE(state, nullptr) << s.audioDeviceState;
            EXPECT_EQ(state->getStringAttribute("audioOutputDeviceName"), "Tervik simulated output");
            EXPECT_FALSE(juce::String(s.audioDeviceState).contains("\n")) << "one line, no header";
        });
}

TEST(ProcessorEndToEnd, TheSeekMovesPlaybackToTheReleasedBar)
{
    App app("Omnidirectional");
    TempFolder tmp;
    const juce::File wav = tmp.file("tone.wav");
    ASSERT_TRUE(writeArrayFile(wav, 44100.0, 4.0, 1000.0, 0.01f));
    std::unique_ptr<Document> doc;
    ui->call(
        [&]
        {
            doc = std::make_unique<Document>(app.core.get());
            ASSERT_TRUE(doc->open(wav.getFullPathName().toStdString()));
            ASSERT_TRUE(app.core->setMode(Mode::play, doc.get()));
            // The test refills the file itself; the document's timer would race the checks below.
            doc->stopTransportTimer();
        });
    awaitStart(*ui, *app.core);
    auto file = std::dynamic_pointer_cast<tervik::FileInput>(app.core->processor.currentInput.load());
    ASSERT_TRUE(file);
    tervik::sim::SimAudioDevice* out = app.output();
    for (int b = 0; b < 30; ++b)
    {
        if (b % 3 == 0)
        {
            std::lock_guard lock(doc->model.mutex);
            file->readFromFile(0);
        }
        ASSERT_EQ(out->pump(1), 1);
    }
    // The user drags the bar to 2.5 s and lets go.
    ui->call(
        [&]
        {
            doc->positionBar.dragging = true;
            doc->positionBar.setPosition(2.5);
            doc->seek();
            doc->positionBar.dragging = false;
        });
    const double x = 44100.0 * doc->positionBar.seconds();
    EXPECT_NEAR(x, 2.5 * 44100.0, 44100.0 * 4.0 / doc->positionBar.getWidth()) << "within a pixel of the bar";
    const auto frame = static_cast<std::int64_t>(x);
    const PlaybackFeed& feed = app.core->processor.feed;
    EXPECT_EQ(feed.playPos.load(), x);
    EXPECT_EQ(feed.fetchedTo.load(), frame);
    EXPECT_EQ(file->ring.loadWriteCount(), frame);
    EXPECT_EQ(file->reader.loadReadPosition(), frame);
    {
        std::lock_guard lock(file->outputMutex);
        EXPECT_EQ(file->outputs.at(0)->ring.loadWriteCount(), frame);
    }
    // Playback goes on from there: the refill reads the file from the new place.
    {
        std::lock_guard lock(doc->model.mutex);
        file->readFromFile(0);
        EXPECT_EQ(doc->model.audioFile.pos, (frame + 44100) * 84)
            << "a second of the file read from the seek";
    }
    ASSERT_EQ(out->pump(1), 1);
    EXPECT_GT(feed.playPos.load(), x);
    EXPECT_EQ(file->reader.loadReadPosition(), feed.fetchedTo.load());
    ui->call(
        [&]
        {
            app.core->setMode(Mode::stop, doc.get());
            doc.reset();
        });
}

TEST(ProcessorEndToEnd, TheDocumentTimerFeedsTheMetersAndTheView)
{
    App app("Cardioid");
    std::unique_ptr<Document> doc;
    ui->call(
        [&]
        {
            doc = std::make_unique<Document>(app.core.get());
            app.core->setMonitoring(true, doc.get());
            EXPECT_TRUE(doc->isTimerRunning());
            // The test's ticks drive it, in simulated time: a real-time tick
            // would run beside the simulated device's callback on this thread.
            doc->stopTimer();
        });
    // Where the strongest directions of the bins around 1 kHz point: the count of
    // bins with light, and of those pointing to the front (x > 0.9) and back.
    struct Aim
    {
        int counted = 0, front = 0, back = 0;
    };
    const auto aim = [&]
    {
        Aim a;
        const double bin = doc->monitor.view.analysisRate / doc->monitor.view.analysisLength;
        for (int b = static_cast<int>(950 / bin); b <= static_cast<int>(1050 / bin); ++b)
        {
            const auto& d = doc->monitor.view.directions[static_cast<std::size_t>(b)];
            const auto& w = doc->monitor.view.weights[static_cast<std::size_t>(b)];
            if (w.empty()) continue;
            const std::size_t k = static_cast<std::size_t>(std::max_element(w.begin(), w.end()) - w.begin());
            if (!(w[k] > 0)) continue;
            ++a.counted;
            a.front += d[k][0] > 0.9f;
            a.back += d[k][0] < -0.9f;
        }
        return a;
    };
    // Ticks every 33 ms of simulated time. The source is at the front for 2 s,
    // then at the back, in turn, from the microphone's scene time 0 on (its scene
    // runs on from the program's earlier tests): the view is judged 1.5 s into
    // the next front dwell that leaves the meters 1.5 s to fill, then 2 s later.
    double t = 0;
    const auto tick = [&]
    {
        t += 1.0 / 30.0;
        app.run(t);
        ui->call([&] { doc->timerCallback(); });
    };
    tick();
    const double front = 4.0 * std::ceil(app.micStart / 4.0) + 1.5 - app.micStart, back = front + 2.0;
    while (t < front)
        tick();
    ui->call(
        [&]
        {
            ASSERT_EQ(doc->monitor.meters.meters.size(), 1u)
                << "one meter per channel of the cardioid monitor";
            EXPECT_GT(doc->monitor.meters.meters[0]->smoothed, 0.0f);
            const Aim a = aim();
            EXPECT_GE(a.counted, 5);
            EXPECT_EQ(a.front, a.counted) << "the source in front";
        });
    while (t < back)
        tick();
    ui->call(
        [&]
        {
            const Aim a = aim();
            EXPECT_GE(a.counted, 5);
            EXPECT_EQ(a.back, a.counted) << "the source at the back";
            // Monitoring off: the timer stops, the view and the meters are cleared.
            app.core->setMonitoring(false, doc.get());
            EXPECT_FALSE(doc->isTimerRunning());
            EXPECT_EQ(doc->monitor.meters.meters[0]->slotCount, 0) << "the meter's history is emptied";
        });
    ASSERT_TRUE(ui->drain());
    ui->call([&] { doc.reset(); });
}

// Float files with samples that are not usable, played through a document on
// the simulated output device in simulated time: NaN and infinities among a
// tone, and a tone so loud (finite, but beyond any full scale) that the
// beamformer's sums overflow. Every sample the device gets and every meter
// reading is finite, the usable samples still play, and the user is told once
// (at open; playing on says nothing more). A loud but usable file says nothing.
TEST(ProcessorEndToEnd, UnusableSamplesOfAFilePlayAsSilenceAndAreToldOnce)
{
    struct Case
    {
        const char* name;
        float level;
        int every; // every n-th sample NaN, +Inf or -Inf in turn; 0: none
        bool told, tonePlays;
    };
    const Case cases[] = {
        {"NaN and infinities in a tone", 0.01f, 997, true, true},
        {"a tone at 1e30", 1e30f, 997, true, false},
        {"a tone at 1e6, nothing invalid", 1e6f, 0, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        App app("Omnidirectional");
        TempFolder tmp;
        const juce::File wav = tmp.file("invalid.wav");
        ASSERT_GE(writeInvalidFloatFile(wav, kOutRate, 2.0, 1000.0, c.level, c.every), 0);
        ScriptedDialogs* dialogs = nullptr;
        std::unique_ptr<Document> doc;
        ui->call(
            [&]
            {
                auto scripted = std::make_unique<ScriptedDialogs>();
                dialogs = scripted.get();
                app.core->dialogs = std::move(scripted);
                doc = std::make_unique<Document>(app.core.get());
                ASSERT_TRUE(doc->open(wav.getFullPathName().toStdString()));
                ASSERT_TRUE(app.core->setMode(Mode::play, doc.get()));
                // The test's ticks drive the refill and the meters in simulated time.
                doc->stopTimer();
            });
        awaitStart(*ui, *app.core);
        ASSERT_TRUE(doc);
        tervik::sim::SimAudioDevice* out = app.output();
        ASSERT_NE(out, nullptr);
        constexpr int blocks = 150; // 1.6 s
        bool metersFinite = true;
        for (int b = 0; b < blocks; ++b)
        {
            if (b % 3 == 0)
                ui->call(
                    [&]
                    {
                        doc->timerCallback();
                        for (const auto& m : doc->monitor.meters.meters)
                            metersFinite = metersFinite && std::isfinite(m->smoothed) && std::isfinite(m->peak);
                    });
            ASSERT_EQ(out->pump(1), 1);
        }
        std::int64_t invalid = 0;
        ui->call(
            [&]
            {
                EXPECT_FALSE(doc->monitor.meters.meters.empty());
                invalid = doc->model.audioFile.invalidSamples;
                app.core->setMode(Mode::stop, doc.get());
                app.core->deviceManager.closeAudioDevice();
            });
        const Sound played = readSound(juce::File(juce::String(outputFile)));
        ASSERT_GE(played.samples.getNumSamples(), blocks * kBlock);
        std::int64_t nonFinite = 0;
        for (int ch = 0; ch < played.samples.getNumChannels(); ++ch)
            for (int i = 0; i < played.samples.getNumSamples(); ++i)
                nonFinite += !std::isfinite(played.samples.getSample(ch, i));
        std::printf("figures: %s: %lld unusable samples read as 0, %lld non-finite samples reached the device\n",
                    c.name, static_cast<long long>(invalid), static_cast<long long>(nonFinite));
        EXPECT_EQ(nonFinite, 0);
        EXPECT_TRUE(metersFinite);
        EXPECT_EQ(invalid > 0, c.told);
        const double tone = dB(amplitudeAt(played, 0, 1000.0, 0.2, 1.4));
        if (c.tonePlays)
            EXPECT_GT(tone, -40.0) << "the usable samples play";
        else
            EXPECT_FALSE(std::isfinite(tone) && tone > -40.0) << "nothing usable: silence";
        ui->call(
            [&]
            {
                ASSERT_EQ(dialogs->shown.size(), c.told ? 1u : 0u);
                if (c.told)
                {
                    EXPECT_EQ(dialogs->shown[0].icon, Dialogs::Icon::warning);
                    EXPECT_EQ(dialogs->shown[0].text,
                              "The file invalid.wav holds invalid samples (not a number, infinite or out of "
                              "range). They play and export as silence.");
                }
                doc.reset();
            });
    }
}

namespace
{
// The CPU time the message thread `ui` has used so far, seconds.
double messageThreadCpu()
{
    static const clockid_t id = cpuClockOf([](auto f) { ui->call(f); });
    return cpuSeconds(id);
}
} // namespace

// The message thread's own CPU time in a user's start (monitoring on, Rec,
// Play, a new block size from the device settings): the request (the click and
// the messages it posts, the device's start among them) and the swap of what
// the graph edits' worker built, each timed by itself. Fails at 16 ms.
TEST(ProcessorEndToEnd, DeviceStartsCostTheMessageThreadAFewMilliseconds)
{
    App app("SPS32");
    ASSERT_TRUE(app.openTone());
    Transport& transport = app.core->transport;
    // Every swap the worker posts, timed on the message thread.
    std::mutex swapsMutex;
    std::vector<double> swaps;
    ui->call(
        [&] {
            app.core->processor.graph.setPost(timedSwaps(cpuClockOf([](auto f) { f(); }), swapsMutex, swaps));
        });
    const auto setBlock = [&](int block)
    {
        auto setup = app.core->deviceManager.getAudioDeviceSetup();
        setup.bufferSize = block;
        EXPECT_EQ(app.core->deviceManager.setAudioDeviceSetup(setup, true), juce::String());
    };
    struct Case
    {
        const char* name;
        bool monitored;               // monitoring runs before and after
        std::function<void()> reopen; // before the request (may be empty)
        std::function<void()> start;  // the request, with the messages it posts
        std::function<void()> stop;
    };
    const Case cases[] = {
        {"monitoring on",
         false,
         {},
         [&] { transport.setMonitoring(true, &app.document); },
         [&] { transport.setMonitoring(false, &app.document); }},
        {"Rec",
         false,
         {},
         [&] { EXPECT_TRUE(transport.setMode(Mode::record, &app.document)); },
         [&] { transport.setMode(Mode::stop, &app.document); }},
        {"Play",
         false,
         {},
         [&] { EXPECT_TRUE(transport.setMode(Mode::play, &app.document)); },
         [&] { transport.setMode(Mode::stop, &app.document); }},
        // The manager reopens the device (JUCE's and the simulator's work,
        // printed); the application starts it again with its callback on the
        // manager's change message, the request timed here.
        {"a new block size", true, [&] { setBlock(256); }, [] {}, [&] { setBlock(kBlock); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<double> request, swap, wall, reopen;
        for (int run = 0; run < 4; ++run)
        {
            if (c.monitored)
            {
                ui->call([&] { transport.setMonitoring(true, &app.document); });
                awaitStart(*ui, *app.core);
            }
            if (c.reopen)
            {
                const double r0 = messageThreadCpu();
                ui->call(c.reopen);
                reopen.push_back(messageThreadCpu() - r0);
            }
            {
                const std::lock_guard lock(swapsMutex);
                swaps.clear();
            }
            const auto wall0 = std::chrono::steady_clock::now();
            const double cpu0 = messageThreadCpu();
            ui->call(c.start);
            ASSERT_TRUE(ui->drain());
            request.push_back(messageThreadCpu() - cpu0);
            awaitStart(*ui, *app.core);
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
            {
                const std::lock_guard lock(swapsMutex);
                ASSERT_FALSE(swaps.empty()) << "the start was swapped in";
                swap.push_back(*std::max_element(swaps.begin(), swaps.end()));
            }
            ui->call([&] { EXPECT_TRUE(app.core->processor.attached()); });
            EXPECT_TRUE(app.core->processor.currentInput.load()) << "the graph the device needs";
            ui->call(c.stop);
            if (c.monitored) ui->call([&] { transport.setMonitoring(false, &app.document); });
            ASSERT_TRUE(ui->drain());
        }
        const auto figures = [](std::vector<double> v)
        {
            std::sort(v.begin(), v.end());
            return std::pair{v[v.size() / 2] * 1e3, v.back() * 1e3};
        };
        const auto [rm, rw] = figures(request);
        const auto [sm, sw] = figures(swap);
        const auto [wm, ww] = figures(wall);
        std::printf(
            "%s, the message thread's CPU, median / worst of %zu: request %.2f / %.2f ms, swap %.2f / "
            "%.2f ms (start to swap: wall %.0f / %.0f ms)",
            c.name, request.size(), rm, rw, sm, sw, wm, ww);
        if (!reopen.empty())
        {
            const auto [om, ow] = figures(reopen);
            std::printf("; the manager's reopening before it %.2f / %.2f ms", om, ow);
        }
        std::printf("\n");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(rw, 16.0) << "the request's own CPU time on the message thread, ms";
        EXPECT_LT(sw, 16.0) << "the swap's own CPU time on the message thread, ms";
#endif
    }
}
