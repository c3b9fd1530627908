// Output rendering of the live microphone: the input half (one transform per
// block), the kernel refresh, the block convolution, the IIR cascade and the
// tone canceller, for beamformers of 1, 16, 24 and 32 beams at 96000 Hz with the
// live block of 1045 frames (a 512-frame device block at 48 kHz, plus 2 %); and
// the time a switch to each beamformer takes (the set-up of all its kernels),
// which the user waits for.
//
// One thread. The real-time factor is audio seconds rendered per second. Each
// figure is the median of repeated runs with the worst run beside it
// (measure.h): rendering in 15 runs of 48 blocks back to back (warm caches) and
// in 15 runs of 6 blocks each after the caches were evicted (cold: what a
// device callback may meet after the rest of the system ran); between them, a
// plain read of as many bytes as the output's kernel store, 48 times, which
// every block streams once (the memory bound of the rendering); a switch in 11
// runs, each building the output anew. After the runs the program prints the
// table with the goals.
#include "dsp/convolution.h"
#include "formats/configfile.h"
#include "formats/metadata.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"
#include "graph/output.h"
#include "measure.h"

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
    std::vector<double> warm, cold; // real-time factor per run
    std::vector<double> bound;      // real-time factor of the kernel store's plain read, per run
    std::vector<double> switchMs;   // per run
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
    // One block: the input half and the output's rendering, timed.
    const auto render = [&](bool cold)
    {
        if (cold) tervik::bench::evictCaches();
        const auto start = tervik::bench::Clock::now();
        input.filterIn->proc(frames.data() + std::size_t(block % 8) * kBlock * kChannels, kBlock,
                             tervik::ParallelPool::single);
        output.proc(tervik::ParallelPool::single);
        const double s = tervik::bench::seconds(start, tervik::bench::Clock::now());
        ++block;
        // A drifting temperature keeps every refresh real.
        input.metadata.temperature = 22.0f + 0.001f * float(block % 1000);
        return s;
    };
    Figures& f = figures[name];
    f.beams = output.filter->beams;
    // As many bytes as the kernel store: (L/2 + 1) bins x beams x 2 C floats.
    const std::size_t storeBytes =
        std::size_t(input.filterIn->conv->L / 2 + 1) * std::size_t(f.beams) * 2 * kChannels * sizeof(float);
    const std::vector<std::uint64_t> store(storeBytes / 8, 1);
    for (auto _ : state)
        for (int run = 0; run < 15; ++run)
        {
            for (bool cold : {false, true})
            {
                const int blocks = cold ? 6 : 48;
                if (!cold) render(false); // untimed: back in cache after the cold run
                double seconds = 0;
                for (int i = 0; i < blocks; ++i)
                    seconds += render(cold);
                (cold ? f.cold : f.warm).push_back(blocks * kBlock / double(kRate) / seconds);
            }
            benchmark::DoNotOptimize(tervik::bench::streamRead(store)); // untimed
            const auto start = tervik::bench::Clock::now();
            for (int i = 0; i < 48; ++i)
                benchmark::DoNotOptimize(tervik::bench::streamRead(store));
            f.bound.push_back(48 * kBlock / double(kRate) /
                              tervik::bench::seconds(start, tervik::bench::Clock::now()));
        }
    state.counters["rtf_median"] = tervik::bench::stats(f.warm, true).median;
}

void BM_Switch(benchmark::State& state, const char* name)
{
    LiveInput input;
    const tervik::OutputState s = settings(name);
    Figures& f = figures[name];
    for (auto _ : state)
        for (int run = 0; run < 11; ++run)
        {
            const auto start = tervik::bench::Clock::now();
            tervik::Output output(input, s, true);
            f.switchMs.push_back(tervik::bench::seconds(start, tervik::bench::Clock::now()) * 1e3);
            f.beams = output.filter->beams;
        }
    state.counters["median_ms"] = tervik::bench::stats(f.switchMs, false).median;
}

int registerAll()
{
    for (const char* name : kBeamformers)
        benchmark::RegisterBenchmark((std::string("render/") + name).c_str(), BM_Render, name)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    for (const char* name : kBeamformers)
        benchmark::RegisterBenchmark((std::string("switch/") + name).c_str(), BM_Switch, name)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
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
    std::printf("\nOutput rendering at %.0f Hz, %d-frame blocks, one thread (tone canceller on): real-time "
                "factor and switch time, median of the runs [worst]\n",
                double(kRate), kBlock);
    std::printf("%-22s %5s %16s %16s %6s %16s %20s %14s\n", "beamformer", "beams", "warm caches",
                "cold caches", "goal", "store read", "switch ms", "goal");
    for (const char* name : kBeamformers)
    {
        const Figures& f = figures[name];
        const auto w = tervik::bench::stats(f.warm, true), c = tervik::bench::stats(f.cold, true);
        const auto b = tervik::bench::stats(f.bound, true);
        const auto sw = tervik::bench::stats(f.switchMs, false);
        std::printf("%-22s %5d %8.1fx [%5.1f] %8.1fx [%5.1f] %5.0fx %8.1fx [%5.1f] %11.1f [%6.1f] %14s\n",
                    name, f.beams, w.median, w.worst, c.median, c.worst, f.beams <= 16 ? 20.0 : 10.0,
                    b.median, b.worst, sw.median, sw.worst, "< 100 [< 150]");
    }
    std::printf(
        "(store read: the real-time factor that reading the bytes of the output's kernel store once per "
        "block alone allows)\n");
    return 0;
}
