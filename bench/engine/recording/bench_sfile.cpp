// Throughput of the sound-file layer and of recordings on the raw-array format
// (84 channels, 24-bit, 96 kHz), beside plain write()/read() of the same bytes on
// the same file system. Run from the folder to measure, or set TERVIK_BENCH_DIR.
//
//   x_realtime = seconds of audio moved per second of wall time.
// The *Durable variants include fsync of the whole file, so the disk, not the
// page cache, sets the pace. BM_HeaderUpdates gives what keeping a growing
// file's header up to date costs per second of recording; the BM_Open*
// benchmarks the time to open (or refuse) files made of many chunks.
#include "recording/diskaudio.h"
#include "recording/sfile.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int kChannels = 84;
constexpr int kRate = 96000;
constexpr int kBlockFrames = 3168; // one 33 ms recorder tick
constexpr int kSeconds = 10;       // audio per iteration (242 MB)
constexpr int64_t kBlocks = int64_t(kSeconds) * kRate / kBlockFrames;
constexpr int64_t kBlockSamples = int64_t(kBlockFrames) * kChannels;
constexpr int64_t kBytes = kBlocks * kBlockSamples * 3;
const sfile_info kFormat{0, 3, kChannels, float(kRate)};

std::string benchDir()
{
    const char* d = std::getenv("TERVIK_BENCH_DIR");
    return d && *d ? std::string(d) : std::filesystem::current_path().string();
}

std::string benchPath(const char* name)
{
    return benchDir() + "/" + name;
}

const std::vector<float>& block()
{
    static const std::vector<float> x = []
    {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-0.9f, 0.9f);
        std::vector<float> v(static_cast<size_t>(kBlockSamples));
        for (auto& s : v)
            s = u(rng);
        return v;
    }();
    return x;
}

// The same block as 24-bit little-endian bytes: what plain write() gets.
const std::vector<unsigned char>& blockBytes()
{
    static const std::vector<unsigned char> b = []
    {
        std::vector<unsigned char> v(static_cast<size_t>(kBlockSamples) * 3);
        for (size_t i = 0; i < size_t(kBlockSamples); ++i)
        {
            const int32_t q = int32_t(block()[i] * 8388608.0f);
            v[3 * i] = uint8_t(q);
            v[3 * i + 1] = uint8_t(q >> 8);
            v[3 * i + 2] = uint8_t(q >> 16);
        }
        return v;
    }();
    return b;
}

void report(benchmark::State& state)
{
    state.SetBytesProcessed(state.iterations() * kBytes);
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
}

void writeLayer(benchmark::State& state, bool durable)
{
    const std::string path = benchPath("bench_sfile_layer.wav");
    for (auto _ : state)
    {
        sfile_info info = kFormat;
        sfile* f = sopen(path.c_str(), SFILE_WRITE, &info);
        if (!f) state.SkipWithError("cannot create the file");
        for (int64_t b = 0; b < kBlocks && f; ++b)
            if (swrite(block().data(), kBlockSamples, f) != kBlockSamples) state.SkipWithError("short write");
        if (durable && f) ssync(f);
        if (sclose(f) != 0) state.SkipWithError("close failed");
    }
    report(state);
    ::unlink(path.c_str());
}

void writePlain(benchmark::State& state, bool durable)
{
    const std::string path = benchPath("bench_sfile_plain.raw");
    for (auto _ : state)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int64_t b = 0; b < kBlocks; ++b)
            if (::write(fd, blockBytes().data(), blockBytes().size()) != ssize_t(blockBytes().size()))
                state.SkipWithError("short write");
        if (durable) ::fsync(fd);
        ::close(fd);
    }
    report(state);
    ::unlink(path.c_str());
}

void BM_WriteLayer(benchmark::State& state)
{
    writeLayer(state, false);
}
void BM_WritePlain(benchmark::State& state)
{
    writePlain(state, false);
}
void BM_WriteLayerDurable(benchmark::State& state)
{
    writeLayer(state, true);
}
void BM_WritePlainDurable(benchmark::State& state)
{
    writePlain(state, true);
}

