// The plug-in's processBlock as CPU time per second of audio over a simulated
// minute, beside the engine's live path for the same description: 48 kHz host
// blocks of 512 frames, the simulated microphone's capture (84 channels at 96 kHz
// in 192-frame blocks, 50 ppm fast) fed by hand in simulated time, without
// waiting, as bench_graph does. The capture callback is not counted in either
// figure (it runs on the microphone's thread in a host).
//
// With TERVIK_BENCH_PACED=SECONDS both run SECONDS of audio at real pace
// instead: each host block waits for its time, as in a host, so the kernels and
// spectra may leave the caches between blocks (what the test host measures).
//
// "engine": tervik::LivePath::block for output 0 as the plug-in's description
// has it (holdInput, a spectrum ring of 50 ms, an 8192-frame output ring), then
// the copy into the host's channels. "plug-in": VelmoraAudioProcessor::
// processBlock on a juce::AudioBuffer of the bus's channels (the same live path
// inside, plus the gain ramp and the copy rule). Both run in this process, one
// after the other, five times each; the program ends with the table of the
// median runs.
#include "PluginProcessor.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputstate.h"
#include "graph/livepath_juce.h"
#include "graph/output.h"

#include "livesetup.h"
#include "sim/simaudio.h"
#include "sim/simrender.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace
{
constexpr double kHostRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kMicRate = 96000.0;
constexpr int kMicBlock = 192;
constexpr double kPpm = 50.0;
double seconds = 60.0; // of audio per run
bool paced = false;    // host blocks at real pace
constexpr const char* kScene = "mic=00A1B2;pace=manual;temp=21;src=sine:1k@az30,-20dBFS;diffuse=-50dBFS";

std::map<std::string, std::vector<double>> percent; // "engine/<beamformer>" or "plug-in/<beamformer>"

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The simulated minute: the capture blocks due before each host block, then
// `block` (timed), for every host block of the minute; at real pace each host
// block starts no earlier than its time after `epoch`. Returns the CPU seconds
// the blocks took.
template <class Block>
double minute(tervik::SoundDev& mic, tervik::SteadyTime epoch, double& tOut, Block&& block)
{
    static tervik::bench::LoopedCapture recorded(kScene, kMicRate, kMicBlock);
    const juce::AudioIODeviceCallbackContext context{};
    const auto at = [&](double seconds)
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    };
    const double micPeriod = kMicBlock / (kMicRate * (1 + kPpm * 1e-6)), outPeriod = kBlock / kHostRate;
    std::int64_t micBlocks = 0;
    double spent = 0;
    for (std::int64_t b = 0; double(b) * outPeriod < seconds; ++b)
    {
        tOut = double(b + 1) * outPeriod;
        while (double(micBlocks + 1) * micPeriod <= tOut)
        {
            mic.audioDeviceIOCallbackWithContext(recorded.at(micBlocks * kMicBlock), 84, nullptr, 0,
                                                 kMicBlock, context);
            std::lock_guard lock(mic.callbackMutex);
            mic.lastCallback = at(double(micBlocks + 1) * micPeriod);
            ++micBlocks;
        }
        if (paced) std::this_thread::sleep_until(at(tOut));
        const double t0 = threadCpuSeconds();
        block(at(tOut));
        spent += threadCpuSeconds() - t0;
    }
    return spent;
}

juce::AudioChannelSet busFor(const std::string& beamformer)
{
    return beamformer == "Ambisonics 1st order" ? juce::AudioChannelSet::ambisonic(1)
                                                : juce::AudioChannelSet::ambisonic(3);
}

