// Output rendering of the live microphone: the input half (one transform per
// block), the kernel refresh, the block convolution, the IIR cascade and the
// tone canceller, for beamformers of 1, 4, 16, 24 and 32 beams at 96000 Hz with
// the live block of 1045 frames (a 512-frame device block at 48 kHz, plus 2 %);
// and the time a switch to each beamformer takes (the set-up of all its
// kernels), which the user waits for.
//
// Each beamformer renders for three readers, interleaved in one process (the
// order turns every run): a 48 kHz and a 96 kHz one on an input with the
// graph's room for band limits (dsp/bandlimit.h: the kernels stop at 24 kHz for
// both, and the product skips the bins above), and the kernels without a band
// limit on an input without room, as the engine rendered every output before
// band limits (all bins, a shorter kernel length).
//
// One thread. The real-time factor is audio seconds rendered per second. Each
// figure is the median of repeated runs with the worst run beside it
// (measure.h): rendering in 15 runs of 48 blocks back to back (warm caches) and
// in 15 runs of 6 blocks each after the caches were evicted (cold: what a
// device callback may meet after the rest of the system ran); a switch in 11
// runs, each building the output anew. Between the runs, a plain read of as
// many bytes as the 48 kHz reader's kernel store, 48 times, which every block
// streams once (the memory bound of the rendering). The output's share (refresh, product,
// transforms, cascade, canceller) is timed apart from the input half, which all
// outputs of an input share, by the wall clock and by the thread's CPU time
// (on a loaded machine the wall time mostly measures the neighbours): its ratio
// between readers is per run. After the runs the program prints the tables
// with the goals.
#include "dsp/bandlimit.h"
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

// The live microphone as the graph sees it: metadata and the input half, with
// `room` taps for band limits (the graph's inputs have tervik::bandLimitRoom).
class LiveInput : public tervik::InputBase
{
public:
    explicit LiveInput(int room = 0) : metadata(kChannels)
    {
        metadata.temperature = 22.0f;
        filterIn = std::make_shared<tervik::MetaFilterIn>(kRate, kBlock, kRows, metadata,
                                                          *tervik::getConfigFile(), room);
    }
    float getTemp() noexcept override { return metadata.temperature.load(); }
    void getAcc(float* out) noexcept override { out[0] = out[1] = out[2] = 0.0f; }
    std::uint16_t getProduct() noexcept override { return 2; }
    float getFs() noexcept override { return kRate; }
    bool sameState(tervik::InputState&) override { return true; }
    tervik::Metadata* getMetadata() noexcept override { return &metadata; }

    tervik::Metadata metadata;
};

// The readers, in the tables' order.
struct Reader
{
    const char* name;
    float rate; // the output's readerRate
    bool room;  // on an input with the graph's room
};
const Reader kReaders[] = {
    {"48 kHz", 48000.0f, true}, {"96 kHz", 96000.0f, true}, {"no band limit", 0.0f, false}};
constexpr int kReaderCount = 3;

tervik::OutputState settings(const std::string& name, float readerRate = 0.0f)
{
    const tervik::ConfigFile& config = *tervik::getConfigFile();
    tervik::OutputState s;
    for (int i = 0; i < int(config.getNbeamformers()); ++i)
        if (config.getBeamformerName(i) == name) s.beamformer = i;
    s.bufferSize = 8 * kBlock;
    s.readerRate = readerRate;
    return s;
}

const char* const kBeamformers[] = {"Omnidirectional", "Ambisonics 1st order", "Ambisonics 3rd order",
                                    "Surround 22.2", "SPS32"};

struct Figures
{
    int beams = 0;
    // Per reader: real-time factor per run (input half and output), and the
    // output's seconds per run: wall time and the thread's CPU time.
    std::vector<double> warm[kReaderCount], cold[kReaderCount], outputWarm[kReaderCount],
        outputCpu[kReaderCount];
    std::vector<double> bound;    // real-time factor of the kernel store's plain read, per run
    std::vector<double> switchMs; // per run, for the 48 kHz reader
};
std::map<std::string, Figures> figures;