// The recorder's path: DiskAudio::record into the overlay, block by block.
void BM_RecordOverlay(benchmark::State& state)
{
    const std::string saved = tervik::DiskAudio::tmpDir;
    tervik::DiskAudio::tmpDir = benchDir();
    for (auto _ : state)
    {
        tervik::DiskAudio d(kFormat);
        for (int64_t b = 0; b < kBlocks; ++b)
            if (d.record(block().data(), kBlockSamples) != kBlockSamples) state.SkipWithError("short write");
    } // the overlay is deleted with its owner
    tervik::DiskAudio::tmpDir = saved;
    report(state);
}

// Cost of the header updates that follow a growing file. One second of the
// raw-array format is written block by block (what a second of recording
// costs), then single frames with an update after every frame and with none:
// the difference is one update. A recording makes two per second.
void BM_HeaderUpdates(benchmark::State& state)
{
    const std::string path = benchPath("bench_sfile_header.wav");
    constexpr int kFrames = 20000;
    const std::vector<float>& x = block();
    double secondOfAudio = 0, withUpdates = 0, without = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state)
    {
        sfile_info info = kFormat;
        sfile* f = sopen(path.c_str(), SFILE_WRITE, &info);
        if (!f)
        {
            state.SkipWithError("cannot create the file");
            break;
        }
        const int64_t blocks = kRate / kBlockFrames;
        auto t0 = Clock::now();
        for (int64_t b = 0; b < blocks; ++b)
            swrite(x.data(), kBlockSamples, f);
        secondOfAudio +=
            std::chrono::duration<double>(Clock::now() - t0).count() * kRate / (blocks * kBlockFrames);
        for (int pass = 0; pass < 2; ++pass)
        {
            f->headerEvery = pass == 0 ? kChannels : 0;
            t0 = Clock::now();
            for (int i = 0; i < kFrames; ++i)
                swrite(x.data(), kChannels, f);
            (pass == 0 ? withUpdates : without) += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        sclose(f);
    }
    const double n = double(state.iterations());
    const double update = (withUpdates - without) / (n * kFrames);
    state.counters["update_us"] = update * 1e6;
    state.counters["write_ms_per_s"] = secondOfAudio / n * 1e3;
    state.counters["percent_of_write"] = 100.0 * 2.0 * update / (secondOfAudio / n);
    ::unlink(path.c_str());
}

// Files of many chunks before their format and samples.
const std::vector<unsigned char>& tailChunks()
{
    static const std::vector<unsigned char> t = []
    {
        const unsigned char fmt[] = {'f',  'm',  't', ' ', 16, 0,    0, 0, 1, 0, 2,  0,
                                     0x80, 0xBB, 0,   0,   0,  0xEE, 2, 0, 4, 0, 16, 0,
                                     'd',  'a',  't', 'a', 4,  0,    0, 0, 0, 0, 0,  0};
        return std::vector<unsigned char>(fmt, fmt + sizeof fmt);
    }();
    return t;
}

// RIFF header, then `chunks` chunks of `bodyBytes` each, then fmt and data.
void writeChunkFile(const std::string& path, int64_t chunks, uint32_t bodyBytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const unsigned char head[] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'};
    std::vector<unsigned char> run;
    for (int64_t c = 0; c < chunks; ++c)
    {
        const unsigned char h[] = {'J',
                                   'U',
                                   'N',
                                   'K',
                                   uint8_t(bodyBytes),
                                   uint8_t(bodyBytes >> 8),
                                   uint8_t(bodyBytes >> 16),
                                   uint8_t(bodyBytes >> 24)};
        run.insert(run.end(), h, h + 8);
        run.resize(run.size() + bodyBytes, 0);
    }
    if (::write(fd, head, sizeof head) < 0 || ::write(fd, run.data(), run.size()) < 0 ||
        ::write(fd, tailChunks().data(), tailChunks().size()) < 0)
        std::abort();
    ::close(fd);
}

void openFile(benchmark::State& state, const std::string& path, bool expectOpen)
{
    for (auto _ : state)
    {
        sfile_info info{};
        sfile* f = sopen(path.c_str(), SFILE_READ, &info);
        if ((f != nullptr) != expectOpen) state.SkipWithError("unexpected result of sopen");
        sclose(f);
    }
    struct stat st
    {
    };
    ::stat(path.c_str(), &st);
    state.counters["MB"] = double(st.st_size) / 1e6;
    ::unlink(path.c_str());
}

