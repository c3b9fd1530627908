// The live monitor path of a device block (graph/livepath_juce.h) on a simulated
// microphone pumped by hand in simulated time: what an unlocked block does for
// the application and for the plug-in, the catch-up and which outputs it
// realigns, the plug-in's jump to a span that ran ahead of its reader, where
// the resampler reads, and a steady block that allocates nothing.
#include "engine/microphones_fixture.h"

#include "engine/allocationguard.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "dsp/convolution.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputstate.h"
#include "graph/livepath_juce.h"
#include "graph/output.h"

#include "sim/simaudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace
{
using tervik::InputSlot;
using tervik::InputState;
using tervik::LivePath;

constexpr double kDeviceRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kInterval = kBlock / kDeviceRate;
constexpr double kMicPeriod = 192 / 96000.0;

void edit(InputState& s, InputSlot& slot, const std::function<void(InputState&)>& change)
{
    InputState::Token token(s.mutex, slot, s);
    change(s);
    token.release();
}

// A live graph on the simulated microphone (pumped by hand): clock 0, the
// omnidirectional monitor in slot 0 and the raw array in slot 1; the microphone's
// blocks and the device blocks come at their nominal times. With an output rate
// the clock counts each block's frames (kBlock is its nominal block).
struct LiveGraph
{
    InputState s;
    InputSlot slot;
    std::shared_ptr<tervik::DeviceInput> live;
    tervik::sim::SimAudioDevice* device = nullptr;
    tervik::SteadyTime epoch = tervik::SteadyTime{} + std::chrono::hours(1);
    double tMic = 0, tOut = 0;
    tervik::ParallelPool pool{1};
    std::vector<float> dst = std::vector<float>(std::size_t(kBlock) * 84, 7.0f);

    explicit LiveGraph(double outputRate = 0)
    {
        static const bool installed = []
        {
            setenv("TERVIK_SIMULATOR", "mic=0A1B;pace=manual;temp=21;tone=off;src=sine:1k@az0,-20dBFS", 1);
            tervik::sim::installSimulator();
            return true;
        }();
        (void)installed;
        edit(s, slot,
             [outputRate](InputState& d)
             {
                 d.procInterval = kInterval;
                 d.nIntervalBuffer = 4;
                 d.start = true;
                 auto clock = std::make_shared<tervik::ClockState>();
                 clock->pnom = kInterval;
                 clock->outputRate = outputRate;
                 clock->maxDly = 8192 / kDeviceRate;
                 d.clocks = {clock};
                 d.makeOutput(0)->setBeamformer("Omnidirectional");
                 d.outputs[0]->bufferSize = 8192;
                 auto raw = d.makeOutput(1);
                 raw->setBeamformer("Raw array input");
                 raw->LF = 0;
                 raw->presence_f = 0;
                 raw->bufferSize = 4096;
             });
        live = std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load());
        if (live) device = dynamic_cast<tervik::sim::SimAudioDevice*>(live->soundDev->device.get());
    }
    ~LiveGraph()
    {
        edit(s, slot, [](InputState& d) { d.start = false; });
        slot.store(nullptr);
        live.reset();
        tervik::releaseRetired();
    }
    tervik::SteadyTime at(double t) const
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(t));
    }
    // The microphone's blocks due up to time t, each stamped at its time.
    // Each block is stamped up to 0.2 ms late (a fixed pseudo-random sequence): the
    // estimator needs observations with some spread to fit its lines.
    void captureUntil(double t)
    {
        while (tMic + kMicPeriod <= t)
        {
            tMic += kMicPeriod;
            ASSERT_EQ(device->pump(1), 1);
            late = (late * 1103515245u + 12345u) & 0x7fffffffu;
            std::lock_guard lock(live->soundDev->callbackMutex);
            live->soundDev->lastCallback = at(tMic + 0.2e-3 * double(late % 1000) / 1000.0);
        }
    }
    unsigned late = 1;
    // One device block of `frames` frames through `path` after the capture due
    // before it.
    int block(LivePath& path, std::size_t outputSlot = 0, int frames = kBlock)
    {
        tOut += frames / kDeviceRate;
        captureUntil(tOut);
        return path.block(*live, at(tOut), frames, dst.data(), 84, pool, outputSlot);
    }
    std::int64_t readPosition() const { return live->reader->loadReadPosition(); }
    std::int64_t spectra() const { return live->filterIn->conv->ring.loadWriteCount(); }
};