void BM_Engine(benchmark::State& state, const char* beamformer)
{
    tervik::InputState s;
    tervik::InputSlot slot;
    auto live = tervik::bench::openLiveMonitor(s, slot, kHostRate, kBlock, 5, beamformer);
    if (!live)
    {
        state.SkipWithError("no live input");
        return;
    }
    const int channels = live->outputs[0]->filter->beams;
    tervik::LivePath path(tervik::LivePath::Unlocked::holdInput);
    tervik::ParallelPool pool(1);
    std::vector<float> rendered(std::size_t(kBlock) * std::size_t(channels));
    juce::AudioBuffer<float> host(channels, kBlock);
    const tervik::AudioThreadScope audioThread;
    const juce::ScopedNoDenormals noDenormals;
    double tOut = 0, spent = 0;
    for (auto _ : state)
        spent = minute(*live->soundDev, std::chrono::steady_clock::now(), tOut,
                       [&](tervik::SteadyTime now)
                       {
                           const int C = path.block(*live, now, kBlock, rendered.data(), channels, pool);
                           for (int c = 0; c < channels; ++c)
                           {
                               float* out = host.getWritePointer(c);
                               for (int j = 0; j < kBlock; ++j)
                                   out[j] = c < C ? rendered[std::size_t(j) * std::size_t(C) + std::size_t(c)]
                                                  : 0.0f;
                           }
                       });
    percent[std::string("engine/") + beamformer].push_back(100 * spent / seconds);
    state.counters["cpu_%"] = 100 * spent / seconds;
    {
        tervik::InputState::Token token(s.mutex, slot, s);
        s.start = false;
        token.release();
    }
    slot.store(nullptr);
    live.reset();
    tervik::releaseRetired();
}

void BM_Plugin(benchmark::State& state, const char* beamformer)
{
    auto p = std::make_unique<VelmoraAudioProcessor>();
    auto layout = p->getBusesLayout();
    layout.inputBuses.getReference(0) = busFor(beamformer);
    layout.outputBuses.getReference(0) = busFor(beamformer);
    p->setBusesLayout(layout);
    const std::string text = std::string(R"({"LF":80,"beamformer":")") + beamformer +
                             R"(","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})";
    p->setStateInformation(text.data(), int(text.size()));
    double tOut = 0;
    tervik::SteadyTime epoch = std::chrono::steady_clock::now();
    p->clockSource = [&]
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(tOut));
    };
    p->setRateAndBufferSizeDetails(kHostRate, kBlock);
    p->prepareToPlay(kHostRate, kBlock);
    auto live = std::dynamic_pointer_cast<tervik::DeviceInput>(p->currentInput.load());
    if (!live)
    {
        state.SkipWithError("no live input");
        return;
    }
    juce::AudioBuffer<float> buffer(p->getTotalNumOutputChannels(), kBlock);
    juce::MidiBuffer midi;
    double spent = 0;
    for (auto _ : state)
    {
        epoch = std::chrono::steady_clock::now();
        spent =
            minute(*live->soundDev, epoch, tOut, [&](tervik::SteadyTime) { p->processBlock(buffer, midi); });
    }
    percent[std::string("plug-in/") + beamformer].push_back(100 * spent / seconds);
    state.counters["cpu_%"] = 100 * spent / seconds;
    p->releaseResources();
    live.reset();
    p.reset();
    tervik::releaseRetired();
}

const char* const kBeamformers[] = {"Ambisonics 1st order", "Ambisonics 3rd order"};

int registerAll()
{
    setenv("TERVIK_SIMULATOR", kScene, 1);
    tervik::sim::installSimulator();
    for (int repeat = 0; repeat < 5; ++repeat)
        for (const char* name : kBeamformers)
        {
            benchmark::RegisterBenchmark((std::string("engine/") + name).c_str(), BM_Engine, name)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
            benchmark::RegisterBenchmark((std::string("plug-in/") + name).c_str(), BM_Plugin, name)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    return 0;
}
const int registered = registerAll();

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}
} // namespace

int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    if (const char* pace = std::getenv("TERVIK_BENCH_PACED"))
    {
        paced = true;
        seconds = std::max(1.0, std::atof(pace));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nHost blocks of 512 frames at 48 kHz, %.0f s of audio %s, CPU in %% of one core (median of "
                "5 runs,\n"
                "capture callback not counted)\n",
                seconds, paced ? "at real pace" : "in simulated time");
    std::printf("%-24s %9s %9s %10s\n", "beamformer", "engine", "plug-in", "plug-in - engine");
    for (const char* name : kBeamformers)
    {
        const double engine = median(percent[std::string("engine/") + name]);
        const double plugin = median(percent[std::string("plug-in/") + name]);
        std::printf("%-24s %8.2f%% %8.2f%% %+9.2f%%\n", name, engine, plugin, plugin - engine);
    }
    tervik::releaseRetired();
    tervik::closeAllMicrophones();
    return 0;
}
