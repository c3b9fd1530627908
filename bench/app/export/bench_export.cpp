// Export speed: seconds of audio exported per second (reading the 84-channel
// recording, rendering, resampling, writing float WAVE) for "Ambisonics 1st
// order", "Ambisonics 3rd order" and "Surround 22.2" from a 96 kHz recording of
// 5 s, exported at 48 kHz (band-limited resampling) and at 96 kHz (chunk copy),
// beside the output benchmark's figure of the same beamformer: the whole
// rendering of the live microphone alone (input half, kernel refresh,
// convolution, IIR cascade, tone canceller; 1045-frame blocks at 96 kHz, warm
// caches) for a 48 kHz reader, on an input with the graph's room for band
// limits as the export's (dsp/bandlimit.h), and, for comparison with the
// figures from before band limits, without room or band limit. The goal: the
// export at least the 48 kHz reader's real-time factor minus 20 %, so that file
// I/O is not the bottleneck.
//
// Beside them the time one document's export takes apart from its audio: the
// export of a 0.05 s recording (the private graph's set-up, mostly), which a
// longer recording spreads over its length.
//
// One thread. Each figure is the median of 5 runs with the worst beside it,
// the export and the render alternating (measure.h). The recording and the
// exports are written in the current folder, or in TERVIK_BENCH_DIR.
#include "export/exporter.h"
#include "measure.h"

#include "dsp/bandlimit.h"
#include "dsp/convolution.h"
#include "formats/configfile.h"
#include "formats/metadata.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"
#include "graph/output.h"
#include "recording/diskaudio.h"
#include "recording/sfile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
constexpr float kRate = 96000.0f;
constexpr double kSeconds = 5.0;
constexpr int kRuns = 5;
const char* const kBeamformers[] = {"Ambisonics 1st order", "Ambisonics 3rd order", "Surround 22.2"};

std::string folder()
{
    const char* d = std::getenv("TERVIK_BENCH_DIR");
    return d != nullptr && *d != 0 ? d : ".";
}