// The first block after the start has no span yet. The application's path still
// takes one input block into the ring of block spectra (for the outputs a timer
// renders); the plug-in's leaves the frames in the capture ring. Neither renders.
TEST(LivePath, UnlockedBlockFeedsTheInputOnlyForTheApplication)
{
    for (const auto policy : {LivePath::Unlocked::feedInput, LivePath::Unlocked::holdInput})
    {
        SCOPED_TRACE(policy == LivePath::Unlocked::feedInput ? "application" : "plug-in");
        LiveGraph g;
        ASSERT_TRUE(g.live && g.device);
        LivePath path(policy);
        const std::int64_t read = g.readPosition(), rows = g.spectra();
        EXPECT_EQ(g.block(path), 0);
        EXPECT_FALSE(path.report().span.locked());
        EXPECT_EQ(g.dst[0], 7.0f) << "an unrendered block leaves the buffer alone";
        const int B = g.live->filterIn->conv->B;
        if (policy == LivePath::Unlocked::feedInput)
        {
            EXPECT_TRUE(path.report().caughtUp) << "the start's resync";
            EXPECT_EQ(path.report().consumed, B);
            EXPECT_EQ(g.readPosition(), g.live->soundDev->ring.loadWriteCount());
            EXPECT_EQ(g.spectra(), rows + 1);
        }
        else
        {
            EXPECT_EQ(path.report().consumed, 0);
            EXPECT_EQ(g.readPosition(), read);
            EXPECT_EQ(g.spectra(), rows);
            EXPECT_TRUE(g.live->resync.load()) << "the resync waits for the first locked block";
        }
    }
}

// The plug-in's path without the output to render feeds nothing either, locked or
// not; the application's feeds the input in every block.
TEST(LivePath, WithoutTheOutputOnlyTheApplicationFeedsTheInput)
{
    for (const auto policy : {LivePath::Unlocked::feedInput, LivePath::Unlocked::holdInput})
    {
        LiveGraph g;
        ASSERT_TRUE(g.live && g.device);
        LivePath path(policy);
        const std::int64_t rows = g.spectra();
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(g.block(path, 5), 0) << "no output in slot 5";
        EXPECT_TRUE(path.report().span.locked());
        EXPECT_EQ(g.spectra(), rows + (policy == LivePath::Unlocked::feedInput ? 20 : 0));
    }
}

// After a stall longer than the capture ring, the reader restarts one input
// block before the newest frame; the first output (the monitor) and any fresh one
// are renumbered from there, the others keep their numbering.
TEST(LivePath, CatchUpRealignsTheMonitorAndFreshOutputsOnly)
{
    LiveGraph g;
    ASSERT_TRUE(g.live && g.device);
    LivePath path(LivePath::Unlocked::feedInput);
    const auto raw = g.live->outputs[1];
    int rendered = 0;
    for (int i = 0; i < 50; ++i)
    {
        rendered += g.block(path) > 0;
        raw->proc(g.pool);
    }
    ASSERT_GT(rendered, 40) << "the clock locks within a few blocks";
    EXPECT_FALSE(raw->fresh.load());
    // A fresh output on the same input.
    edit(g.s, g.slot, [](InputState& d) { d.makeOutput(2)->setBeamformer("Omnidirectional"); });
    ASSERT_EQ(g.slot.load(), g.live);
    const auto added = g.live->outputs[2];
    ASSERT_TRUE(added->fresh.load());

    // The output device's thread held up for 1.2 s.
    g.captureUntil(g.tOut + 1.2);
    g.tOut += 1.2 - kInterval;
    const std::int64_t rawCount = raw->ring.loadWriteCount();
    const auto& mic = g.live->soundDev->ring;
    ASSERT_GT(mic.loadWriteCount() - g.readPosition(), static_cast<std::int64_t>(mic.getCapacity()));
    g.block(path);
    EXPECT_TRUE(path.report().caughtUp);
    const int B = g.live->filterIn->conv->B;
    const std::int64_t restart = mic.loadWriteCount() - B;
    EXPECT_EQ(g.readPosition(), restart + B) << "one input block consumed from the restart";
    EXPECT_EQ(g.live->outputs[0]->ring.loadWriteCount(), restart + B)
        << "the monitor: realigned, then rendered";
    EXPECT_EQ(added->ring.loadWriteCount(), restart) << "a fresh output: realigned";
    EXPECT_EQ(raw->ring.loadWriteCount(), rawCount) << "an output already rendering keeps its numbering";
    EXPECT_FALSE(g.live->resync.load());
}

