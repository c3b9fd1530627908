// Output rendering of the live microphone: the input half (one transform per
// block), the kernel refresh, the block convolution, the IIR cascade and the
// tone canceller, for beamformers of 1, 16, 24 and 32 beams at 96000 Hz with the
// live block of 1045 frames (a 512-frame device block at 48 kHz, plus 2 %); and
// the time a switch to each beamformer takes (the set-up of all its kernels),
// which the user waits for.
//
// One thread. The real-time factor is audio seconds rendered per CPU second.
// After the runs the program prints the table with the goals.
#include "dsp/convolution.h"
#include "formats/configfile.h"
#include "formats/metadata.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"
#include "graph/output.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr float kRate = 96000.0f;
constexpr int kBlock = 1045;
constexpr int kChannels = 84;
constexpr int kRows = 4; // ring of block spectra

// The live microphone as the graph sees it: metadata and the input half.
class LiveInput : public tervik::InputBase
{
public:
    LiveInput() : metadata(kChannels)
    {
        metadata.temperature = 22.0f;
        filterIn =
            std::make_shared<tervik::MetaFilterIn>(kRate, kBlock, kRows, metadata, *tervik::getConfigFile());
    }
    float getTemp() noexcept override { return metadata.temperature.load(); }
    void getAcc(float* out) noexcept override { out[0] = out[1] = out[2] = 0.0f; }
    std::uint16_t getProduct() noexcept override { return 2; }
    float getFs() noexcept override { return kRate; }
    bool sameState(tervik::InputState&) override { return true; }
    tervik::Metadata* getMetadata() noexcept override { return &metadata; }

    tervik::Metadata metadata;
};

tervik::OutputState settings(const std::string& name)
{
    const tervik::ConfigFile& config = *tervik::getConfigFile();
    tervik::OutputState s;
    for (int i = 0; i < int(config.getNbeamformers()); ++i)
        if (config.getBeamformerName(i) == name) s.beamformer = i;
    s.bufferSize = 8 * kBlock;
    return s;
}

const char* const kBeamformers[] = {"Omnidirectional", "Ambisonics 3rd order", "Surround 22.2", "SPS32"};

struct Figures
{
    int beams = 0;
    double rtf = 0;
    double switchMs = 0;
};
std::map<std::string, Figures> figures;

void BM_Render(benchmark::State& state, const char* name)
{
    LiveInput input;
    tervik::Output output(input, settings(name), true);
    std::mt19937 gen(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> frames(std::size_t(8) * kBlock * kChannels);
    for (float& v : frames)
        v = noise(gen);
    int block = 0;
    double seconds = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        input.filterIn->proc(frames.data() + std::size_t(block % 8) * kBlock * kChannels, kBlock,
                             tervik::ParallelPool::single);
        output.proc(tervik::ParallelPool::single);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++block;
        // A drifting temperature keeps every refresh real.
        input.metadata.temperature = 22.0f + 0.001f * float(block % 1000);
    }
    const double audio = double(block) * kBlock / kRate;
    state.counters["rtf"] = audio / seconds;
    figures[name].beams = output.filter->beams;
    figures[name].rtf = audio / seconds;
}

void BM_Switch(benchmark::State& state, const char* name)
{
    LiveInput input;
    const tervik::OutputState s = settings(name);
    double best = 1e9;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        tervik::Output output(input, s, true);
        figures[name].beams = output.filter->beams;
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["best_ms"] = best * 1e3;
    figures[name].switchMs = best * 1e3;
}

int registerAll()
{
    for (const char* name : kBeamformers)
        benchmark::RegisterBenchmark((std::string("render/") + name).c_str(), BM_Render, name)
            ->Unit(benchmark::kMicrosecond);
    for (const char* name : kBeamformers)
        benchmark::RegisterBenchmark((std::string("switch/") + name).c_str(), BM_Switch, name)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    return 0;
}
const int registered = registerAll();
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nOutput rendering at %.0f Hz, %d-frame blocks, one thread (tone canceller on)\n",
                double(kRate), kBlock);
    std::printf("%-24s %6s %12s %8s %12s %8s\n", "beamformer", "beams", "real-time", "goal", "switch ms",
                "goal");
    for (const char* name : kBeamformers)
    {
        const Figures& f = figures[name];
        const double goal = f.beams <= 16 ? 10.0 : 5.0;
        std::printf("%-24s %6d %11.1fx %7.0fx %12.1f %8s\n", name, f.beams, f.rtf, goal, f.switchMs,
                    f.beams == 32 ? "< 150" : "");
    }
    return 0;
}