// The recording: noise of 0.05 Pa in every capsule, with a microphone's
// metadata at 22 degrees C, 24-bit, as the recorder writes it.
std::string writeRecording(double seconds, const std::string& suffix)
{
    const std::string path = folder() + "/bench_export-" + std::to_string(getpid()) + suffix + ".wav";
    sfile_info format{0, 3, 84, kRate};
    sfile* f = sopen(path.c_str(), SFILE_WRITE, &format);
    if (f == nullptr) return {};
    std::mt19937 gen(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    const tervik::MetadataWords words{2, tervik::toFixed88(22.0f), 0, 0, tervik::toFixed88(1.0f)};
    std::vector<float> block(4096 * 84);
    const auto frames = static_cast<int>(seconds * kRate);
    for (int done = 0; done < frames; done += 4096)
    {
        const int n = std::min(4096, frames - done);
        for (int i = 0; i < n * 84; ++i)
            block[static_cast<std::size_t>(i)] = noise(gen);
        tervik::embedMetadata(block.data(), n, 84, words, 24, tervik::kMetadataWriteScale);
        swrite(block.data(), static_cast<std::int64_t>(n) * 84, f);
    }
    sclose(f);
    return path;
}

// The live microphone as the output benchmark renders it, with `room` taps for
// band limits.
class LiveInput : public tervik::InputBase
{
public:
    explicit LiveInput(int room) : metadata(84)
    {
        metadata.temperature = 22.0f;
        filterIn =
            std::make_shared<tervik::MetaFilterIn>(kRate, 1045, 4, metadata, *tervik::getConfigFile(), room);
    }
    float getFs() noexcept override { return kRate; }
    bool sameState(tervik::InputState&) override { return true; }
    tervik::Metadata* getMetadata() noexcept override { return &metadata; }
    tervik::Metadata metadata;
};

struct Figures
{
    int beams = 0;
    std::vector<double> export48, export96, render, renderUnlimited;
    // The same by the thread's CPU time (a loaded machine's neighbours apart).
    std::vector<double> export48Cpu, renderCpu, renderUnlimitedCpu;
    std::vector<double> setupMs; // a 0.05 s recording's export: the graph's set-up, mostly
};
std::map<std::string, Figures> figures;
std::string recordingPath, shortPath;

void BM_Export(benchmark::State& state, const char* name)
{
    Figures& f = figures[name];
    tervik::MetaDiskAudio rec(sfile_info{0, 3, 84, kRate}), shortRec(sfile_info{0, 3, 84, kRate});
    rec.name = recordingPath;
    rec.seek(0, 2);
    rec.init();
    shortRec.name = shortPath;
    shortRec.seek(0, 2);
    shortRec.init();
    std::mutex mutex;
    tervik::InputState description;
    description.makeOutput(0)->setBeamformer(name);
    const std::string target = folder() + "/bench_export-" + std::to_string(getpid()) + "-out.wav";

    auto exportAt = [&](float rate, bool whole = true)
    {
        ExportJob job;
        job.recording = whole ? &rec : &shortRec;
        job.recordingMutex = &mutex;
        job.seconds = kSeconds;
        job.target = target;
        ExportProgress progress;
        const auto start = tervik::bench::Clock::now();
        const double cpuStart = tervik::bench::threadSeconds();
        const auto results = exportRecordings(description, {job}, rate, progress);
        const double s = tervik::bench::seconds(start, tervik::bench::Clock::now());
        if (whole && rate == 48000.0f) f.export48Cpu.push_back(kSeconds / (tervik::bench::threadSeconds() - cpuStart));
        if (results[0].outcome != ExportResult::Outcome::written)
            state.SkipWithError(("export failed: " + results[0].text).c_str());
        return whole ? kSeconds / s : s * 1e3;
    };

    // The render alone: a 48 kHz reader on an input with room (what the export
    // renders), and no band limit on an input without room.
    struct Live
    {
        Live(const char* beamformer, bool bandLimited)
            : input(bandLimited ? tervik::bandLimitRoom(kRate) : 0),
              output(input, settings(beamformer, bandLimited ? 48000.0f : 0.0f), true)
        {
        }
        static tervik::OutputState settings(const char* beamformer, float readerRate)
        {
            tervik::OutputState s;
            const tervik::ConfigFile& config = *tervik::getConfigFile();
            for (int i = 0; i < int(config.getNbeamformers()); ++i)
                if (config.getBeamformerName(i) == beamformer) s.beamformer = i;
            s.bufferSize = 8 * 1045;
            s.readerRate = readerRate;
            return s;
        }
        LiveInput input;
        tervik::Output output;
        int block = 0;
    };
    Live limited(name, true), unlimited(name, false);
    f.beams = limited.output.filter->beams;
    std::mt19937 gen(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> frames(std::size_t(8) * 1045 * 84);
    for (float& v : frames)
        v = noise(gen);
    auto render = [&](Live& live, std::vector<double>* cpu = nullptr)
    {
        constexpr int blocks = 48;
        const auto start = tervik::bench::Clock::now();
        const double cpuStart = tervik::bench::threadSeconds();
        for (int i = 0; i < blocks; ++i, ++live.block)
        {
            live.input.filterIn->proc(frames.data() + std::size_t(live.block % 8) * 1045 * 84, 1045,
                                      tervik::ParallelPool::single);
            live.output.proc(tervik::ParallelPool::single);
            live.input.metadata.temperature = 22.0f + 0.001f * float(live.block % 1000);
        }
        const double s = tervik::bench::seconds(start, tervik::bench::Clock::now());
        if (cpu) cpu->push_back(blocks * 1045 / double(kRate) / (tervik::bench::threadSeconds() - cpuStart));
        return blocks * 1045 / double(kRate) / s;
    };

    for (auto _ : state)
    {
        render(limited); // untimed warm-up of all
        render(unlimited);
        exportAt(48000.0f);
        f.export48Cpu.clear();
        for (int run = 0; run < kRuns; ++run)
        {
            if (run % 2 == 0)
            {
                f.render.push_back(render(limited, &f.renderCpu));
                f.renderUnlimited.push_back(render(unlimited, &f.renderUnlimitedCpu));
                f.export48.push_back(exportAt(48000.0f));
                f.export96.push_back(exportAt(96000.0f));
                f.setupMs.push_back(exportAt(48000.0f, false));
            }
            else
            {
                f.export96.push_back(exportAt(96000.0f));
                f.export48.push_back(exportAt(48000.0f));
                f.setupMs.push_back(exportAt(48000.0f, false));
                f.renderUnlimited.push_back(render(unlimited, &f.renderUnlimitedCpu));
                f.render.push_back(render(limited, &f.renderCpu));
            }
        }
    }
    std::remove(target.c_str());
    state.counters["export48_x"] = tervik::bench::stats(f.export48, true).median;
    state.counters["render_x"] = tervik::bench::stats(f.render, true).median;
}

int registerAll()
{
    for (const char* name : kBeamformers)
        benchmark::RegisterBenchmark((std::string("export/") + name).c_str(), BM_Export, name)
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
    recordingPath = writeRecording(kSeconds, "");
    shortPath = writeRecording(0.05, "-short");
    if (recordingPath.empty() || shortPath.empty())
    {
        std::fprintf(stderr, "cannot write the recording in %s\n", folder().c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(recordingPath.c_str());
    std::remove(shortPath.c_str());
    std::printf(
        "\nExport of a %.0f s recording at %.0f Hz, one thread: seconds of audio per second, median of %d "
        "runs [worst]; the render alone as the output benchmark measures it, for a 48 kHz reader and without a "
        "band limit; goal: export to 48 kHz >= 0.8 x the 48 kHz reader's render\n",
        kSeconds, double(kRate), kRuns);
    std::printf("%-22s %5s %18s %18s %18s %18s %14s %14s %20s\n", "beamformer", "beams", "export to 48 kHz",
                "export to 96 kHz", "render, 48 kHz", "render, no limit", "48k / render", "48k / no limit",
                "set-up ms");
    for (const char* name : kBeamformers)
    {
        const Figures& f = figures[name];
        const auto e48 = tervik::bench::stats(f.export48, true), e96 = tervik::bench::stats(f.export96, true),
                   r = tervik::bench::stats(f.render, true), ru = tervik::bench::stats(f.renderUnlimited, true),
                   su = tervik::bench::stats(f.setupMs, false);
        std::printf("%-22s %5d %9.1fx [%5.1f] %9.1fx [%5.1f] %9.1fx [%5.1f] %9.1fx [%5.1f] %13.2f %14.2f %11.0f [%5.0f]\n",
                    name, f.beams, e48.median, e48.worst, e96.median, e96.worst, r.median, r.worst, ru.median,
                    ru.worst, e48.median / r.median, e48.median / ru.median, su.median, su.worst);
    }
    std::printf("\nThe same by the thread's CPU time: median [worst]\n%-22s %18s %18s %18s %14s %14s\n", "beamformer",
                "export to 48 kHz", "render, 48 kHz", "render, no limit", "48k / render", "48k / no limit");
    for (const char* name : kBeamformers)
    {
        const Figures& f = figures[name];
        const auto e = tervik::bench::stats(f.export48Cpu, true), r = tervik::bench::stats(f.renderCpu, true),
                   ru = tervik::bench::stats(f.renderUnlimitedCpu, true);
        std::printf("%-22s %9.1fx [%5.1f] %9.1fx [%5.1f] %9.1fx [%5.1f] %14.2f %14.2f\n", name, e.median, e.worst,
                    r.median, r.worst, ru.median, ru.worst, e.median / r.median, e.median / ru.median);
    }
    return 0;
}
