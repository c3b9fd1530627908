// The record path at 96 kHz: what rendering the record output costs the
// audio callback per device block, and the write throughput the recorder
// sustains against plain write(2).
//
// Render: the engine's live path runs the simulated microphone (84 channels at
// 96 kHz in 192-frame blocks, a 1 kHz sine and diffuse noise) into 512-frame
// blocks of a 48 kHz output device, with the document's record output (slot 2,
// "Raw array input", RecordPath::kRingSeconds of rows); after each block's input
// stage the callback renders the record output into its ring
// (RecordPath::render), which the recorder's thread reads. The table gives
// that render's median, 99th percentile and worst per block, and the whole
// block's (input stage and render).
//
// Throughput: 256 MB of 84-channel 24-bit frames in 3200-frame blocks, written
// by DiskAudio::record (float -> 24-bit conversion, header updates) and by plain
// write(2) of the same bytes already packed, each ending with fsync, into the
// same folder; five repetitions alternating which goes first; the ratio of
// each repetition, reported as the median with its spread.
//
//   bench_recorder [seconds of recording, default 20]
#include "audio/recordpath.h"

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

#include <cmath>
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
constexpr float kDocumentRate = 96000.0f; // the throughput's files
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

void renderCost(double recordSeconds)
{
    tervik::InputState s;
    tervik::InputSlot slot;
    auto live = tervik::bench::openLiveMonitor(
        s, slot, kDeviceRate, kBlock, 47, "Omnidirectional",
        [](tervik::InputState& d)
        {
            auto record = d.makeOutput(RecordPath::kSlot);
            record->LF = 0;
            record->presence_f = 0;
            record->bufferSize = static_cast<std::int64_t>(std::ceil(RecordPath::kRingSeconds * kMicRate));
            record->setBeamformer("Raw array input");
        });
    if (!live)
    {
        std::printf("no live input\n");
        return;
    }
    tervik::SoundDev& mic = *live->soundDev;
    tervik::LivePath path(tervik::LivePath::Unlocked::feedInput);
    tervik::ParallelPool pool(1);
    RecordPath record;
    record.hold(); // a take runs throughout
    std::vector<float> rendered(static_cast<std::size_t>(kBlock) * 84);
    const auto epoch = std::chrono::steady_clock::now();
    const auto at = [&](double t)
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(t));
    };

    std::vector<double> renders, blocks;
    const juce::AudioIODeviceCallbackContext context{};
    const double micPeriod = kMicBlock / kMicRate, outPeriod = kBlock / kDeviceRate;
    std::int64_t micBlocks = 0, outBlocks = 0;
    const double warmUp = 0.5;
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
        Clock::time_point t0, t1, t2;
        {
            const tervik::AudioThreadScope audioThread;
            t0 = Clock::now();
            path.block(*live, at(tOut), kBlock, rendered.data(), 84, pool);
            t1 = Clock::now();
            record.render(*live, path.report().rows, path.report().caughtUp, pool);
            t2 = Clock::now();
        }
        ++outBlocks;
        if (tOut < warmUp) continue;
        renders.push_back(seconds(t1, t2));
        blocks.push_back(seconds(t0, t2));
    }
    {
        tervik::InputState::Token token(s.mutex, slot, s);
        s.start = false;
        token.release();
    }
    slot.store(nullptr);
    live.reset();
    tervik::releaseRetired();

    std::printf("Record output rendered in the callback, 84 channels, 96 kHz microphone, %zu blocks of %d frames at "
                "%.0f Hz (%.1f ms each)\n",
                renders.size(), kBlock, kDeviceRate, 1e3 * outPeriod);
    std::printf("  %-28s %9s %9s %9s\n", "", "median", "p99", "worst");
    std::printf("  %-28s %7.3f ms %6.3f ms %6.3f ms\n", "record output render", 1e3 * percentile(renders, 0.5),
                1e3 * percentile(renders, 0.99), 1e3 * percentile(renders, 1.0));
    std::printf("  %-28s %7.3f ms %6.3f ms %6.3f ms\n", "input stage and render", 1e3 * percentile(blocks, 0.5),
                1e3 * percentile(blocks, 0.99), 1e3 * percentile(blocks, 1.0));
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
    const int blockFrames = 3200; // what a recorder pass of 33 ms writes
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
    renderCost(recordSeconds);
    throughput();
    return 0;
}