// 100 MB of zero bytes (chunks of id 0 and size 0) before fmt and data: refused
// once SFILE_MAXCHUNKS chunks have gone by.
void BM_OpenChunkFlood(benchmark::State& state)
{
    const std::string path = benchPath("bench_sfile_flood.wav");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const unsigned char head[] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'};
    if (::pwrite(fd, head, sizeof head, 0) < 0 ||
        ::pwrite(fd, tailChunks().data(), tailChunks().size(), 100000012) < 0)
        std::abort();
    ::close(fd);
    openFile(state, path, false);
}

// The most empty chunks a file may have before its samples: opens.
void BM_OpenManyEmptyChunks(benchmark::State& state)
{
    const std::string path = benchPath("bench_sfile_many.wav");
    writeChunkFile(path, SFILE_MAXCHUNKS - 2, 0);
    openFile(state, path, true);
}

// As many chunks of 1 KB: 100 MB walked before the samples.
void BM_OpenManyLargeChunks(benchmark::State& state)
{
    const std::string path = benchPath("bench_sfile_large.wav");
    writeChunkFile(path, SFILE_MAXCHUNKS - 2, 992);
    openFile(state, path, true);
}

// kSeconds of audio through the layer, for the reading benchmarks.
void writeWholeFile(const std::string& path)
{
    sfile_info info = kFormat;
    sfile* f = sopen(path.c_str(), SFILE_WRITE, &info);
    for (int64_t b = 0; b < kBlocks; ++b)
        swrite(block().data(), kBlockSamples, f);
    sclose(f);
}

void BM_ReadLayer(benchmark::State& state)
{
    const std::string path = benchPath("bench_sfile_read.wav");
    writeWholeFile(path);
    std::vector<float> y(static_cast<size_t>(kBlockSamples));
    for (auto _ : state)
    {
        sfile_info info{};
        sfile* f = sopen(path.c_str(), SFILE_READ, &info);
        while (sread(y.data(), kBlockSamples, f) == kBlockSamples)
            benchmark::DoNotOptimize(y.data());
        sclose(f);
    }
    report(state);
    ::unlink(path.c_str());
}

// Playback's path: DiskAudio::read of a base file with a punch-in every second.
void BM_ReadRecording(benchmark::State& state)
{
    const std::string saved = tervik::DiskAudio::tmpDir;
    tervik::DiskAudio::tmpDir = benchDir();
    const std::string path = benchPath("bench_sfile_base.wav");
    writeWholeFile(path);
    tervik::DiskAudio d(kFormat);
    d.name = path;
    d.seek(0, 2);
    for (int s = 0; s < kSeconds; ++s)
    {
        d.seek(int64_t(s) * kRate, 0);
        d.record(block().data(), kBlockSamples);
    }
    std::vector<float> y(static_cast<size_t>(kBlockSamples));
    for (auto _ : state)
    {
        d.seek(0, 0);
        while (d.read(y.data(), kBlockFrames).first == kBlockFrames)
            benchmark::DoNotOptimize(y.data());
    }
    report(state);
    tervik::DiskAudio::tmpDir = saved;
    ::unlink(path.c_str());
}

void BM_ReadPlain(benchmark::State& state)
{
    const std::string path = benchPath("bench_sfile_read.raw");
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int64_t b = 0; b < kBlocks; ++b)
            if (::write(fd, blockBytes().data(), blockBytes().size()) < 0) break;
        ::close(fd);
    }
    std::vector<unsigned char> y(blockBytes().size());
    for (auto _ : state)
    {
        const int fd = ::open(path.c_str(), O_RDONLY);
        while (::read(fd, y.data(), y.size()) == ssize_t(y.size()))
            benchmark::DoNotOptimize(y.data());
        ::close(fd);
    }
    report(state);
    ::unlink(path.c_str());
}
} // namespace

BENCHMARK(BM_WriteLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordOverlay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteLayerDurable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WritePlainDurable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HeaderUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpenChunkFlood)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenManyEmptyChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenManyLargeChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRecording)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