// The device's thread held up for 50 ms, the microphone running on: the clock's
// span later moves on to the frames captured meanwhile, more than an input
// block past those the input stage fed. The plug-in's reader jumps to the span
// (those frames are never read again), and from then on every block reads rows
// its output has; the application's reader never skips a frame, which its
// recorder renders too.
TEST(LivePath, SpanAheadOfTheReaderMakesOnlyThePluginJump)
{
    for (const auto policy : {LivePath::Unlocked::feedInput, LivePath::Unlocked::holdInput})
    {
        const bool plugin = policy == LivePath::Unlocked::holdInput;
        SCOPED_TRACE(plugin ? "plug-in" : "application");
        LiveGraph g(kDeviceRate);
        ASSERT_TRUE(g.live && g.device);
        LivePath path(policy);
        for (int b = 0; b < 60; ++b)
            g.block(path);
        ASSERT_TRUE(path.report().span.end > path.report().span.start) << "locked and running";
        g.tOut += 0.05;
        int jumps = 0, partial = 0;
        for (int b = 0; b < 200; ++b)
        {
            const std::int64_t from = g.readPosition();
            g.block(path);
            const auto& r = path.report();
            if (r.caughtUp)
            {
                ++jumps;
                EXPECT_GT(g.readPosition() - r.consumed, from) << "forward, block " << b;
            }
            else
                EXPECT_EQ(g.readPosition(), from + r.consumed) << "block " << b;
            if (jumps > 0 && (r.missing > 0 || r.overwritten > 0)) ++partial;
        }
        EXPECT_EQ(jumps, plugin ? 1 : 0);
        EXPECT_EQ(partial, 0) << "blocks after the jump that lack rows";
    }
}

// Device frame j reads the output's ring at fsU (start + j dt) - 11: the
// band-limited reader's window, which reaches eight rows past its point, ends
// behind the clock's position. A ring holding its own row index (counted from
// the clock's start) shows the position read, less the interpolator's half
// frame; the tolerance is the six-tap read's, whose weights summed to 1.00033.
// A frame more or less of lag is 1.
TEST(LivePath, RenderReadsTheRingTheInterpolationLagBehindTheClock)
{
    LiveGraph g;
    ASSERT_TRUE(g.live && g.device);
    LivePath path(LivePath::Unlocked::feedInput);
    tervik::Output& raw = *g.live->outputs[1];
    raw.proc(g.pool); // nothing waits for it any more
    const std::int64_t first = raw.ring.loadWriteCount();
    const int width = int(raw.ring.getRowWidth());
    std::int64_t row = first;
    raw.ring.processInsert(4000,
                           [&](int count, float* rows)
                           {
                               for (int k = 0; k < count; ++k, ++row)
                                   for (int c = 0; c < width; ++c)
                                       rows[std::size_t(k) * std::size_t(width) + std::size_t(c)] =
                                           float(row - first - 1000);
                           });
    const float fs = g.live->getFs();
    const LivePath::Span span{double(first + 1000) / fs, double(first + 1000 + 1024 * 1.0001) / fs};
    std::vector<float> out(std::size_t(kBlock) * 2);
    ASSERT_EQ(path.render(raw, fs, span, kBlock, out.data(), 2, g.pool), 2);
    for (int j = 0; j < kBlock; j += 37)
    {
        const double position = double(fs) * (span.start + j * (span.end - span.start) / kBlock) -
                                LivePath::kInterpolationLag - 0.5 - double(first + 1000);
        EXPECT_NEAR(out[std::size_t(j) * 2], position, 4e-4 * std::abs(position) + 0.01) << j;
        EXPECT_EQ(out[std::size_t(j) * 2 + 1], out[std::size_t(j) * 2]);
    }
    EXPECT_EQ(path.report().missing, 0.0);
    EXPECT_EQ(path.report().overwritten, 0.0);
    EXPECT_EQ(path.render(raw, fs, LivePath::Span{}, kBlock, out.data(), 2, g.pool), 0) << "not locked";
}

// A capture that did not move gives the span [0, 0]: the block reads nothing,
// even while the ring still holds its first rows (it would be one frame repeated:
// a block of DC).
TEST(LivePath, SpanWithoutLengthReadsNothing)
{
    LiveGraph g;
    ASSERT_TRUE(g.live && g.device);
    LivePath path(LivePath::Unlocked::holdInput);
    tervik::Output& raw = *g.live->outputs[1];
    raw.proc(g.pool);
    raw.ring.storeWriteCount(0);
    std::vector<float> ones(std::size_t(100) * raw.ring.getRowWidth(), 1.0f);
    raw.ring.insert(100, ones.data());
    std::vector<float> out(std::size_t(kBlock) * 2, 7.0f);
    const float fs = g.live->getFs();
    EXPECT_EQ(path.render(raw, fs, LivePath::Span{0, 0}, kBlock, out.data(), 2, g.pool), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 7.0f; })) << "dst untouched";
    // The same rows over a span with a length are read.
    EXPECT_EQ(path.render(raw, fs, LivePath::Span{20 / fs, 40 / fs}, kBlock, out.data(), 2, g.pool), 2);
    EXPECT_NEAR(out[std::size_t(kBlock / 2) * 2], 1.0f, 1e-3); // the interpolator's gain ripple
}