// One reader's input and output, and its blocks.
struct Rendering
{
    Rendering(const char* name, const Reader& r)
        : input(r.room ? tervik::bandLimitRoom(kRate) : 0), output(input, settings(name, r.rate), true)
    {
    }
    LiveInput input;
    tervik::Output output;
    int block = 0;

    struct Seconds
    {
        double all, output, outputCpu;
    };
    // One block: the input half and the output's rendering, timed apart.
    Seconds render(const std::vector<float>& frames, bool cold)
    {
        if (cold) tervik::bench::evictCaches();
        const auto start = tervik::bench::Clock::now();
        input.filterIn->proc(frames.data() + std::size_t(block % 8) * kBlock * kChannels, kBlock,
                             tervik::ParallelPool::single);
        const auto between = tervik::bench::Clock::now();
        const double cpu = tervik::bench::threadSeconds();
        output.proc(tervik::ParallelPool::single);
        const double cpuEnd = tervik::bench::threadSeconds();
        const auto end = tervik::bench::Clock::now();
        ++block;
        // A drifting temperature keeps every refresh real.
        input.metadata.temperature = 22.0f + 0.001f * float(block % 1000);
        return {tervik::bench::seconds(start, end), tervik::bench::seconds(between, end), cpuEnd - cpu};
    }
};

