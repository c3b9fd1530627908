// The document timer's recording step at 96 kHz: what one 33 ms tick costs,
// and the write throughput the recorder sustains against plain write(2).
//
// Tick: the engine's live path runs the simulated microphone (84 channels at
// 96 kHz in 192-frame blocks, a 1 kHz sine and diffuse noise) into 512-frame
// blocks of a 48 kHz output device, with the document's record output (slot 2,
// "Raw array input", 48000 frames); every 33 ms of simulated time the
// recorder step (Recorder::record) renders the record output, resamples it to
// the document's 96 kHz, embeds the metadata and writes the block (3200 frames,
// 806 kB) into the overlay in the temporary folder ($TMPDIR, else /var/tmp).
// The table gives the step's median, 99th percentile and worst, split into the
// render (Output::proc, timed apart before the step) and the recorder's own
// work (resampling, embedding the metadata, writing).
//
// Throughput: 256 MB of 84-channel 24-bit frames in 3200-frame blocks, written
// by DiskAudio::record (float -> 24-bit conversion, header updates) and by plain
// write(2) of the same bytes already packed, each ending with fsync, into the
// same folder; five repetitions alternating which goes first; the ratio of
// each repetition, reported as the median with its spread.
//
//   bench_recorder [seconds of recording, default 20]
#include "document/recorder.h"

#include "core/parallel.h"
#include "core/retire.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputstate.h"
#include "graph/livepath_juce.h"
#include "graph/output.h"
#include "recording/diskaudio.h"

#include "livesetup.h"
#include "measure.h"
#include "sim/simaudio.h"
#include "sim/simrender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
constexpr double kDeviceRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kMicRate = 96000.0;
constexpr int kMicBlock = 192;
constexpr double kTick = 1.0 / 30.0;
constexpr float kDocumentRate = 96000.0f;
constexpr const char* kScene = "mic=00A1B2;pace=manual;temp=21;src=sine:1k@az30,-20dBFS;diffuse=-70dBFS";

using tervik::bench::Clock;
using tervik::bench::seconds;

tervik::bench::LoopedCapture& recorded()
{
    static tervik::bench::LoopedCapture r(kScene, kMicRate, kMicBlock);
    return r;
}

std::string tmpFolder()
{
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != 0 ? t : "/var/tmp";
}

sfile_info recordFormat()
{
    sfile_info f{};
    f.format = 0;
    f.sampleCode = 3;
    f.channels = 84;
    f.rate = kDocumentRate;
    return f;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0
                     : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void tickCost(double recordSeconds)
{
    tervik::InputState s;
    tervik::InputSlot slot;
    auto live = tervik::bench::openLiveMonitor(s, slot, kDeviceRate, kBlock, 47, "Omnidirectional",
                                               [](tervik::InputState& d)
                                               {
                                                   auto record = d.makeOutput(2);
                                                   record->LF = 0;
                                                   record->presence_f = 0;
                                                   record->bufferSize = 48000;
                                                   record->setBeamformer("Raw array input");
                                               });
    if (!live)
    {
        std::printf("no live input\n");
        return;
    }
    std::shared_ptr<tervik::Output> record;
    {
        std::lock_guard lock(live->outputMutex);
        record = live->outputs.at(2);
    }
    tervik::SoundDev& mic = *live->soundDev;
    tervik::LivePath path(tervik::LivePath::Unlocked::feedInput);
    tervik::ParallelPool pool(1);
    std::vector<float> rendered(static_cast<std::size_t>(kBlock) * 84);
    const auto epoch = std::chrono::steady_clock::now();
    const auto at = [&](double t)
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(t));
    };

    tervik::DiskAudio::tmpDir = tmpFolder();
    tervik::MetaDiskAudio recording(recordFormat());
    Recorder recorder;
    recorder.recordStartPending = true;
    std::mutex mutex;
    std::vector<double> ticks, renders, own;
    const juce::AudioIODeviceCallbackContext context{};
    const double micPeriod = kMicBlock / kMicRate, outPeriod = kBlock / kDeviceRate;
    std::int64_t micBlocks = 0, outBlocks = 0, tickCount = 0;
    const double warmUp = 0.5;
    std::string error;
    while (static_cast<double>(outBlocks) * outPeriod < warmUp + recordSeconds)
    {
        const double tOut = static_cast<double>(outBlocks + 1) * outPeriod;
        while (static_cast<double>(micBlocks + 1) * micPeriod <= tOut)
        {
            mic.audioDeviceIOCallbackWithContext(recorded().at(micBlocks * kMicBlock), 84, nullptr, 0,
                                                 kMicBlock, context);
            std::lock_guard lock(mic.callbackMutex);
            mic.lastCallback = at(static_cast<double>(micBlocks + 1) * micPeriod);
            ++micBlocks;
        }
        {
            const tervik::AudioThreadScope audioThread;
            path.block(*live, at(tOut), kBlock, rendered.data(), 84, pool);
        }
        ++outBlocks;
        if (static_cast<double>(tickCount + 1) * kTick <= tOut)
        {
            ++tickCount;
            if (tOut < warmUp) continue;
            const auto t0 = Clock::now();
            record->proc(tervik::ParallelPool::single);
            const auto t1 = Clock::now();
            const Recorder::Tick t = recorder.record(*live, *record, recording, mutex);
            const auto t2 = Clock::now();
            if (!t.error.empty())
            {
                error = t.error;
                break;
            }
            if (t.anchored) continue;
            renders.push_back(seconds(t0, t1));
            own.push_back(seconds(t1, t2));
            ticks.push_back(seconds(t0, t2));
        }
    }
    const std::int64_t frames = recording.pos / 84;
    recording.discardTmp();
    {
        tervik::InputState::Token token(s.mutex, slot, s);
        s.start = false;
        token.release();
    }
    slot.store(nullptr);
    record.reset();
    live.reset();
    tervik::releaseRetired();
    if (!error.empty()) std::printf("recording failed: %s\n", error.c_str());

    std::printf("Recorder step per 33 ms tick, 84 channels, 96 kHz microphone -> 96 kHz document, %zu ticks, "
                "%.1f s written to %s\n",
                ticks.size(), static_cast<double>(frames) / kDocumentRate, tmpFolder().c_str());
    std::printf("  %-28s %9s %9s %9s\n", "", "median", "p99", "worst");
    std::printf("  %-28s %7.3f ms %6.3f ms %6.3f ms\n", "whole step", 1e3 * percentile(ticks, 0.5),
                1e3 * percentile(ticks, 0.99), 1e3 * percentile(ticks, 1.0));
    std::printf("  %-28s %7.3f ms %6.3f ms %6.3f ms\n", "of which rendering slot 2",
                1e3 * percentile(renders, 0.5), 1e3 * percentile(renders, 0.99),
                1e3 * percentile(renders, 1.0));
    std::printf("  %-28s %7.3f ms %6.3f ms %6.3f ms\n", "resampling, embedding, write",
                1e3 * percentile(own, 0.5), 1e3 * percentile(own, 0.99), 1e3 * percentile(own, 1.0));
}