// Blocks of 64 frames against a nominal block of 512 (the clock counting each
// block's frames, as in the plug-in): the input stage feeds a whole input block
// or what a span needs, so they make about as many rows of block spectra per
// second as 512-frame blocks, not one per block; the monitor output renders (and
// refreshes a kernel) only when rows wait; every block after the lock reads
// rows its ring holds.
TEST(LivePath, ShortBlocksShareRowsOfBlockSpectra)
{
    std::int64_t rows[2] = {};
    const int lengths[] = {kBlock, 64};
    for (int i = 0; i < 2; ++i)
    {
        const int frames = lengths[i];
        SCOPED_TRACE(std::to_string(frames) + "-frame blocks");
        LiveGraph g(kDeviceRate);
        ASSERT_TRUE(g.live && g.device);
        LivePath path(LivePath::Unlocked::holdInput);
        for (int b = 0; b < 400 && !(path.report().span.locked() && path.report().span.end > 0); ++b)
            g.block(path, 0, frames);
        ASSERT_TRUE(path.report().span.locked()) << "never locked";
        for (int b = 0; b < 20; ++b) // the realignment settles
            g.block(path, 0, frames);
        const auto& filter = *g.live->outputs[0]->filter;
        const std::int64_t first = g.spectra();
        const int refreshFrom = filter.refreshIndex, kernels = filter.beams * filter.input->channels;
        int blocks = 0;
        for (double t = 0; t < 0.5; t += frames / kDeviceRate, ++blocks)
        {
            ASSERT_GT(g.block(path, 0, frames), 0) << "block " << blocks;
            ASSERT_EQ(path.report().missing, 0.0) << "block " << blocks;
            ASSERT_EQ(path.report().overwritten, 0.0) << "block " << blocks;
        }
        rows[i] = g.spectra() - first;
        ASSERT_LT(rows[i], kernels) << "the kernel count below tells the renders apart";
        const int refreshes = (filter.refreshIndex - refreshFrom + kernels) % kernels;
        EXPECT_EQ(refreshes, rows[i]) << "one render per row, none for a block without";
        std::printf("figures: %d-frame blocks: %d blocks made %lld rows of block spectra in 0.5 s\n", frames,
                    blocks, static_cast<long long>(rows[i]));
    }
    EXPECT_NEAR(double(rows[1]), double(rows[0]), 0.15 * double(rows[0]));
}

// Steady blocks, and the blocks after the device's thread was held up for
// 0.3 s, which catch up by feeding several input blocks per callback.
TEST(LivePath, SteadyBlocksAllocateNothing)
{
    for (const double stall : {0.0, 0.3})
    {
        SCOPED_TRACE("a stall of " + std::to_string(stall) + " s before the counted blocks");
        LiveGraph g;
        ASSERT_TRUE(g.live && g.device);
        LivePath path(LivePath::Unlocked::feedInput);
        const tervik::AudioThreadScope audioThread;
        for (int i = 0; i < 50; ++i)
            g.block(path);
        ASSERT_TRUE(path.report().span.locked());
        const int B = g.live->filterIn->conv->B;
        g.tOut += stall;
        // The capture comes before, outside the count: the simulated device renders
        // its scene.
        long allocations = 0;
        int rendered = 0, catchingUp = 0;
        for (int i = 0; i < 50; ++i)
        {
            g.tOut += kInterval;
            g.captureUntil(g.tOut);
            const tervik::test::CountAllocations count;
            rendered += g.live && path.block(*g.live, g.at(g.tOut), kBlock, g.dst.data(), 84, g.pool) > 0;
            allocations += count.count();
            catchingUp += path.report().consumed > B;
        }
        if (stall == 0)
            EXPECT_EQ(rendered, 50);
        else
            EXPECT_GT(catchingUp, 0) << "the counted blocks include the catch-up";
        EXPECT_EQ(allocations, 0);
    }
}
} // namespace
