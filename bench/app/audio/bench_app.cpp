// The application's audio callback against the engine's own live path, as CPU
// time per second of audio over a simulated minute.
//
// Both runs hear the same microphone (84 channels at 96 kHz in 192-frame blocks,
// 50 ppm fast, its capture callback fed the same recorded second in a loop) and
// render "Ambisonics 1st order" into 512-frame blocks of a 48 kHz output device
// with two channels; both carry the document's view output (slot 1, "Ambisonics
// 1st order"), which a 33 ms timer renders and resamples to 24 kHz as the
// document timer does.
//
//   engine       the engine's live path (graph/livepath_juce.h) for output 0 and
//                a plain copy into the device's channels: what bench_graph
//                measures;
//   application  the application's whole callback (app/processor.h): the same
//                path behind the current input's slot, the current document's
//                hold, the gain ramp and the device channel rule.
//
// The difference of the callback totals is what the application adds; the goal
// is at most 1 % of a core. One thread; the two runs alternate in every one of
// five repetitions (engine first in even ones); the table gives the medians and
// the worst run beside them.
#include "audio/audioblock.h"
#include "audio/processor.h"
#include "audio/transport.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputstate.h"
#include "graph/livepath_juce.h"
#include "graph/output.h"
#include "recording/diskaudio.h"

#include "livesetup.h"
#include "measure.h"
#include "sim/simaudio.h"
#include "sim/simrender.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
constexpr double kDeviceRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kDeviceChannels = 2;
constexpr double kMicRate = 96000.0;
constexpr int kMicBlock = 192;
constexpr double kPpm = 50.0;
constexpr double kMinute = 60.0;
constexpr double kTick = 1.0 / 30.0; // the document timer
constexpr const char* kMonitor = "Ambisonics 1st order";
constexpr const char* kScene = "mic=00A1B2;pace=manual;temp=21;src=sine:1k@az30,-40dBFS;diffuse=-70dBFS";

using tervik::bench::Clock;
using tervik::bench::seconds;

// One run's CPU per second of audio.
struct Figures
{
    double capture = 0;  // the microphone's capture callback
    double callback = 0; // the output device's callback, whole
    double view = 0;     // the timer's view output: rendering and resampling
};
std::vector<Figures> engineRuns, appRuns;

tervik::bench::LoopedCapture& recorded()
{
    static tervik::bench::LoopedCapture r(kScene, kMicRate, kMicBlock);
    return r;
}

// Simulated time from an epoch.
struct SimulatedTime : AppProcessor::TimeSource
{
    tervik::SteadyTime at(double s) const
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(s));
    }
    tervik::SteadyTime now() noexcept override { return at(seconds); }
    tervik::SteadyTime epoch = std::chrono::steady_clock::now();
    double seconds = 0;
};