// Bytes per second of writing `total` bytes through DiskAudio::record.
double recorderThroughput(std::int64_t totalFrames, const std::vector<float>& block, int blockFrames)
{
    tervik::MetaDiskAudio r(recordFormat());
    const auto t0 = Clock::now();
    for (std::int64_t done = 0; done < totalFrames; done += blockFrames)
        r.record(block.data(), static_cast<std::int64_t>(blockFrames) * 84);
    ssync(r.tmpFile); // header, flush and fsync
    const double t = seconds(t0, Clock::now());
    r.discardTmp();
    return static_cast<double>(totalFrames) * 84 * 3 / t;
}

double plainThroughput(std::int64_t totalFrames, const std::vector<unsigned char>& bytes, int blockFrames)
{
    const std::string name = tmpFolder() + "/bench_recorder.plain." + std::to_string(::getpid());
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const auto t0 = Clock::now();
    for (std::int64_t done = 0; done < totalFrames; done += blockFrames)
    {
        std::size_t off = 0;
        while (off < bytes.size())
        {
            const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
    }
    ::fsync(fd);
    const double t = seconds(t0, Clock::now());
    ::close(fd);
    ::unlink(name.c_str());
    return static_cast<double>(totalFrames) * 84 * 3 / t;
}

void throughput()
{
    const int blockFrames = static_cast<int>(kDocumentRate * kTick); // 3200
    const std::int64_t total = (std::int64_t{256} << 20) / (84 * 3) / blockFrames * blockFrames;
    std::vector<float> block(static_cast<std::size_t>(blockFrames) * 84);
    std::vector<unsigned char> bytes(block.size() * 3);
    for (std::size_t i = 0; i < block.size(); ++i)
    {
        block[i] = 0.1f * std::sin(0.001f * static_cast<float>(i));
        const auto v = static_cast<std::int32_t>(block[i] * 8388608.0f);
        bytes[3 * i] = static_cast<unsigned char>(v);
        bytes[3 * i + 1] = static_cast<unsigned char>(v >> 8);
        bytes[3 * i + 2] = static_cast<unsigned char>(v >> 16);
    }
    tervik::DiskAudio::tmpDir = tmpFolder();
    std::vector<double> ours, plain, ratios;
    for (int rep = 0; rep < 5; ++rep)
    {
        double a, b;
        if (rep % 2 == 0)
        {
            a = recorderThroughput(total, block, blockFrames);
            b = plainThroughput(total, bytes, blockFrames);
        }
        else
        {
            b = plainThroughput(total, bytes, blockFrames);
            a = recorderThroughput(total, block, blockFrames);
        }
        ours.push_back(a);
        plain.push_back(b);
        ratios.push_back(a / b);
    }
    const auto o = tervik::bench::stats(ours, true), p = tervik::bench::stats(plain, true),
               r = tervik::bench::stats(ratios, true);
    std::printf("Write throughput, %.0f MB in %d-frame blocks (84 channels, 24-bit), fsync at the end, %s\n",
                static_cast<double>(total) * 84 * 3 / 1e6, blockFrames, tmpFolder().c_str());
    std::printf("  DiskAudio::record  median %7.1f MB/s  worst %7.1f MB/s\n", o.median / 1e6, o.worst / 1e6);
    std::printf("  plain write(2)     median %7.1f MB/s  worst %7.1f MB/s\n", p.median / 1e6, p.worst / 1e6);
    std::printf("  ratio              median %7.2f      (%.2f .. %.2f over %zu repetitions)\n", r.median,
                r.low, r.high, r.runs);
    std::printf("  needed for 96 kHz: %.1f MB/s\n", kDocumentRate * 84 * 3 / 1e6);
}
} // namespace

int main(int argc, char** argv)
{
    const double recordSeconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    setenv("TERVIK_SIMULATOR", kScene, 1);
    tervik::sim::installSimulator();
    const juce::ScopedJuceInitialiser_GUI juce;
    tickCost(recordSeconds);
    throughput();
    return 0;
}
