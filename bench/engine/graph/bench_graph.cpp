// The whole live path of the monitor, as CPU time per second of audio over a
// simulated minute: the microphone's capture callback (84 channels at 96 kHz in
// 192-frame blocks, metadata stripped), and per block of the output device (512
// frames at 48 kHz, or 1024 at 96 kHz: the same period) the clock step, the
// input half (one transform per block), the monitor output's rendering (kernel
// refresh, convolution, IIR cascade, tone canceller; its kernels band-limited
// for the device's rate) and the band-limited resampling into the device's
// block, all through the engine's live path (graph/livepath_juce.h) as the
// application's callback runs it; the resampling's figure includes the copy into
// the device's channels. The graph is built by an edit token on the simulated
// microphone; both devices are driven by hand in simulated time (the microphone
// 50 ppm fast), without waiting.
//
// One thread. The minute runs five times per beamformer and device rate, the
// two rates alternating; after the runs the program prints the per-stage table
// of the median run (by total) with the worst run's total beside it, and the
// goals.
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
constexpr double kDeviceRates[] = {48000.0, 96000.0};
constexpr double kDevicePeriod = 512 / 48000.0; // seconds per device block at every rate
constexpr int kRuns = 5;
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
std::map<std::pair<std::string, double>, std::vector<Figures>> figures; // one entry per run

// One simulated minute of `beamformer` on a device of `deviceRate` Hz; false
// when there is no live input.
bool liveMinute(benchmark::State& state, const char* beamformer, double deviceRate)
{
    static tervik::bench::LoopedCapture recorded(kScene, kMicRate, kMicBlock);
    const int block = static_cast<int>(kDevicePeriod * deviceRate + 0.5);
    tervik::InputState s;
    tervik::InputSlot slot;
    auto live = tervik::bench::openLiveMonitor(
        s, slot, deviceRate, block, 47, beamformer,
        [&](tervik::InputState& d) { d.outputs[0]->readerRate = static_cast<float>(deviceRate); });
    if (!live) return false;
    tervik::SoundDev& mic = *live->soundDev;
    const int channels = live->outputs[0]->filter->beams;
    // The application's callback: the engine's live path for output 0 into an
    // interleaved block, then the copy into the device's channels.
    tervik::LivePath path(tervik::LivePath::Unlocked::feedInput);
    tervik::LivePath::StageSeconds stages;
    path.stageSeconds = &stages;
    tervik::ParallelPool pool(1);
    std::vector<float> rendered(std::size_t(block) * std::size_t(channels));
    std::vector<std::vector<float>> device(static_cast<std::size_t>(channels), std::vector<float>(block));
    const juce::AudioIODeviceCallbackContext context{};

    double capture = 0;
    std::int64_t micBlocks = 0, outBlocks = 0, firstLocked = -1, silentAfter = 0;
    const auto epoch = std::chrono::steady_clock::now();
    const auto at = [&](double seconds)
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    };
    const double micPeriod = kMicBlock / (kMicRate * (1 + kPpm * 1e-6)), outPeriod = block / deviceRate;
    const tervik::AudioThreadScope audioThread;
    const juce::ScopedNoDenormals noDenormals;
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
            const int C = path.block(*live, at(tOut), block, rendered.data(), channels, pool);
            const auto t0 = std::chrono::steady_clock::now();
            for (int c = 0; c < channels; ++c)
                for (int j = 0; j < block; ++j)
                    device[std::size_t(c)][std::size_t(j)] =
                        c < C ? rendered[std::size_t(j) * std::size_t(C) + std::size_t(c)] : 0.0f;
            stages.resample += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (C > 0 && firstLocked < 0) firstLocked = outBlocks;
            if (C == 0 && firstLocked >= 0) ++silentAfter;
            ++outBlocks;
        }
    }
    const double audio = double(outBlocks) * outPeriod;
    Figures& f = figures[{beamformer, deviceRate}].emplace_back();
    f.channels = channels;
    f.capture = capture / audio;
    f.clock = stages.clock / audio;
    f.input = stages.input / audio;
    f.render = stages.render / audio;
    f.resample = stages.resample / audio;
    const std::string rate = std::to_string(static_cast<int>(deviceRate / 1000));
    state.counters["cpu_%_" + rate + "k"] = 100 * f.total();
    state.counters["locked_after_blocks_" + rate + "k"] = double(firstLocked);
    state.counters["silent_blocks_" + rate + "k"] = double(silentAfter);

    {
        tervik::InputState::Token token(s.mutex, slot, s);
        s.start = false;
        token.release();
    }
    slot.store(nullptr);
    live.reset();
    tervik::releaseRetired();
    return true;
}

// kRuns minutes per device rate, the rates alternating (the first one turns
// every run).
void BM_LivePath(benchmark::State& state, const char* beamformer)
{
    for (auto _ : state)
        for (int run = 0; run < kRuns; ++run)
            for (std::size_t k = 0; k < std::size(kDeviceRates); ++k)
                if (!liveMinute(state, beamformer, kDeviceRates[(run + k) % std::size(kDeviceRates)]))
                {
                    state.SkipWithError("no live input");
                    return;
                }
}

const char* const kBeamformers[] = {"Ambisonics 1st order", "Ambisonics 3rd order"};

int registerAll()
{
    for (const char* name : kBeamformers)
        benchmark::RegisterBenchmark((std::string("live path/") + name).c_str(), BM_LivePath, name)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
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
        "output device blocks of %.2f ms; %% of one core\n",
        kPpm, kDevicePeriod * 1e3);
    std::printf("(the median run of %d by total, and the worst run's total; the goal at a 48 kHz device)\n",
                kRuns);
    std::printf("%-22s %7s %4s %8s %7s %7s %8s %9s %8s %8s %6s\n", "monitor output", "device", "ch",
                "capture", "clock", "input", "render", "resample", "total", "worst", "goal");
    for (const char* name : kBeamformers)
        for (double rate : kDeviceRates)
        {
            std::vector<Figures> runs = figures[{name, rate}];
            if (runs.empty()) continue;
            std::sort(runs.begin(), runs.end(),
                      [](const Figures& a, const Figures& b) { return a.total() < b.total(); });
            const Figures& f = runs[runs.size() / 2];
            std::printf("%-22s %5.0f k %4d %7.2f%% %6.3f%% %6.2f%% %7.2f%% %8.2f%% %7.2f%% %7.2f%% %5.1f%%\n",
                        name, rate / 1000, f.channels, 100 * f.capture, 100 * f.clock, 100 * f.input,
                        100 * f.render, 100 * f.resample, 100 * f.total(), 100 * runs.back().total(),
                        f.channels <= 4 ? 2.5 : 5.0);
        }
    tervik::closeAllMicrophones();
    return 0;
}
