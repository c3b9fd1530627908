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
#include "window/document.h"

#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"
#include "message_thread.h"
#include "sim/simaudio.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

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
                tOut += kOutPeriod;
            }
        }
    }

    TempFolder settings;
    SimulatedTime time;
    std::unique_ptr<AppCore> core;
    BareDocument document;
    std::int64_t micBlocks = 0;
    double tOut = 0;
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
    TempFolder tmp;
    const juce::File wav = tmp.file("tone.wav");
    ASSERT_TRUE(writeArrayFile(wav, 44100.0, 3.0, 1000.0, 0.01f));
    BareDocument& doc = app.document;
    {
        std::lock_guard lock(doc.mutex);
        doc.file.name = wav.getFullPathName().toStdString();
        doc.file.seek(0, 2);
        doc.file.init();
    }
    ASSERT_EQ(doc.file.info.rate, 44100.0f);
    ui->call([&] { ASSERT_TRUE(app.core->transport.setMode(Mode::play, &doc)); });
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
        });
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
    // Ticks every 33 ms of simulated time: the source is at the front for 2 s,
    // then at the back.
    double t = 0;
    const auto tick = [&]
    {
        t += 1.0 / 30.0;
        app.run(t);
        ui->call([&] { doc->timerCallback(); });
    };
    while (t < 1.5)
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
    while (t < 3.5)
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
