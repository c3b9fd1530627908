// What the recorder's tests share: the real application parts on the simulated
// microphone and the simulated output device, both pumped by hand in simulated
// time, the document timer ticked every 33 ms of simulated time, and reading
// what was recorded (libsndfile, sox, a fitted sine, the metadata bits).
#pragma once

#include "app/app_fixture.h"
#include "app/document/model_fixture.h"
#include "app/scripted_dialogs.h"
#include "window/document.h"

#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"
#include "message_thread.h"
#include "sim/simaudio.h"

#include <sndfile.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

namespace apptest::rec
{
inline constexpr double kMicRate = 96000.0;
inline constexpr double kMicPeriod = 192.0 / kMicRate;
inline constexpr double kTone = 1000.0;
inline constexpr double kToneLevel = 0.1; // -20 dBFS
inline constexpr double kTick = 1.0 / 30.0;

inline std::unique_ptr<tervik::test::MessageThread> ui;

// The program's message thread and simulated devices, for the scene `scene`.
class SceneEnvironment : public ::testing::Environment
{
public:
    explicit SceneEnvironment(std::string s) : scene(std::move(s)) {}
    void SetUp() override
    {
        setenv("TERVIK_SIMULATOR", scene.c_str(), 1);
        tervik::sim::installSimulator();
        ui = std::make_unique<tervik::test::MessageThread>();
    }
    void TearDown() override
    {
        ui->call([] { tervik::closeAllMicrophones(); });
        ui.reset();
    }

private:
    std::string scene;
};

// An application on the simulated output device at `rate`, its temporary folder
// of its own, scripted boxes, and one document.
struct App
{
    explicit App(double rate, int block = 512) : outRate(rate), outPeriod(block / rate)
    {
        ui->call(
            [&]
            {
                tervik::DiskAudio::tmpDir = tmp.path;
                writeSettings(settings.file("Tervik.settings"), rate, block, "Omnidirectional");
                core = std::make_unique<AppCore>();
                core->startUp(settings.file("Tervik.settings"));
                core->processor.timeSource = &time;
                auto d = std::make_unique<ScriptedDialogs>();
                dialogs = d.get();
                core->dialogs = std::move(d);
                doc = std::make_unique<Document>(core.get());
            });
    }
    ~App()
    {
        ui->call(
            [&]
            {
                core->setMode(Mode::stop, doc.get());
                core->setMonitoring(false, doc.get());
            });
        ui->drain();
        ui->call(
            [&]
            {
                doc.reset();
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
    std::shared_ptr<tervik::Output> recordOutput() const
    {
        auto input = core->processor.currentInput.load();
        if (!input) return nullptr;
        std::lock_guard lock(input->outputMutex);
        return input->outputs.size() > 2 ? input->outputs[2] : nullptr;
    }
    // Pumps the devices in simulated time up to `until` seconds: the microphone
    // only while a live input runs.
    void run(double until)
    {
        awaitStart(*ui, *core);
        auto input = live();
        tervik::SoundDev* mic = input ? input->soundDev.get() : nullptr;
        auto* micDevice = mic ? dynamic_cast<tervik::sim::SimAudioDevice*>(mic->device.get()) : nullptr;
        tervik::sim::SimAudioDevice* out = output();
        ASSERT_NE(out, nullptr);
        while (tOut < until)
        {
            const double micAt = static_cast<double>(micBlocks) * kMicPeriod + 0.2e-3 * jitter(random);
            if (micDevice != nullptr && micAt <= tOut)
            {
                time.seconds = micAt;
                if (micDevice->pump(1) != 1)
                {
                    micDevice = nullptr; // stopped with the transport
                    continue;
                }
                std::lock_guard lock(mic->callbackMutex);
                mic->lastCallback = time.at(micAt);
                ++micBlocks;
            }
            else
            {
                time.seconds = tOut;
                const double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
                out->pump(1);
                blockSeconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
                if (afterOutputBlock) afterOutputBlock();
                tOut += outPeriod;
            }
        }
    }
    // Advances the devices by `seconds` in steps of one to seven microphone
    // blocks (drawn from `random`), without the message thread; the recorder's
    // thread catches up every quarter of a second (well inside its ring) and at
    // the end.
    void advance(double seconds, std::mt19937& random)
    {
        const double until = t + seconds;
        double synced = t;
        while (t < until)
        {
            t = std::min(until, t + kMicPeriod * static_cast<double>(1 + random() % 7));
            run(t);
            if (t - synced >= 0.25)
            {
                doc->model.recorder.sync();
                synced = t;
            }
        }
        doc->model.recorder.sync();
    }
    // One timer period of simulated time; the recorder's thread writes what it
    // brought (as it would keep up in real time); then the document's tick.
    void tick()
    {
        t += kTick;
        run(t);
        doc->model.recorder.sync();
        ui->call([&] { doc->timerCallback(); });
    }
    // The microphone's frame count: the capture frame a key pressed now takes.
    std::int64_t micFrames() const
    {
        auto input = live();
        return input && input->soundDev ? input->soundDev->ring.loadWriteCount() : -1;
    }
    // Monitoring on; the document's timer stays stopped: the test ticks in
    // simulated time.
    void startMonitoring()
    {
        ui->call(
            [&]
            {
                core->setMonitoring(true, doc.get());
                doc->stopTimer();
            });
    }
    // Monitoring for a moment (the microphone has delivered, the outputs are set
    // up at its temperature), then Rec from the bar's position.
    void startRecording()
    {
        startMonitoring();
        while (t < 0.3)
            tick();
        ui->call(
            [&]
            {
                recKey = micFrames();
                ASSERT_TRUE(core->setMode(Mode::record, doc.get()));
                core->setMonitoring(false, doc.get());
                doc->stopTimer();
            });
    }
    // Stop (its capture frame kept in stopKey), a tick for the take's last
    // frames, the take written to its end and shown; returns the recording's
    // frames.
    std::int64_t stopRecording()
    {
        ui->call(
            [&]
            {
                stopKey = micFrames();
                ASSERT_TRUE(core->setMode(Mode::stop, doc.get()));
            });
        tick();
        std::int64_t frames = 0;
        ui->call(
            [&]
            {
                doc->model.recorder.finish();
                doc->timerCallback();
                frames = doc->model.audioFile.pos / 84;
            });
        return frames;
    }
    // Save As through the scripted chooser.
    void saveAs(const juce::File& file)
    {
        ui->call(
            [&]
            {
                doc->saveAs(false, false);
                ASSERT_EQ(dialogs->choosers.size(), 1u);
                dialogs->choose(file);
            });
    }

    double outRate, outPeriod;
    TempFolder settings, tmp, files;
    SimulatedTime time;
    std::unique_ptr<AppCore> core;
    ScriptedDialogs* dialogs = nullptr;
    std::unique_ptr<Document> doc;
    std::int64_t micBlocks = 0;
    std::int64_t recKey = -1;  // the microphone's frame count at startRecording's Rec
    std::int64_t stopKey = -1; // ... at stopRecording's Stop
    double tOut = 0, t = 0;
    // Called on the test's thread after every output-device block run() pumps;
    // blockSeconds is the CPU time of that block's callback (this thread's: the
    // manual pace runs it here).
    std::function<void()> afterOutputBlock;
    double blockSeconds = 0;
    std::mt19937 random{1};
    std::uniform_real_distribution<double> jitter{0.0, 1.0};
};

// A sound file as libsndfile reads it.
struct Read
{
    SF_INFO info{};
    std::vector<float> samples;     // interleaved
    std::vector<std::int32_t> ints; // interleaved, full scale 2^31
};
inline Read readFile(const std::string& path)
{
    Read r;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &r.info);
    if (f == nullptr) return r;
    const auto n = static_cast<std::size_t>(r.info.frames * r.info.channels);
    r.ints.resize(n);
    sf_readf_int(f, r.ints.data(), r.info.frames);
    sf_seek(f, 0, SEEK_SET);
    r.samples.resize(n);
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    sf_readf_float(f, r.samples.data(), r.info.frames);
    sf_close(f);
    return r;
}

// What sox says of a file: `sox --i -<what>`.
inline std::string soxInfo(const std::string& path, char what)
{
    std::string cmd = std::string("sox --i -") + what + " '" + path + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r"))
    {
        char buf[256];
        while (fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A sine of `hz` fitted (least squares, with an offset) to channel c of frames
// [from, to): amplitude and the largest residual RMS over windows of `window`
// frames, relative to the amplitude.
struct Fit
{
    double amplitude = 0, worstResidual = 0;
    double phase = 0; // of the fitted sine at frame 0, radians
};
inline Fit fitSine(const Read& r, int c, double hz, std::int64_t from, std::int64_t to, int window)
{
    const int ch = r.info.channels;
    const double w = 2 * std::numbers::pi * hz / r.info.samplerate;
    // Normal equations of [cos, sin, 1].
    double m[3][3] = {}, v[3] = {};
    for (std::int64_t i = from; i < to; ++i)
    {
        const double b[3] = {std::cos(w * i), std::sin(w * i), 1.0};
        const double x = r.samples[static_cast<std::size_t>(i * ch + c)];
        for (int a = 0; a < 3; ++a)
        {
            v[a] += b[a] * x;
            for (int k = 0; k < 3; ++k)
                m[a][k] += b[a] * b[k];
        }
    }
    // Cramer's rule.
    const auto det = [](double a[3][3])
    {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    double coef[3];
    const double d = det(m);
    for (int k = 0; k < 3; ++k)
    {
        double mk[3][3];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                mk[a][b] = b == k ? v[a] : m[a][b];
        coef[k] = det(mk) / d;
    }
    Fit f;
    f.amplitude = std::hypot(coef[0], coef[1]);
    f.phase = std::atan2(-coef[1], coef[0]);
    for (std::int64_t a = from; a + window <= to; a += window)
    {
        double e = 0;
        for (std::int64_t i = a; i < a + window; ++i)
        {
            const double model = coef[0] * std::cos(w * i) + coef[1] * std::sin(w * i) + coef[2];
            const double x = r.samples[static_cast<std::size_t>(i * ch + c)];
            e += (x - model) * (x - model);
        }
        f.worstResidual = std::max(f.worstResidual, std::sqrt(e / window) / f.amplitude);
    }
    return f;
}

// Word k of the metadata as the lowest bits (at `bits` resolution) of channels
// 16k to 16k+15 of frame `frame`.
inline std::uint16_t wordAt(const Read& r, std::int64_t frame, int k, int bits)
{
    std::uint16_t word = 0;
    for (int j = 0; j < 16; ++j)
    {
        const std::int32_t x = r.ints[static_cast<std::size_t>(frame * r.info.channels + 16 * k + j)];
        word |= static_cast<std::uint16_t>(((x >> (32 - bits)) & 1) << j);
    }
    return word;
}
} // namespace apptest::rec