// The output device as the callback's start notification sees it.
class FixedDevice : public juce::AudioIODevice
{
public:
    FixedDevice() : juce::AudioIODevice("bench output", "bench") {}
    juce::StringArray getOutputChannelNames() override { return {"L", "R"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {kDeviceRate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {kBlock}; }
    int getDefaultBufferSize() override { return kBlock; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start(juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return kBlock; }
    double getCurrentSampleRate() override { return kDeviceRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
};

struct NoDevice : TransportDevice
{
    bool hasDevice() override { return false; }
    bool isRunning() override { return false; }
    void requestStop() override {}
    void clearStopRequest() override {}
    void restartWithCallback() override {}
    void setScreenSaverEnabled(bool) override {}
    void commandStatusChanged() override {}
};

struct BareDocument : TransportDocument
{
    BareDocument() : file(sfile_info{0, 3, 84, 48000.0f}) {}
    bool barDragging() const noexcept override { return false; }
    double barSeconds() override { return 0; }
    tervik::MetaDiskAudio& recording() override { return file; }
    std::mutex& recordingMutex() override { return mutex; }
    void startRecording(double) override {}
    void stopRecording() override {}
    void startTransportTimer() override {}
    void stopTransportTimer() override {}
    void clearViewAndMeters() override {}
    void gotFocus() override {}
    void lostFocus() override {}
    tervik::MetaDiskAudio file;
    std::mutex mutex;
};

// The view output of a document on `s`, rebuilt into `slot`.
void addViewOutput(tervik::InputState& s, tervik::InputSlot& slot)
{
    tervik::InputState::Token token(s.mutex, slot, s);
    auto view = s.makeOutput(1);
    view->LF = 0;
    view->bufferSize = 9600;
    view->setBeamformer(kMonitor);
    token.release();
}

// The simulated minute: the capture blocks due before each output block, the
// output block (`block`, timed by the caller), and the timer's view output
// every 33 ms.
template <class Block> Figures minute(tervik::DeviceInput& live, SimulatedTime& time, Block&& block)
{
    tervik::SoundDev& mic = *live.soundDev;
    std::shared_ptr<tervik::Output> view;
    {
        std::lock_guard lock(live.outputMutex);
        view = live.outputs.at(1);
    }
    std::vector<float> viewBlock(1600 * 4);
    const juce::AudioIODeviceCallbackContext context{};
    const double micPeriod = kMicBlock / (kMicRate * (1 + kPpm * 1e-6)), outPeriod = kBlock / kDeviceRate;
    Figures f;
    std::int64_t micBlocks = 0, outBlocks = 0, ticks = 0;
    const juce::ScopedNoDenormals noDenormals;
    while (static_cast<double>(outBlocks) * outPeriod < kMinute)
    {
        const double tOut = static_cast<double>(outBlocks + 1) * outPeriod;
        while (static_cast<double>(micBlocks + 1) * micPeriod <= tOut)
        {
            const auto t0 = Clock::now();
            mic.audioDeviceIOCallbackWithContext(recorded().at(micBlocks * kMicBlock), 84, nullptr, 0,
                                                 kMicBlock, context);
            f.capture += seconds(t0, Clock::now());
            std::lock_guard lock(mic.callbackMutex);
            mic.lastCallback = time.at(static_cast<double>(micBlocks + 1) * micPeriod);
            ++micBlocks;
        }
        time.seconds = tOut;
        const auto t0 = Clock::now();
        block();
        f.callback += seconds(t0, Clock::now());
        ++outBlocks;
        if (static_cast<double>(ticks + 1) * kTick <= tOut)
        {
            const auto v0 = Clock::now();
            view->proc(tervik::ParallelPool::single);
            tervik::quickResample(*view, 24000.0f, 1600, viewBlock.data(), 0);
            f.view += seconds(v0, Clock::now());
            ++ticks;
        }
    }
    const double audio = static_cast<double>(outBlocks) * outPeriod;
    f.capture /= audio;
    f.callback /= audio;
    f.view /= audio;
    return f;
}

Figures engineRun()
{
    tervik::InputState s;
    tervik::InputSlot slot;
    tervik::bench::openLiveMonitor(s, slot, kDeviceRate, kBlock, 47, kMonitor);
    addViewOutput(s, slot);
    auto live = std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load());
    Figures f;
    if (!live) return f;
    SimulatedTime time;
    tervik::LivePath path(tervik::LivePath::Unlocked::feedInput);
    tervik::ParallelPool pool(1);
    const int channels = live->outputs[0]->filter->beams;
    std::vector<float> rendered(static_cast<std::size_t>(kBlock) * static_cast<std::size_t>(channels));
    std::vector<std::vector<float>> device(kDeviceChannels, std::vector<float>(kBlock));
    {
        const tervik::AudioThreadScope audioThread;
        f = minute(*live, time,
                   [&]
                   {
                       const int C = path.block(*live, time.now(), kBlock, rendered.data(), channels, pool);
                       for (int c = 0; c < kDeviceChannels; ++c)
                           for (int j = 0; j < kBlock; ++j)
                               device[static_cast<std::size_t>(c)][static_cast<std::size_t>(j)] =
                                   c < C
                                       ? rendered[static_cast<std::size_t>(j) * static_cast<std::size_t>(C) +
                                                  static_cast<std::size_t>(c)]
                                       : 0.0f;
                   });
    }
    {
        tervik::InputState::Token token(s.mutex, slot, s);
        s.start = false;
        token.release();
    }
    slot.store(nullptr);
    live.reset();
    tervik::releaseRetired();
    return f;
}

Figures appRun()
{
    NoDevice noDevice;
    Transport transport(noDevice);
    std::atomic<float> gain{1.0f};
    AppProcessor processor(transport, gain);
    {
        std::lock_guard lock(processor.inputState.mutex);
        processor.inputState.outputs.at(0)->setBeamformer(kMonitor);
    }
    addViewOutput(processor.inputState, processor.currentInput);
    BareDocument doc;
    transport.monitoring = true;
    transport.currentDocument.set(&doc);
    SimulatedTime time;
    processor.timeSource = &time;
    FixedDevice device;
    processor.audioDeviceAboutToStart(&device);
    auto live = std::dynamic_pointer_cast<tervik::DeviceInput>(processor.currentInput.load());
    Figures f;
    if (!live) return f;
    std::vector<std::vector<float>> out(kDeviceChannels, std::vector<float>(kBlock));
    float* outputs[kDeviceChannels] = {out[0].data(), out[1].data()};
    const juce::AudioIODeviceCallbackContext context{};
    f = minute(*live, time,
               [&] {
                   processor.audioDeviceIOCallbackWithContext(nullptr, 0, outputs, kDeviceChannels, kBlock,
                                                              context);
               });
    live.reset();
    processor.audioDeviceStopped();
    transport.currentDocument.release(&doc);
    tervik::releaseRetired();
    return f;
}

void BM_AppAgainstEngine(benchmark::State& state)
{
    for (auto _ : state)
    {
        const bool engineFirst = engineRuns.size() % 2 == 0;
        if (engineFirst) engineRuns.push_back(engineRun());
        appRuns.push_back(appRun());
        if (!engineFirst) engineRuns.push_back(engineRun());
    }
    state.counters["engine_cpu_%"] = 100 * engineRuns.back().callback;
    state.counters["app_cpu_%"] = 100 * appRuns.back().callback;
}
BENCHMARK(BM_AppAgainstEngine)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
} // namespace

int main(int argc, char** argv)
{
    setenv("TERVIK_SIMULATOR", kScene, 1);
    tervik::sim::installSimulator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::vector<double> engine, app, added, view, capture;
    for (std::size_t i = 0; i < std::min(engineRuns.size(), appRuns.size()); ++i)
    {
        engine.push_back(100 * engineRuns[i].callback);
        app.push_back(100 * appRuns[i].callback);
        added.push_back(100 * (appRuns[i].callback - engineRuns[i].callback));
        view.push_back(100 * appRuns[i].view);
        capture.push_back(100 * appRuns[i].capture);
    }
    const auto e = tervik::bench::stats(engine, false), a = tervik::bench::stats(app, false),
               d = tervik::bench::stats(added, false), v = tervik::bench::stats(view, false),
               c = tervik::bench::stats(capture, false);
    std::printf(
        "\nThe application's output callback against the engine's live path, \"%s\" monitor, "
        "microphone 96 kHz (%+.0f ppm) to %.0f Hz in %d-frame blocks, over a simulated minute; %% of one "
        "core (median of %zu runs, worst in brackets)\n",
        kMonitor, kPpm, kDeviceRate, kBlock, d.runs);
    std::printf("  engine live path, output callback   %6.2f %%  (%6.2f)\n", e.median, e.worst);
    std::printf("  application callback                %6.2f %%  (%6.2f)\n", a.median, a.worst);
    std::printf("  added by the application           %+6.3f %%  (%+6.3f; goal at most 1 %%)\n", d.median,
                d.worst);
    std::printf("  capture callback (both)             %6.2f %%\n", c.median);
    std::printf("  view output, document timer         %6.2f %%  (%6.2f)\n", v.median, v.worst);
    tervik::closeAllMicrophones();
    return 0;
}