void BM_Render(benchmark::State& state, const char* name)
{
    std::vector<std::unique_ptr<Rendering>> readers;
    for (const Reader& r : kReaders)
        readers.push_back(std::make_unique<Rendering>(name, r));
    std::mt19937 gen(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> frames(std::size_t(8) * kBlock * kChannels);
    for (float& v : frames)
        v = noise(gen);
    Figures& f = figures[name];
    f.beams = readers[0]->output.filter->beams;
    // As many bytes as the kernel store: (L/2 + 1) bins x beams x 2 C floats.
    const std::size_t storeBytes = std::size_t(readers[0]->input.filterIn->conv->L / 2 + 1) *
                                   std::size_t(f.beams) * 2 * kChannels * sizeof(float);
    const std::vector<std::uint64_t> store(storeBytes / 8, 1);
    for (auto _ : state)
        for (int run = 0; run < 15; ++run)
        {
            benchmark::DoNotOptimize(tervik::bench::streamRead(store)); // untimed
            const auto start = tervik::bench::Clock::now();
            for (int i = 0; i < 48; ++i)
                benchmark::DoNotOptimize(tervik::bench::streamRead(store));
            f.bound.push_back(48 * kBlock / double(kRate) /
                              tervik::bench::seconds(start, tervik::bench::Clock::now()));
            for (int k = 0; k < kReaderCount; ++k)
            {
                const int i = (run + k) % kReaderCount;
                Rendering& r = *readers[std::size_t(i)];
                for (bool cold : {false, true})
                {
                    const int blocks = cold ? 6 : 48;
                    if (!cold) r.render(frames, false); // untimed: back in cache after another's run
                    double seconds = 0, output = 0, outputCpu = 0;
                    for (int b = 0; b < blocks; ++b)
                    {
                        const Rendering::Seconds t = r.render(frames, cold);
                        seconds += t.all;
                        output += t.output;
                        outputCpu += t.outputCpu;
                    }
                    (cold ? f.cold : f.warm)[i].push_back(blocks * kBlock / double(kRate) / seconds);
                    if (!cold)
                    {
                        f.outputWarm[i].push_back(output);
                        f.outputCpu[i].push_back(outputCpu);
                    }
                }
            }
        }
    state.counters["rtf_median_48k"] = tervik::bench::stats(f.warm[0], true).median;
}

void BM_Switch(benchmark::State& state, const char* name)
{
    LiveInput input(tervik::bandLimitRoom(kRate));
    const tervik::OutputState s = settings(name, 48000.0f);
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
    std::printf(
        "\nOutput rendering at %.0f Hz, %d-frame blocks, one thread (tone canceller on): real-time "
        "factor (input half and output) and switch time (48 kHz reader), median of the runs [worst]\n",
        double(kRate), kBlock);
    std::printf("%-22s %5s %-14s %16s %16s %6s %20s %14s %16s\n", "beamformer", "beams", "reader", "warm caches",
                "cold caches", "goal", "switch ms", "goal", "store read");
    for (const char* name : kBeamformers)
    {
        const Figures& f = figures[name];
        const auto sw = tervik::bench::stats(f.switchMs, false);
        const auto b = tervik::bench::stats(f.bound, true);
        for (int i = 0; i < kReaderCount; ++i)
        {
            const auto w = tervik::bench::stats(f.warm[i], true), c = tervik::bench::stats(f.cold[i], true);
            if (i == 0)
                std::printf("%-22s %5d %-14s %8.1fx [%5.1f] %8.1fx [%5.1f] %5.0fx %11.1f [%6.1f] %14s %8.1fx [%5.1f]\n",
                            name, f.beams, kReaders[i].name, w.median, w.worst, c.median, c.worst,
                            f.beams <= 16 ? 20.0 : 10.0, sw.median, sw.worst, "< 100 [< 150]", b.median, b.worst);
            else
                std::printf("%-22s %5s %-14s %8.1fx [%5.1f] %8.1fx [%5.1f]\n", "", "", kReaders[i].name,
                            w.median, w.worst, c.median, c.worst);
        }
    }
    // The output's own cost (warm), per run: 48 kHz reader / the others, by the
    // wall clock and by the thread's CPU time (which a loaded machine does not
    // inflate by taking the core away).
    std::printf(
        "\nThe output alone (the input half apart), warm: ms per block (median [worst] of the runs), and "
        "the 48 kHz reader's time over the others' per run, median [range]; goal 0.6 of the 96 kHz reader's\n");
    std::printf("%-22s %-6s %16s %16s %16s %22s %24s\n", "beamformer", "time", "48 kHz ms", "96 kHz ms",
                "no limit ms", "48 / 96 kHz", "48 kHz / no band limit");
    for (const char* name : kBeamformers)
    {
        const Figures& f = figures[name];
        for (const auto* runs : {f.outputWarm, f.outputCpu})
        {
            tervik::bench::Stats ms[kReaderCount];
            for (int i = 0; i < kReaderCount; ++i)
            {
                std::vector<double> perBlock;
                for (double v : runs[i])
                    perBlock.push_back(v * 1e3 / 48);
                ms[i] = tervik::bench::stats(perBlock, false);
            }
            std::vector<double> to96, toNone;
            for (std::size_t r = 0; r < runs[0].size(); ++r)
            {
                to96.push_back(runs[0][r] / runs[1][r]);
                toNone.push_back(runs[0][r] / runs[2][r]);
            }
            const auto a = tervik::bench::stats(to96, false), b = tervik::bench::stats(toNone, false);
            std::printf("%-22s %-6s %7.3f [%6.3f] %7.3f [%6.3f] %7.3f [%6.3f] %8.2f [%4.2f-%4.2f] %10.2f "
                        "[%4.2f-%4.2f]\n",
                        runs == f.outputWarm ? name : "", runs == f.outputWarm ? "wall" : "CPU", ms[0].median,
                        ms[0].worst, ms[1].median, ms[1].worst, ms[2].median, ms[2].worst, a.median, a.low,
                        a.high, b.median, b.low, b.high);
        }
    }
    std::printf(
        "(store read: the real-time factor that reading the bytes of the 48 kHz reader's kernel store once per "
        "block alone allows)\n");
    return 0;
}
