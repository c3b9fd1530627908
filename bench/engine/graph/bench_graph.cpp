// The whole live path of the monitor, as CPU time per second of audio over a
// simulated minute: the microphone's capture callback (84 channels at 96 kHz in
// 192-frame blocks, metadata stripped), and per 512-frame block of a 48 kHz
// output device the clock step, the input half (one transform per block), the
// monitor output's rendering (kernel refresh, convolution, IIR cascade, tone
// canceller) and the six-tap resampling into the device's block, all through the
// engine's live path (graph/livepath_juce.h) as the application's callback runs it;
// the resampling's figure includes the copy into the device's channels. The graph is
// built by an edit token on the simulated microphone; both devices are driven
// by hand in simulated time (the microphone 50 ppm fast), without waiting.
//
// One thread. The minute runs five times per beamformer; after the runs the
// program prints the per-stage table of the median run (by total) with the
// worst run's total beside it, and the goals.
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
#include <vector>

namespace
{
constexpr double kDeviceRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kMicRate = 96000.0;
constexpr int kMicBlock = 192;
constexpr double kPpm = 50.0;
constexpr double kMinute = 60.0;
constexpr const char* kScene = "mic=00A1B2;pace=manual;temp=21;src=sine:1k@az30,-20dBFS;diffuse=-50dBFS";

struct Figures
{
    int channels = 0;
    double capture = 0, clock = 0, input = 0, render = 0, resample = 0;
    double total() const { return capture + clock + input + render + resample; }
};
std::map<std::string, std::vector<Figures>> figures; // one entry per run

void BM_LivePath(benchmark::State& state, const char* beamformer)
{
    static tervik::bench::LoopedCapture recorded(kScene, kMicRate, kMicBlock);
    tervik::InputState s;
    tervik::InputSlot slot;
    auto live = tervik::bench::openLiveMonitor(s, slot, kDeviceRate, kBlock, 47, beamformer);
    if (!live)
    {
        state.SkipWithError("no live input");
        return;
    }
    tervik::SoundDev& mic = *live->soundDev;
    const int channels = live->outputs[0]->filter->beams;
    // The application's callback: the engine's live path for output 0 into an
    // interleaved block, then the copy into the device's channels.
    tervik::LivePath path(tervik::LivePath::Unlocked::feedInput);
    tervik::LivePath::StageSeconds stages;
    path.stageSeconds = &stages;
    tervik::ParallelPool pool(1);
    std::vector<float> rendered(std::size_t(kBlock) * std::size_t(channels));
    std::vector<std::vector<float>> device(static_cast<std::size_t>(channels), std::vector<float>(kBlock));
    const juce::AudioIODeviceCallbackContext context{};

    double capture = 0;
    std::int64_t micBlocks = 0, outBlocks = 0, firstLocked = -1, silentAfter = 0;
    const auto epoch = std::chrono::steady_clock::now();
    const auto at = [&](double seconds)
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    };
    const double micPeriod = kMicBlock / (kMicRate * (1 + kPpm * 1e-6)), outPeriod = kBlock / kDeviceRate;
    const tervik::AudioThreadScope audioThread;
    const juce::ScopedNoDenormals noDenormals;
    for (auto _ : state)
    {
        while (double(outBlocks) * outPeriod < kMinute)
        {
            const double tOut = double(outBlocks + 1) * outPeriod;
            // Every capture block due before this output block, stamped at its time.
            while (double(micBlocks + 1) * micPeriod <= tOut)
            {
                const auto t0 = std::chrono::steady_clock::now();
                mic.audioDeviceIOCallbackWithContext(recorded.at(micBlocks * kMicBlock), 84, nullptr, 0,
                                                     kMicBlock, context);
                capture += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                {
                    std::lock_guard lock(mic.callbackMutex);
                    mic.lastCallback = at(double(micBlocks + 1) * micPeriod);
                }
                ++micBlocks;
            }
            const int C = path.block(*live, at(tOut), kBlock, rendered.data(), channels, pool);
            const auto t0 = std::chrono::steady_clock::now();
            for (int c = 0; c < channels; ++c)
                for (int j = 0; j < kBlock; ++j)
                    device[std::size_t(c)][std::size_t(j)] =
                        c < C ? rendered[std::size_t(j) * std::size_t(C) + std::size_t(c)] : 0.0f;
            stages.resample += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (C > 0 && firstLocked < 0) firstLocked = outBlocks;
            if (C == 0 && firstLocked >= 0) ++silentAfter;
            ++outBlocks;
        }
    }
    const double audio = double(outBlocks) * outPeriod;
    Figures& f = figures[beamformer].emplace_back();
    f.channels = channels;
    f.capture = capture / audio;
    f.clock = stages.clock / audio;
    f.input = stages.input / audio;
    f.render = stages.render / audio;
    f.resample = stages.resample / audio;
    state.counters["cpu_%"] = 100 * f.total();
    state.counters["locked_after_blocks"] = double(firstLocked);
    state.counters["silent_blocks"] = double(silentAfter);

    {
        tervik::InputState::Token token(s.mutex, slot, s);
        s.start = false;
        token.release();
    }
    slot.store(nullptr);
    live.reset();
    tervik::releaseRetired();
}

const char* const kBeamformers[] = {"Ambisonics 1st order", "Ambisonics 3rd order"};

int registerAll()
{
    for (const char* name : kBeamformers)
        benchmark::RegisterBenchmark((std::string("live path/") + name).c_str(), BM_LivePath, name)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(5);
    return 0;
}
const int registered = registerAll();
} // namespace

int main(int argc, char** argv)
{
    setenv("TERVIK_SIMULATOR", kScene, 1);
    tervik::sim::installSimulator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "\nLive monitor path over a simulated minute: microphone 96 kHz (192-frame blocks, %+.0f ppm), "
        "output %.0f Hz in %d-frame blocks; %% of one core\n",
        kPpm, kDeviceRate, kBlock);
    std::printf("(the median run of %d by total, and the worst run's total)\n", 5);
    std::printf("%-22s %4s %8s %7s %7s %8s %9s %8s %8s %6s\n", "monitor output", "ch", "capture", "clock",
                "input", "render", "resample", "total", "worst", "goal");
    for (const char* name : kBeamformers)
    {
        std::vector<Figures> runs = figures[name];
        if (runs.empty()) continue;
        std::sort(runs.begin(), runs.end(),
                  [](const Figures& a, const Figures& b) { return a.total() < b.total(); });
        const Figures& f = runs[runs.size() / 2];
        std::printf("%-22s %4d %7.2f%% %6.3f%% %6.2f%% %7.2f%% %8.2f%% %7.2f%% %7.2f%% %5.1f%%\n", name,
                    f.channels, 100 * f.capture, 100 * f.clock, 100 * f.input, 100 * f.render,
                    100 * f.resample, 100 * f.total(), 100 * runs.back().total(),
                    f.channels <= 4 ? 2.5 : 5.0);
    }
    tervik::closeAllMicrophones();
    return 0;
}
